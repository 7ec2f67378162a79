#pragma once
// Test helper: a log file open on a scratch file for the lifetime of the
// object, and the records written to it read back. The log file is its own
// (passed to the code under test as file(), or as the object itself), or one
// the test program keeps, opened here and closed again at the end.
#include "log/LogFile.h"

#include <windows.h>

#include <string>
#include <vector>

class LogCapture {
public:
    LogCapture() : LogCapture(own_) {}
    explicit LogCapture(LogFile& target) : target_(target)
    {
        wchar_t dir[MAX_PATH];
        GetTempPathW(MAX_PATH, dir);
        wchar_t name[MAX_PATH];
        GetTempFileNameW(dir, L"log", 0, name);
        path_ = name;
        target_.open(path_);
    }
    ~LogCapture()
    {
        target_.close();
        DeleteFileW(path_.c_str());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    LogFile& file() { return target_; }
    operator LogFile&() { return target_; }

    // The whole text after the byte-order mark.
    std::wstring text() const
    {
        std::wstring result;
        HANDLE h = CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return result;
        DWORD size = GetFileSize(h, nullptr);
        std::vector<wchar_t> buffer(size / 2 + 1);
        DWORD got = 0;
        ReadFile(h, buffer.data(), size, &got, nullptr);
        CloseHandle(h);
        result.assign(buffer.data(), got / 2);
        if (!result.empty() && result[0] == 0xFEFF) result.erase(0, 1);
        return result;
    }

    // Every record without its "[time] - " prefix and its line end.
    std::vector<std::wstring> records() const
    {
        std::vector<std::wstring> out;
        std::wstring all = text();
        size_t start = 0;
        while (start < all.size()) {
            size_t end = all.find(L"\r\n", start);
            if (end == std::wstring::npos) end = all.size();
            std::wstring line = all.substr(start, end - start);
            size_t mark = line.find(L"] - ");
            if (!line.empty() && line[0] == L'[' && mark != std::wstring::npos) line = line.substr(mark + 4);
            out.push_back(line);
            start = end + 2;
        }
        return out;
    }

private:
    LogFile own_;
    LogFile& target_;
    std::wstring path_;
};
