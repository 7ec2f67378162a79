/*
 * Turns profile folders and the Windows folder into normalised full paths, then decides by text
 * alone whether a journal path lies below one of them. normalisedFullPath resolves a path with
 * GetFullPathNameW and strips trailing separators, and isBelowFolder and isDriveOrShareRoot work
 * on such results. foldersOf expands the templates for each profile, keeps an expansion only when
 * it lands below that profile, and drops repeats. plainDrivePath and insideFolders take a path as
 * written and refuse any form whose text could step elsewhere.
 */
#include "cleaner/profiles/FileSideFolders.h"

#include "base/CaseFolding.h"
#include "cleaner/profiles/UserProfiles.h"

#include <windows.h>

#include <algorithm>
#include <cwctype>

namespace {

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// "\\?\...", "\\.\..." and "\??\..." (either separator): paths that Windows
// hands on without resolving "." and ".." segments.
bool isDevicePath(const std::wstring& path)
{
    // Positions 0 and 3 must be separators; the two middle characters then pick the prefix, and
    // either slash is accepted at each separator position.
    if (path.size() < 4 || !isSeparator(path[0]) || !isSeparator(path[3])) return false;
    if (isSeparator(path[1]) && (path[2] == L'?' || path[2] == L'.')) return true;
    return path[1] == L'?' && path[2] == L'?';
}

}  // namespace

const std::vector<std::wstring>& startupFolderTemplates()
{
    static const std::vector<std::wstring> templates = {
        L"%appdata%\\Microsoft\\Windows\\Start Menu\\Programs\\Startup",
        L"%userprofile%\\Start Menu\\Programs\\Startup",
    };
    return templates;
}

const std::vector<std::wstring>& fileSideFolderTemplates()
{
    static const std::vector<std::wstring> templates = [] {
        std::vector<std::wstring> all = {L"%appdata%", L"%localappdata%"};
        // Both calls return the same static vector, so the begin and end iterators belong to one
        // object.
        all.insert(all.end(), startupFolderTemplates().begin(), startupFolderTemplates().end());
        return all;
    }();
    return templates;
}

bool normalisedFullPath(const std::wstring& path, std::wstring& full)
{
    if (path.empty() || isDevicePath(path)) return false;
    std::wstring buffer(MAX_PATH, L'\0');
    // The size may grow between two calls when the current directory changes.
    for (int attempt = 0; attempt < 3; ++attempt) {
        DWORD length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()), &buffer[0], nullptr);
        if (length == 0) return false;
        // When the buffer is too small, the call answers the size needed including the terminating
        // NUL, so the loop retries with a larger buffer; after three tries it gives up.
        if (length >= buffer.size()) {
            buffer.assign(length + 1, L'\0');
            continue;
        }
        buffer.resize(length);
        while (!buffer.empty() && buffer.back() == L'\\') buffer.pop_back();
        if (buffer.empty() || isDevicePath(buffer)) return false;
        // full is touched only here, after the last use of path, so a caller may pass the same
        // string as both.
        full.swap(buffer);
        return true;
    }
    return false;
}

bool isBelowFolder(const std::wstring& full, const std::wstring& folder)
{
    // Example: folder C:\A is a prefix of both C:\A\b and C:\AB, but only the first has a
    // separator at index 4.
    if (folder.empty() || full.size() <= folder.size() || full[folder.size()] != L'\\') return false;
    // The file system compares names upper-cased, as the registry does.
    return upcaseEqualIgnoringCase(full.substr(0, folder.size()), folder);
}

bool isDriveOrShareRoot(const std::wstring& full)
{
    if (full.size() <= 3) return true;
    if (full[0] != L'\\' || full[1] != L'\\') return false;
    const size_t serverEnd = full.find(L'\\', 2);
    // For \\server\share the search from index 2 finds the backslash after the server and no later
    // one, so the path is a root; \\server alone also counts as one.
    return serverEnd == std::wstring::npos || full.find(L'\\', serverEnd + 1) == std::wstring::npos;
}

bool windowsPssFolder(std::wstring& pss, std::wstring& windows)
{
    std::wstring directory(MAX_PATH, L'\0');
    UINT length = GetSystemWindowsDirectoryW(&directory[0], static_cast<UINT>(directory.size()));
    if (length >= directory.size()) {
        directory.assign(length + 1, L'\0');
        length = GetSystemWindowsDirectoryW(&directory[0], static_cast<UINT>(directory.size()));
    }
    if (length == 0 || length >= directory.size()) return false;
    directory.resize(length);
    // pss is normalised before windows, so windows is left untouched when pss fails.
    return normalisedFullPath(directory + L"\\pss", pss) && !isDriveOrShareRoot(pss) &&
           normalisedFullPath(directory, windows);
}

namespace {

// The file side's folders of `profiles` in the given layout, then the "pss"
// and "System32\Tasks" folders of `windows` (left out when empty or not
// normalised).
std::vector<std::wstring> foldersOf(const std::vector<std::wstring>& profiles, bool legacy,
                                    const std::wstring& windows)
{
    std::vector<std::wstring> folders;
    auto add = [&folders](const std::wstring& full) {
        // Keeps the first spelling of a folder and drops later ones that differ only in case.
        for (const std::wstring& held : folders)
            if (upcaseEqualIgnoringCase(held, full)) return;
        folders.push_back(full);
    };
    for (const std::wstring& profile : profiles) {
        std::wstring base;
        // A profile that resolves to a whole drive or share is skipped, since lying below it would
        // admit anything on that drive.
        if (!expandTemplate(L"%USERPROFILE%", profile, legacy, base) || !normalisedFullPath(base, base) ||
            isDriveOrShareRoot(base))
            continue;
        for (const std::wstring& pathTemplate : fileSideFolderTemplates()) {
            std::wstring path, full;
            if (expandTemplate(pathTemplate, profile, legacy, path) && normalisedFullPath(path, full) &&
                isBelowFolder(full, base))
                add(full);
        }
    }
    std::wstring pss;
    if (!windows.empty() && normalisedFullPath(windows + L"\\pss", pss) && !isDriveOrShareRoot(pss)) add(pss);
    // The scheduled tasks' definition files (the threat's tasks go with them).
    std::wstring tasks;
    if (!windows.empty() && normalisedFullPath(windows + L"\\System32\\Tasks", tasks) && !isDriveOrShareRoot(tasks))
        add(tasks);
    return folders;
}

}  // namespace

std::vector<std::wstring> fileSideFolders(const TargetMachine& machine, const std::vector<std::wstring>& profiles)
{
    return foldersOf(profiles, machine.legacyProfileLayout(), machine.reachedWindowsFolder());
}

bool plainDrivePath(const std::wstring& path, std::wstring& plain)
{
    std::wstring rest = path;
    if (rest.compare(0, 4, L"\\\\?\\") == 0 || rest.compare(0, 4, L"\\??\\") == 0) rest = rest.substr(4);
    if (rest.size() < 4 || !iswalpha(rest[0]) || rest[1] != L':' || rest[2] != L'\\') return false;
    if (rest.find(L'/') != std::wstring::npos) return false;
    // Every step after the drive: not empty, not "." or "..".
    for (size_t start = 3; start <= rest.size();) {
        size_t end = rest.find(L'\\', start);
        if (end == std::wstring::npos) end = rest.size();
        const std::wstring step = rest.substr(start, end - start);
        if (step.empty() || step == L"." || step == L"..") return false;
        start = end + 1;
    }
    plain.swap(rest);
    return true;
}

bool insideFolders(const std::wstring& path, const std::vector<std::wstring>& folders)
{
    std::wstring full;
    if (!plainDrivePath(path, full)) return false;
    // The folder itself never counts as inside, since isBelowFolder demands a further step.
    return std::any_of(folders.begin(), folders.end(),
                       [&full](const std::wstring& folder) { return isBelowFolder(full, folder); });
}
