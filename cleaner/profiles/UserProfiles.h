#pragma once
// Per-user paths: the profile directories of the loaded user hives, and
// path templates written with per-user variables ("%appdata%",
// "%localappdata%", "%userprofile%", ...) expanded for each profile in the
// folder layout of the running system's generation.
#include "cleaner/traversal/ScanRecords.h"
#include "platform/system/TargetMachine.h"

#include <string>
#include <vector>

// Fills `into` (emptied first) with the "ProfileImagePath" of every loaded
// user hive that belongs to a user (userOfHive: a name beginning with 'S',
// a user security identifier, or an offline profile's mount), in hive
// order, as stored (variables inside are expanded later, as tokens). A
// profile key that is not there, or holds no path, is logged (WARNING record
// in `records`) and skipped; one that is there but refused gets the ERROR
// record of registryfailures::keyUnreadable and counts as a place not read.
// True when at least one profile was found.
bool loadProfiles(scanlog::Records& records, std::vector<std::wstring>& into);
// (The live machine there is the one the run's system facts describe,
// Records::system.) The same for the user hives of `machine`; offline, from the installation's
// own profile list, each folder expanded with its own Windows folder and
// drive (TargetMachine::expandEnvironment) and reached where its disk is now
// (TargetMachine::reached).
bool loadProfiles(const TargetMachine& machine, scanlog::Records& records, std::vector<std::wstring>& into);

// The replacement of one token ("%NAME%", both '%' included; any letter
// case) for a profile directory: the profile itself for %USERPROFILE%, the
// profile and a layout-dependent suffix for %APPDATA%, %LOCALAPPDATA% and
// %TEMP%, the process environment's value for any other token (an undefined
// variable is left as it is). False only when the environment expansion
// failed; `replacement` is then unspecified.
bool resolveToken(const std::wstring& token, const std::wstring& profile, bool legacy, std::wstring& replacement);

// Expands the process environment variables in `text` in place
// (ExpandEnvironmentStringsW). False, with `text` unchanged, on failure.
bool expandEnvironment(std::wstring& text);

// Expands every token of one template for one profile. After each
// replacement the search starts again at the beginning, so that variables a
// replacement brings in are expanded in turn; a token that expands to itself
// (an undefined variable) is left in place and the search goes on from its
// closing '%' (which may open the next token).
// False when a token could not be resolved, or when the replacements do not
// come to an end (a variable that keeps bringing itself back); `result` is
// then unspecified.
bool expandTemplate(const std::wstring& pathTemplate, const std::wstring& profile, bool legacy,
                    std::wstring& result);
