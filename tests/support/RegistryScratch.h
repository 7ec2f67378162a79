#pragma once
// Scratch keys for the registry unit tests: a unique key created in the
// Wine prefix's registry and deleted with its subtree (locked keys taken
// over) when the fixture goes. Planting and checking go through
// tests/registry/RawRegistry.h, never through the code under test.
#include "support/RegistryResults.h"
#include "base/CaseFolding.h"
#include "platform/registry/KeySecurityEvents.h"
#include "registry/RawRegistry.h"

#include <doctest/doctest.h>

#include <string>
#include <utility>
#include <vector>

namespace scratch {

template <size_t N>
std::wstring W(const wchar_t (&text)[N])  // keeps embedded NULs
{
    return std::wstring(text, N - 1);
}

inline raw::Bytes bytes(std::initializer_list<int> list)
{
    raw::Bytes out;
    for (int b : list) out.push_back(static_cast<uint8_t>(b));
    return out;
}

constexpr uint32_t view32 = 0x200, view64 = 0x100;
const std::wstring machineRoot = L"\\Registry\\Machine";
const std::wstring defaultUserSid = L"S-1-5-21-0-0-0-1000";

inline std::wstring uniqueName(const wchar_t* stem)
{
    static int counter = 0;
    return std::wstring(stem) + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
}

// A unique key "<hiveRoot>\Software\DrevanixUnit-<pid>-<n>" in one view.
struct Key {
    std::wstring hiveRoot;  // "\Registry\Machine" or "\Registry\User\<SID>"
    std::wstring subpath;   // relative to the hive root
    std::wstring path;      // full native path
    uint32_t view;

    explicit Key(uint32_t view = view64, const std::wstring& root = machineRoot)
        : Key(view, root, L"Software\\" + uniqueName(L"DrevanixUnit"))
    {
    }
    // The same subpath in several hives: pass one unique name to each.
    Key(uint32_t view, const std::wstring& root, const std::wstring& sub)
        : hiveRoot(root), subpath(sub), path(root + L"\\" + subpath), view(view)
    {
        raw::Key key;
        REQUIRE(raw::createPath(key, path, view) >= 0);
    }
    ~Key() { raw::deleteTree(path, view); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    std::wstring operator/(const std::wstring& child) const { return path + L"\\" + child; }

    void set(const std::wstring& relative, const std::wstring& name, uint32_t type, const raw::Bytes& data) const
    {
        REQUIRE(raw::setValue(relative.empty() ? path : *this / relative, name, type, data, view) >= 0);
    }
    void make(const std::wstring& relative) const
    {
        raw::Key key;
        REQUIRE(raw::createPath(key, *this / relative, view) >= 0);
    }
    void lock(const std::wstring& relative) const { REQUIRE(raw::denyAll(*this / relative, view) >= 0); }
    void makeReadOnly(const std::wstring& relative) const
    {
        REQUIRE(raw::readOnlyForEveryone(*this / relative, view) >= 0);
    }
    bool has(const std::wstring& relative) const { return raw::exists(relative.empty() ? path : *this / relative, view); }
    // Status of reading one value; type and data filled on success.
    long read(const std::wstring& relative, const std::wstring& name, uint32_t& type, raw::Bytes& data) const
    {
        return raw::readValue(relative.empty() ? path : *this / relative, name, view, type, data);
    }
};

// A key created directly under \Registry\User (an extra "loaded hive" that
// lives as long as the wineserver), deleted again by the destructor.
struct UserHive {
    std::wstring sid;
    std::wstring path;
    explicit UserHive(const std::wstring& name) : sid(name), path(L"\\Registry\\User\\" + name)
    {
        raw::Key key;
        REQUIRE(raw::createPath(key, path + L"\\Software", 0) >= 0);
    }
    ~UserHive() { raw::deleteTree(path, 0); }
    UserHive(const UserHive&) = delete;
    UserHive& operator=(const UserHive&) = delete;
};

// While it lives, the take-overs of `takeOvers` take no key over whose
// full name ends with one of `names` (letter case aside): the keeper of a
// take-over refuses to keep it, so the request that needed it fails as
// denied. Tests of a change that fails use it on a locked key (a key the
// take-over cannot get into at all would be one owned by SYSTEM, which no
// test could tidy away again under Wine).
struct RefuseTakeOvers {
    KeyTakeOvers& takeOvers;
    std::vector<std::wstring> names;
    KeySecurityKeeper before;
    RefuseTakeOvers(KeyTakeOvers& runTakeOvers, std::vector<std::wstring> refused)
        : takeOvers(runTakeOvers), names(std::move(refused))
    {
        before = std::exchange(takeOvers.keeper, [this](const std::wstring& key, const SecurityBytes&) {
            const std::wstring folded = upcase(key);
            for (const std::wstring& name : names) {
                const std::wstring end = upcase(L"\\" + name);
                if (folded.size() >= end.size() && folded.compare(folded.size() - end.size(), end.size(), end) == 0)
                    return false;
            }
            return true;
        });
    }
    ~RefuseTakeOvers() { takeOvers.keeper = before; }
    RefuseTakeOvers(const RefuseTakeOvers&) = delete;
    RefuseTakeOvers& operator=(const RefuseTakeOvers&) = delete;
};

}  // namespace scratch
