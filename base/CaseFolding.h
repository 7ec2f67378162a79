#pragma once
// Letter case folding, one family of functions per rule. The rules differ
// in which characters count as the same letter, so a caller picks the rule
// that the names it compares follow; no function here falls back on another
// rule.
#include <cstddef>
#include <string>

// --- ASCII rule -------------------------------------------------------------
// Only the letters A-Z and a-z fold into each other. Every other code unit
// stays as it is: letters beyond ASCII (Ä, ß, the Turkish İ and ı, the Kelvin
// sign), digits, punctuation and NUL, which is compared like any other unit.
// For names the program itself defines and looks for ("localserver32",
// "Wow6432Node", "%USERPROFILE%", library names, command-line switches,
// answer keys): a wider fold could only let a look-alike name pass. The C
// runtime's towlower, towupper and _wcsicmp fold the same way in the "C"
// locale, which the program never leaves.
// Used by: the system key and extension lists (SystemKeys, SystemExtensions),
// script paths (RegReadPaths, ContentPatterns), the user class hive link and
// the removed class commands (RegistryTraversal, AssociationScan), the local
// server key (ClsidScan), the system directory in value strings
// (ValueStrings), profile path tokens (UserProfiles), the report's key
// matching and hive names (RunReport, RunReportFile), the dynamic function
// table's library names and seams, the command line, the console's answer
// keys and the machine GUID shown at start.

// The unit with A-Z lowered.
wchar_t asciiLower(wchar_t c);
// The text with A-Z lowered (same length, NULs kept).
std::wstring asciiLower(std::wstring text);
// The text with a-z raised (same length, NULs kept).
std::wstring asciiUpper(std::wstring text);
// True when both have the same length and equal units after asciiLower.
bool asciiEqualIgnoringCase(const std::wstring& a, const std::wstring& b);
// True when the `length` units at `a` and at `b` are equal after asciiLower
// (both must hold that many units; NULs among them are compared too).
bool asciiEqualIgnoringCase(const wchar_t* a, const wchar_t* b, size_t length);
// True when `text` begins with `prefix` under asciiEqualIgnoringCase.
bool asciiStartsWithIgnoringCase(const std::wstring& text, const std::wstring& prefix);

// --- Upcase rule ------------------------------------------------------------
// Each code unit is upper-cased on its own by the system's case table
// (CharUpperBuffW): letters beyond ASCII fold (ä is Ä, full-width a is
// full-width A); no locale is consulted (i is I, and neither is İ, even for a
// Turkish user); nothing expands (ß stays ß, so "straße" is not "STRASSE");
// every unit counts, NUL included, and the lengths must match. This is how
// the registry compares key names and the file system compares file names.
// Used by: the XSW scan's match of a subkey against a key name a script
// names (XswScan) and the check that a path lies below a startup folder
// (StartupRecordFiles).
bool upcaseEqualIgnoringCase(const std::wstring& a, const std::wstring& b);
// The text upper-cased by this rule (same length, NULs kept): a key under
// which names that the rule equates meet. Used by: the table of keys taken
// over (NativeRegistryEx).
std::wstring upcase(std::wstring text);

// --- User locale rule -------------------------------------------------------
// The user's locale compares the texts linguistically, ignoring case
// (lstrcmpiW): besides letter case this equates spellings that the language
// treats as one ("straße" is "strasse"). Both texts end at their first NUL.
// Used by: the check whether a running process is a script host by its image
// name (ProcessTermination).
bool userLocaleEqualIgnoringCase(const wchar_t* a, const wchar_t* b);
