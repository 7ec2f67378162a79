#pragma once
// A fresh directory under the temporary folder, removed with its files, with
// whole-file reads and writes as byte vectors.
#include "support/TempDir.h"

#include <string>
#include <vector>

class ScratchDirectory : public TempDir {
public:
    std::wstring file(const std::wstring& name) const { return *this / name; }

    static std::vector<unsigned char> read(const std::wstring& path)
    {
        std::vector<unsigned char> out;
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return out;
        DWORD size = GetFileSize(h, nullptr);
        out.resize(size);
        DWORD got = 0;
        if (size) ReadFile(h, out.data(), size, &got, nullptr);
        out.resize(got);
        CloseHandle(h);
        return out;
    }

    static bool write(const std::wstring& path, const std::vector<unsigned char>& bytes)
    {
        return TempDir::writeFile(path, std::string(bytes.begin(), bytes.end()));
    }
};
