#pragma once
// Keys directly below SOFTWARE that hold the system's own configuration. A
// key name taken from a script (an XSW key path, a RegRead path) may name one
// of them; such a key does not belong to the threat and is never deleted for
// that reason (a script reading "HKLM\\Software\\Wow6432Node\\x" would
// otherwise name Wow6432Node). The cleaner's own key there, the store of the
// machine's undo journal key (platform/security/MachineSecret.h), counts as
// one too: no script can make the cleaning delete it.
#include <string>

// True when `name` (compared by the ASCII rule of base/CaseFolding.h) is
// such a key.
bool isSystemSoftwareKey(const std::wstring& name);
