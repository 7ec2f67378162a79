#pragma once
// Removing files and directories the way the cleaner does: attributes set to
// normal, then the deletion; when the deletion fails the item is registered
// for deletion at the next restart instead (MoveFileExW with
// MOVEFILE_DELAY_UNTIL_REBOOT). The steps are public too, for a caller that
// has something to do between them.
#include <string>

enum class RemovalOutcome {
    Removed,             // gone now
    ScheduledAtRestart,  // still there, registered for deletion at the next restart
    Failed,              // neither removed nor registered
};

// A file (DeleteFileW). Never throws.
[[nodiscard]] RemovalOutcome removeFile(const std::wstring& path);
// An empty directory (RemoveDirectoryW); a directory that still holds
// entries can only be registered for the restart. Never throws.
[[nodiscard]] RemovalOutcome removeDirectory(const std::wstring& path);

// The steps: attributes to normal and the deletion now (true when the item
// is gone; on failure its attributes may stay normal), and the registration
// for the next restart (true when registered).
[[nodiscard]] bool deleteFileNow(const std::wstring& path);
[[nodiscard]] bool removeDirectoryNow(const std::wstring& path);
[[nodiscard]] bool deleteAtRestart(const std::wstring& path);
