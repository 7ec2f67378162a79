#include "cleaner/scans/StartupRecordFiles.h"

#include "base/CaseFolding.h"

#include <windows.h>

namespace {

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// "\\?\...", "\\.\..." and "\??\..." (either separator): paths that Windows
// hands on without resolving "." and ".." segments.
bool isDevicePath(const std::wstring& path)
{
    if (path.size() < 4 || !isSeparator(path[0]) || !isSeparator(path[3])) return false;
    if (isSeparator(path[1]) && (path[2] == L'?' || path[2] == L'.')) return true;
    return path[1] == L'?' && path[2] == L'?';
}

// "C:", "C:\" or "\\server\share": a whole drive or share.
bool isRoot(const std::wstring& full)
{
    if (full.size() <= 3) return true;
    if (full[0] != L'\\' || full[1] != L'\\') return false;
    const size_t serverEnd = full.find(L'\\', 2);
    return serverEnd == std::wstring::npos || full.find(L'\\', serverEnd + 1) == std::wstring::npos;
}

}  // namespace

bool normalisedFullPath(const std::wstring& path, std::wstring& full)
{
    if (path.empty() || isDevicePath(path)) return false;
    std::wstring buffer(MAX_PATH, L'\0');
    // The size may grow between two calls when the current directory changes.
    for (int attempt = 0; attempt < 3; ++attempt) {
        DWORD length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()), &buffer[0], nullptr);
        if (length == 0) return false;
        if (length >= buffer.size()) {
            buffer.assign(length + 1, L'\0');
            continue;
        }
        buffer.resize(length);
        while (!buffer.empty() && buffer.back() == L'\\') buffer.pop_back();
        if (buffer.empty() || isDevicePath(buffer)) return false;
        full.swap(buffer);
        return true;
    }
    return false;
}

bool isBelowFolder(const std::wstring& full, const std::wstring& folder)
{
    if (folder.empty() || full.size() <= folder.size() || full[folder.size()] != L'\\') return false;
    // The file system compares names upper-cased, as the registry does.
    return upcaseEqualIgnoringCase(full.substr(0, folder.size()), folder);
}

std::vector<RecordFolder> startupRecordFolders(const std::map<std::wstring, ProfileFolder>& startupFolders,
                                               const std::wstring& windows)
{
    std::vector<RecordFolder> folders;
    std::wstring full;
    for (const auto& folder : startupFolders)
        if (normalisedFullPath(folder.first, full) && !isRoot(full))
            folders.push_back(RecordFolder{full, folder.second.profile, folder.second.below});
    std::wstring root;
    if (!windows.empty() && normalisedFullPath(windows + L"\\pss", full) && !isRoot(full) &&
        normalisedFullPath(windows, root))
        folders.push_back(RecordFolder{full, root, L"pss"});
    return folders;
}

const RecordFolder* recordFolderOf(const std::wstring& path, const std::vector<RecordFolder>& folders,
                                   std::wstring& full)
{
    if (!normalisedFullPath(path, full)) {
        full = path;
        return nullptr;
    }
    for (const RecordFolder& folder : folders)
        if (isBelowFolder(full, folder.full)) return &folder;
    return nullptr;
}
