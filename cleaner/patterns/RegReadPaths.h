#pragma once
// The registry values that a script reads with WScript.Shell's RegRead: every
// RegRead("HKCU\\Software\\...\\name") call in a command text, with the
// key path below SOFTWARE (a Wow6432Node step dropped) and the value name.
#include <string>
#include <vector>

struct RegReadPath {
    std::vector<std::wstring> keys;  // the key names below SOFTWARE, outermost first (at least one)
    std::wstring valueName;          // empty: the key's default value (a path ending in a backslash)
};

// Every well-formed call, in text order, each distinct path once (compared
// ignoring ASCII case). A call is well-formed when its first argument is a
// quoted literal whose backslashes are written twice, naming HKCU or HKLM
// (short or long form), then SOFTWARE, an optional Wow6432Node, at least one
// non-empty key name and a value name, no deeper than 512 keys. Anything else
// is skipped.
std::vector<RegReadPath> extractRegReadPaths(const std::wstring& text);
