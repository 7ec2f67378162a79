/*
 * Gives each test its own new directory under the system temporary folder and deletes it, with
 * everything below it, when the object is destroyed. The static helpers write files, make
 * directories, check that a path exists and remove trees, and the scratch-directory classes build
 * on them.
 */
#pragma once
// Test helper: a scratch directory under the temporary folder, removed with
// everything below it when the object goes away.
#include <windows.h>

#include <string>

class TempDir {
public:
    TempDir()
    {
        wchar_t dir[MAX_PATH];
        GetTempPathW(MAX_PATH, dir);
        // Names are tried upward from the tick count until CreateDirectoryW succeeds, so a name
        // that is already taken is skipped.
        for (unsigned i = GetTickCount();; ++i) {
            wchar_t name[64];
            // For example, tick 0x1A2B gives "drvx00001A2B".
            wsprintfW(name, L"drvx%08X", i);
            path_ = std::wstring(dir) + name;
            if (CreateDirectoryW(path_.c_str(), nullptr)) break;
        }
    }
    ~TempDir() { removeTree(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::wstring& path() const { return path_; }
    std::wstring operator/(const std::wstring& name) const { return path_ + L"\\" + name; }

    // Creates a file with the given bytes; true when all were written.
    static bool writeFile(const std::wstring& path, const std::string& bytes)
    {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        DWORD written = 0;
        // Empty input skips WriteFile, so written stays 0 and matches the size, which gives an
        // empty file and true.
        BOOL ok = bytes.empty() || WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        CloseHandle(h);
        return ok && written == bytes.size();
    }
    static bool makeDirectory(const std::wstring& path) { return CreateDirectoryW(path.c_str(), nullptr) != 0; }
    static bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

    static void removeTree(const std::wstring& path)
    {
        WIN32_FIND_DATAW data;
        HANDLE h = FindFirstFileW((path + L"\\*").c_str(), &data);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                std::wstring name = data.cFileName;
                if (name == L"." || name == L"..") continue;
                std::wstring child = path + L"\\" + name;
                // Clearing the attributes first lets read-only entries be deleted.
                SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
                if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                    removeTree(child);
                else
                    DeleteFileW(child.c_str());
            } while (FindNextFileW(h, &data));
            FindClose(h);
        }
        // This runs only after the children are gone, because RemoveDirectoryW removes only empty
        // directories; its failure is ignored.
        RemoveDirectoryW(path.c_str());
    }

private:
    std::wstring path_;
};
