#pragma once
// The folders the cleaning's file side works in, and nowhere else: each
// profile's roaming and local application data folders and its Startup
// folders (in the layouts of every generation), and the system
// configuration tool's backup folder %windir%\pss. The scans walk these
// (AssociationScan, StartupRecordFiles); the undo refuses a journal that
// names a file or folder outside them, since no cleaning could have removed
// it.
//
// "Inside" is decided on full paths without "." or ".." steps, so no step
// can lead out.
#include "platform/system/TargetMachine.h"

#include <string>
#include <vector>

// A profile's Startup folders, as templates of UserProfiles.h.
const std::vector<std::wstring>& startupFolderTemplates();
// Every folder of a profile the file side works in: the application data
// folders, then the Startup folders.
const std::vector<std::wstring>& fileSideFolderTemplates();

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

// "C:", "C:\" or "\\server\share" (normalised): a whole drive or share.
bool isDriveOrShareRoot(const std::wstring& full);

// The system's Windows directory (not the environment's %windir%, which a
// session may set to anything) and its "pss" folder, both normalised. False
// when the directory cannot be had or normalised, or pss is a root.
bool windowsPssFolder(std::wstring& pss, std::wstring& windows);

// The normalised full paths of the file side's folders on `machine`:
// fileSideFolderTemplates() expanded for each of `profiles` (profile
// directories as loadProfiles gives them; an expansion that fails or does
// not lie below its profile's directory is left out) in the machine's own
// folder layout, then the "pss" and "System32\Tasks" folders of its Windows
// folder as this run reaches it. Each path once.
std::vector<std::wstring> fileSideFolders(const TargetMachine& machine, const std::vector<std::wstring>& profiles);

// A path as a cleaning writes it into its journal: a drive path "C:\a\b"
// (a "\\?\" or "\??\" prefix taken off). Its names are taken as they are
// (a trailing dot or space and device names like "con" are names of their
// own, as the file side reaches them through \\?\ paths), so it is judged by
// its own text: false for any other form, and for a path with '/' or an
// empty, "." or ".." step, which no cleaning writes and which could lead
// elsewhere. `plain` is the path without the prefix.
bool plainDrivePath(const std::wstring& path, std::wstring& plain);

// True when `path` is such a plain drive path and lies below one of
// `folders` (normalised). Any other path lies nowhere.
bool insideFolders(const std::wstring& path, const std::vector<std::wstring>& folders);
