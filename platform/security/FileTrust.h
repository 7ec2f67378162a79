#pragma once
// Whether a file can be trusted to hold only what the machine's
// administration wrote: a file that anyone else could have written (or
// replaced, or pointed elsewhere) is no source for changes made with
// administrator rights.
#include <string>

// True when `path` is a regular file (no reparse point, one name only) whose
// owner is Administrators, SYSTEM or the user running this process, and
// whose access list lets no one else write it, delete it or change its
// security. False otherwise, with `reason` saying why.
bool onlyAdministrationCanChange(const std::wstring& path, std::wstring& reason);
// The same for a file already open (with READ_CONTROL and attribute rights),
// so that what is then read from that handle is the file that was checked.
bool onlyAdministrationCanChange(void* file, std::wstring& reason);

// True when `fullPath` (a full path "C:\...") or any folder on its way is a
// junction or symbolic link: what is written there would land elsewhere.
// Parts that do not exist are not looked at.
bool reparsePointOnPath(const std::wstring& fullPath);
