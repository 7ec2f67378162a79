/*
 * Creates a uniquely named directory under the temporary folder when constructed, and on
 * destruction deletes the entries found in it with DeleteFileW and then removes the directory. The
 * unique name comes from GetTempFileNameW, whose reserving file is deleted so a directory can take
 * its name. The static read and write helpers move whole files as byte vectors; copying is
 * disabled so one object alone removes the directory.
 */
#pragma once
// A fresh directory under the temporary folder, removed with its files.
#include <windows.h>

#include <string>
#include <vector>

class ScratchDirectory {
public:
    ScratchDirectory()
    {
        wchar_t dir[MAX_PATH];
        wchar_t file[MAX_PATH];
        GetTempPathW(MAX_PATH, dir);
        GetTempFileNameW(dir, L"arc", 0, file);
        // GetTempFileNameW with 0 creates an empty file to claim the name; it must go before
        // CreateDirectoryW can use the same name.
        DeleteFileW(file);
        CreateDirectoryW(file, nullptr);
        path_ = file;
    }
    ~ScratchDirectory()
    {
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW((path_ + L"\\*").c_str(), &data);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                std::wstring name = data.cFileName;
                if (name != L"." && name != L"..") DeleteFileW((path_ + L"\\" + name).c_str());
            } while (FindNextFileW(find, &data));
            FindClose(find);
        }
        RemoveDirectoryW(path_.c_str());
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    std::wstring file(const std::wstring& name) const { return path_ + L"\\" + name; }

    // Returns an empty vector when the file cannot be opened; otherwise resizes to the bytes
    // actually read, so a short read gives a shorter vector.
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

    // CREATE_ALWAYS replaces an existing file; an empty vector makes an empty file without calling
    // WriteFile, and success needs every byte written.
    static bool write(const std::wstring& path, const std::vector<unsigned char>& bytes)
    {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        DWORD put = 0;
        bool ok = bytes.empty() || WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr);
        CloseHandle(h);
        return ok && put == bytes.size();
    }

private:
    std::wstring path_;
};
