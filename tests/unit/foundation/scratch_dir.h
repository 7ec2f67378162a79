/*
 * ScratchDir creates a directory under the temp path named from the process id and a per-process
 * counter, so each test in a run gets its own. The destructor deletes the files directly inside it
 * and then removes the directory. readAll returns a file's raw bytes, or "<missing>" when the file
 * cannot be opened.
 */
#pragma once
// A temporary directory for one test, removed with its files afterwards.
#include <windows.h>

#include <string>

class ScratchDir {
public:
    ScratchDir()
    {
        wchar_t base[MAX_PATH];
        GetTempPathW(MAX_PATH, base);
        path_ = std::wstring(base) + L"drevanix-unit-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(counter_++);
        CreateDirectoryW(path_.c_str(), nullptr);
    }
    ~ScratchDir()
    {
        WIN32_FIND_DATAW data;
        HANDLE h = FindFirstFileW((path_ + L"\\*").c_str(), &data);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                std::wstring name = data.cFileName;
                if (name != L"." && name != L"..") DeleteFileW((path_ + L"\\" + name).c_str());
            } while (FindNextFileW(h, &data));
            FindClose(h);
        }
        RemoveDirectoryW(path_.c_str());
    }
    std::wstring file(const wchar_t* name) const { return path_ + L"\\" + name; }

private:
    std::wstring path_;
    static inline int counter_ = 0;
};

inline std::string readAll(const std::wstring& path)
{
    // FILE_SHARE_WRITE lets the file be read while a LogFile still holds it open for writing.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    // A readable marker makes a comparison fail visibly instead of throwing.
    if (h == INVALID_HANDLE_VALUE) return std::string("<missing>");
    std::string out;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got) out.append(buffer, got);
    CloseHandle(h);
    return out;
}
