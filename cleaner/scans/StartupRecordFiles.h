#pragma once
// Which files a startup record of the system configuration tool may take
// with it. A record's "path" and "backup" values are data the threat can
// write, so they may name any file of the machine (a user's document, the
// hosts file). The record's files are deleted only when they are regular
// files inside the folders such a record looks after: the startup folders
// of the machine's profiles and the tool's own backup folder, %windir%\pss.
// "Inside" is decided on normalised full paths, so ".." segments cannot
// lead out; the file is then reached from the profile's (or the Windows)
// directory down through its folder (Folder.h), never through a link.
#include "cleaner/profiles/FileSideFolders.h"
#include "cleaner/profiles/ProfileList.h"

#include <map>
#include <string>
#include <vector>

// normalisedFullPath and isBelowFolder: cleaner/profiles/FileSideFolders.h.

// A folder a startup record's files may be deleted from: its normalised
// full path, and the folder a walk to it starts from (a profile's directory
// or the Windows directory) with the way below that.
struct RecordFolder {
    std::wstring full;
    std::wstring start;
    std::wstring below;
};

// The folders a startup record's files may be deleted from: each of the
// profiles' startup folders (`startupFolders`, by full path, with their
// profile and way), normalised, plus the system's Windows directory followed
// by "\pss". A folder that cannot be normalised, or that is a drive's root,
// is left out.
// `windows` is the Windows folder of the machine being cleaned, as the run
// reaches it (TargetMachine::reachedWindowsFolder; live, the system's own,
// never the environment's %windir%, which a session may set to anything).
std::vector<RecordFolder> startupRecordFolders(const std::map<std::wstring, ProfileFolder>& startupFolders,
                                               const std::wstring& windows);

// The folder of `folders` that `path` lies in, judged on its normalised
// full path (`full`; the path itself when it cannot be normalised), or null
// when it lies in none of them. Only reads the path's text.
const RecordFolder* recordFolderOf(const std::wstring& path, const std::vector<RecordFolder>& folders,
                                   std::wstring& full);
