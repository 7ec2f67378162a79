#pragma once
// Keys directly below SOFTWARE that hold the system's own configuration. A
// key name taken from a script (an XSW key path, a RegRead path) may name one
// of them; such a key does not belong to the threat and is never deleted for
// that reason (a script reading "HKLM\\Software\\Wow6432Node\\x" would
// otherwise name Wow6432Node).
#include <string>

// True when `name` (compared ignoring ASCII letter case) is such a key.
bool isSystemSoftwareKey(const std::wstring& name);

// The text with ASCII letters lowered (other characters unchanged).
std::wstring asciiLower(std::wstring text);

// True when two key names are the same name for the registry: equal length
// and equal after upper-casing (the registry's own case-insensitive rule).
bool sameKeyName(const std::wstring& a, const std::wstring& b);
