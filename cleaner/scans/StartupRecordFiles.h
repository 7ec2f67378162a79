#pragma once
// Which files a startup record of the system configuration tool may take
// with it. A record's "path" and "backup" values are data the threat can
// write, so they may name any file of the machine (a user's document, the
// hosts file). The record's files are deleted only when they are regular
// files inside the folders such a record looks after: the startup folders
// of the machine's profiles and the tool's own backup folder, %windir%\pss.
// "Inside" is decided on normalised full paths, so ".." segments cannot
// lead out, and never through a junction or symbolic link.
#include <set>
#include <string>
#include <vector>

// The full form of `path` (GetFullPathNameW: "." and ".." segments resolved,
// '/' turned into '\'), without trailing separators. False when the path is
// empty, cannot be normalised, or is a device or "\\?\" path (Windows
// resolves no ".." segments in those); `full` then holds nothing useful.
bool normalisedFullPath(const std::wstring& path, std::wstring& full);

// True when `full` lies below `folder`, both normalised: the folder's text
// is a prefix of the path, compared ignoring letter case as the file
// system does, and the path goes on with a separator there (so
// "...\Startup2\x" is not below "...\Startup"). The folder itself is not
// below itself.
bool isBelowFolder(const std::wstring& full, const std::wstring& folder);

// The folders a startup record's files may be deleted from: each of
// `startupFolders` (already expanded for the profiles) normalised, plus the
// system's Windows directory followed by "\pss". A folder that cannot be
// normalised, or that is a drive's root, is left out.
std::vector<std::wstring> startupRecordFolders(const std::set<std::wstring>& startupFolders);

enum class RecordFileVerdict {
    Missing,    // nothing there (or its attributes cannot be read)
    Directory,  // a directory: never a file to delete
    Outside,    // not a regular file inside `folders`: elsewhere, a link, or reached through a link
    Delete,     // a regular file inside one of `folders`, reached through no link
};

// What may become of the file a record names. `full` receives the
// normalised path that the verdict is about (the one to delete when the
// verdict is Delete); it is `path` itself when the path cannot be
// normalised. Only reads attributes.
RecordFileVerdict judgeRecordFile(const std::wstring& path, const std::vector<std::wstring>& folders,
                                  std::wstring& full);
