#include "cleaner/scans/StartupRecordFiles.h"

std::vector<RecordFolder> startupRecordFolders(const std::map<std::wstring, ProfileFolder>& startupFolders,
                                               const std::wstring& windows)
{
    std::vector<RecordFolder> folders;
    std::wstring full;
    for (const auto& folder : startupFolders)
        if (normalisedFullPath(folder.first, full) && !isDriveOrShareRoot(full))
            folders.push_back(RecordFolder{full, folder.second.profile, folder.second.below});

    // The Windows folder of the machine being cleaned, as the system or the
    // installation names it (never the environment's %windir%, which a
    // session may set to anything).
    std::wstring root;
    if (!windows.empty() && normalisedFullPath(windows + L"\\pss", full) && !isDriveOrShareRoot(full) &&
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
