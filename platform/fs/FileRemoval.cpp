#include "platform/fs/FileRemoval.h"

#include <windows.h>

namespace {

RemovalOutcome scheduleAtRestart(const std::wstring& path)
{
    if (MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) return RemovalOutcome::ScheduledAtRestart;
    return RemovalOutcome::Failed;
}

}  // namespace

RemovalOutcome removeFile(const std::wstring& path)
{
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (DeleteFileW(path.c_str())) return RemovalOutcome::Removed;
    return scheduleAtRestart(path);
}

RemovalOutcome removeDirectory(const std::wstring& path)
{
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (RemoveDirectoryW(path.c_str())) return RemovalOutcome::Removed;
    return scheduleAtRestart(path);
}
