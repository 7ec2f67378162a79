/*
 * Removes files and folders at once, and when that fails asks the system to delete them at the
 * next restart, reporting which of the two happened.
 */
#include "platform/fs/FileRemoval.h"

#include <windows.h>

bool deleteFileNow(const std::wstring& path)
{
    // Clearing attributes first lets a read-only entry be deleted; its own result is ignored and
    // the delete alone decides.
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    return DeleteFileW(path.c_str()) != FALSE;
}

bool removeDirectoryNow(const std::wstring& path)
{
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    return RemoveDirectoryW(path.c_str()) != FALSE;
}

bool deleteAtRestart(const std::wstring& path)
{
    return MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) != FALSE;
}

RemovalOutcome removeFile(const std::wstring& path)
{
    if (deleteFileNow(path)) return RemovalOutcome::Removed;
    return deleteAtRestart(path) ? RemovalOutcome::ScheduledAtRestart : RemovalOutcome::Failed;
}

RemovalOutcome removeDirectory(const std::wstring& path)
{
    if (removeDirectoryNow(path)) return RemovalOutcome::Removed;
    return deleteAtRestart(path) ? RemovalOutcome::ScheduledAtRestart : RemovalOutcome::Failed;
}
