#pragma once
// Points the process-wide log file at a scratch file for the life of the
// object and reads back the records written meanwhile.
#include "log/Globals.h"

#include <windows.h>

#include <string>
#include <vector>

class LogCapture {
public:
    LogCapture()
    {
        wchar_t dir[MAX_PATH];
        wchar_t file[MAX_PATH];
        GetTempPathW(MAX_PATH, dir);
        GetTempFileNameW(dir, L"pat", 0, file);
        path_ = file;
        fileLogger.open(path_);
    }
    ~LogCapture()
    {
        fileLogger.close();
        DeleteFileW(path_.c_str());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The whole log after the byte-order mark.
    std::wstring text() const
    {
        std::wstring out;
        HANDLE h = CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return out;
        DWORD size = GetFileSize(h, nullptr);
        std::wstring raw(size / 2, L'\0');
        DWORD got = 0;
        if (size >= 2) ReadFile(h, &raw[0], size & ~1u, &got, nullptr);
        CloseHandle(h);
        raw.resize(got / 2);
        if (!raw.empty() && raw[0] == 0xFEFF) raw.erase(0, 1);
        return raw;
    }

    // Each record without its time stamp ("[...] - ") and its "\r\n".
    std::vector<std::wstring> records() const
    {
        std::vector<std::wstring> out;
        std::wstring all = text();
        size_t at = 0;
        while (at < all.size()) {
            size_t end = all.find(L"\r\n", at);
            if (end == std::wstring::npos) end = all.size();
            std::wstring line = all.substr(at, end - at);
            size_t body = line.find(L"] - ");
            if (!line.empty() && line[0] == L'[' && body != std::wstring::npos) line = line.substr(body + 4);
            out.push_back(line);
            at = end + 2;
        }
        return out;
    }

private:
    std::wstring path_;
};
