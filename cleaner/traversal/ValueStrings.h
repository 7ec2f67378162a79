#pragma once
// How the value editor sees a value's data: a sequence of NUL-terminated
// UTF-16 strings followed by a tail. Parsing goes by explicit lengths and
// never changes the data; rebuilding keeps every byte it was not told to
// change. Pure functions, used by processValueStrings.
#include "cleaner/traversal/ChangePath.h"
#include "cleaner/traversal/RegistryKey.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ValueStringPiece {
    size_t offset;    // first UTF-16 unit of the string
    size_t length;    // units, without the terminator
    bool terminated;  // a NUL unit follows within the data
};

struct ValueStringLayout {
    std::vector<ValueStringPiece> strings;  // the non-empty strings before the first empty one
    size_t tailOffset = 0;                  // byte offset of what follows them (the first empty
                                            // string, bytes after an unterminated last string,
                                            // a lone odd byte); runs to the end of the data
};

// Splits `data` (any length, odd included) into its strings and tail. The
// walk stops at the first empty string or at the end of the whole units.
ValueStringLayout splitValueStrings(const std::vector<uint8_t>& data);

// The text of one string.
std::wstring valueStringText(const std::vector<uint8_t>& data, const ValueStringPiece& piece);

// The text of string data up to its first NUL unit, read only within the
// data's own length (an odd last byte is ignored).
std::wstring textUpToNul(const std::vector<uint8_t>& data);

// One decision per string of the layout: Remove drops it, Modified writes
// `replacement` with a NUL, anything else writes the string's own bytes (its
// terminator included when it had one). The tail follows unchanged.
struct ValueStringDecision {
    VisitResult result = Keep;
    std::wstring replacement;
};
std::vector<uint8_t> rebuildValueData(const std::vector<uint8_t>& data, const ValueStringLayout& layout,
                                      const std::vector<ValueStringDecision>& decisions);

// What the value editor decided for one value, before anything changes:
// the answer (as editValueStrings answers) and, when the value is to be
// rewritten or deleted, the change with the records of the decision.
struct ValueStringsDecision {
    VisitResult result = Keep;
    bool changes = false;
    ValueChange change;
};
// editValueStrings without the change: reads the value once, asks `cb` about
// each string and notes the findings; the change is the caller's to make
// (ChangePath::changeValues), with the values of the same key decided
// alongside.
ValueStringsDecision decideValueStrings(ChangePath& changes, RegistryKey& key, const std::wstring& valueName,
                                        ValueStringCallback cb, bool keyGoesOnRemove = false);
// The same for a value already read (its listing brought its type and
// data along).
ValueStringsDecision decideValueStrings(ChangePath& changes, RegistryKey& key, const std::wstring& valueName,
                                        uint32_t type, std::vector<uint8_t> data, ValueStringCallback cb,
                                        bool keyGoesOnRemove = false);

// processValueStrings from its second step on, for a caller that has just
// enumerated `valueName` on the opened key (so the key has values) and has
// checked the callback: the same reads, callback calls and rewrite.
// With `keyGoesOnRemove` (the caller deletes the whole key when the answer
// is Remove) a removal is not written into the value: the callbacks'
// records are handed to the caller's ChangeClaims, to be settled by the
// deletion of the key.
VisitResult editValueStrings(ChangePath& changes, RegistryKey& key, const std::wstring& valueName, ValueStringCallback cb,
                             bool keyGoesOnRemove = false);

// The value editor. Reads the value and hands each of its NUL-terminated
// UTF-16 strings (up to the first empty one) to `cb` (in the 32-bit view of a
// WoW64 system, as the run's Records::system tells, after redirectSystemPath). When a string was removed or
// modified the value is rewritten: kept strings exactly as they were read,
// modified strings as the callback left them, removed strings dropped, and
// the value's bytes from the first empty string on appended unchanged. When
// no string is left the value is deleted. Failures of the write or delete
// are ignored.
// Result: NotProcessed when the key is not opened, `cb` is null, the key has
// no values, or the data is empty or begins with a zero byte; Keep when the
// value cannot be read or nothing changed; Remove when a string was removed;
// else Modified.
VisitResult processValueStrings(ChangePath& changes, RegistryKey& key, const std::wstring& valueName, ValueStringCallback cb,
                                bool keyGoesOnRemove = false);

// Replaces the system directory by the WOW64 system directory (same length;
// both as SystemFacts names them) at its first case-insensitive occurrence
// in `text`, unless the path leads into one of the directories the system
// never redirects (catroot, catroot2, driverstore, drivers\etc, logfiles,
// spool). True when `text` changed.
bool redirectSystemPath(std::wstring& text, const std::wstring& systemDirectory,
                        const std::wstring& wow64Directory);
