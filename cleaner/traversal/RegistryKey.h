#pragma once
// The key object the registry traversal hands to scan callbacks, the answer
// of every callback, the callback kinds and the access masks of the scans.
#include "base/FunctionRef.h"
#include "platform/registry/NativeRegistryEx.h"

#include <cstdint>
#include <string>

// Access masks of the scans: KEY_QUERY_VALUE | KEY_SET_VALUE |
// KEY_CREATE_SUB_KEY | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY | DELETE |
// READ_CONTROL, plus the registry view bit (32-bit or 64-bit view).
constexpr uint32_t scanAccess32 = 0x3021F, scanAccess64 = 0x3011F;
// KEY_READ in the 64-bit view: listing the loaded user hives.
constexpr uint32_t hiveListAccess = 0x20119;

struct RegistryKey {
    NativeRegistryEx key;
    bool opened = false;    // the last open of `key` succeeded
    std::wstring fullPath;  // the full native path the traversal opened it by (key.path may be relative)
    std::wstring tag;       // the scan's context string (copied to children by some visitors)
};

// The answer of every registry callback.
enum VisitResult : int { Keep = 0, Modified = 1, Remove = 2, NotProcessed = 3 };

// Called for each string of a value; `text` may be changed in place (answer
// Modified) or dropped (answer Remove). `stored` is the string exactly as
// the value stores it, which is what the quarantine archive keeps; `text`
// starts as the same string, with the system directory translated when the
// key was opened in the 32-bit view.
using ValueStringCallback =
    FunctionRef<VisitResult(RegistryKey& key, const std::wstring& valueName,
                            std::wstring& text, const std::wstring& stored)>;
// Called for each opened subkey; Remove deletes the subkey with everything
// below it.
using SubkeyCallback =
    FunctionRef<VisitResult(RegistryKey& child, const std::wstring& parentPath, const std::wstring& name)>;
// Called for one opened key; Remove deletes the key tree.
using KeyCheckCallback = FunctionRef<VisitResult(RegistryKey& key, const std::wstring& keyPath)>;
