#pragma once
// A temporary directory for one test, removed with its files afterwards, and
// a whole-file read.
#include "support/TempDir.h"

#include <string>

class ScratchDir : public TempDir {
public:
    std::wstring file(const wchar_t* name) const { return *this / name; }
};

inline std::string readAll(const std::wstring& path)
{
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::string("<missing>");
    std::string out;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got) out.append(buffer, got);
    CloseHandle(h);
    return out;
}
