// NativeRegistry against scratch keys in the prefix's registry.
#include "support/RegistryScratch.h"

#include "platform/registry/NativeRegistry.h"
#include "base/NtApi.h"

#include <algorithm>
#include <map>

using scratch::W;

// The access mask the scans open keys with in the 64-bit view
// (cleaner/traversal/RegistryKey.h), spelled out: the registry layer is tested below
// the cleaner.
constexpr uint32_t scanAccess64 = 0x3011F;

namespace {

// Sets (or clears) a test seam for the rest of a scope.
struct SeamScope {
    // The full environment variable name: the fixed seam prefix followed by the seam's own name.
    std::wstring name;
    SeamScope(const wchar_t* seam, const wchar_t* value) : name(std::wstring(L"DREVANIX_SEAM_") + seam)
    {
        // A null value deletes the variable, so a scope made with nullptr makes sure the seam is
        // off; a string such as "20" switches it on.
        SetEnvironmentVariableW(name.c_str(), value);
    }
    // Deletes the variable on exit instead of restoring an earlier value, so the seam never
    // carries into later test cases.
    ~SeamScope() { SetEnvironmentVariableW(name.c_str(), nullptr); }
};

// The key query succeeds only on a handle that still refers to an open key; a negative status is
// treated as closed.
bool handleIsOpen(HANDLE handle)
{
    uint8_t buffer[256];
    ULONG needed = 0;
    return ZwQueryKey(handle, nt::KeyFullInformation, buffer, sizeof buffer, &needed) >= 0;
}

}  // namespace

TEST_CASE("create and open record access and path; failures leave no handle")
{
    scratch::Key root;
    NativeRegistry key;
    uint32_t disposition = 0;
    // The key is created under root; disposition reports whether it was new or already there.
    CHECK(key.create(nullptr, root / L"made", &disposition, scanAccess64, 0) == 0);
    CHECK(disposition == 1);  // created
    CHECK(key.access == scanAccess64);
    CHECK(key.path == root / L"made");
    CHECK(key.create(nullptr, root / L"made", &disposition, scanAccess64, 0) == 0);
    CHECK(disposition == 2);  // opened existing

    // A failed open leaves no handle but still records the path it was asked for.
    CHECK(key.open(nullptr, root / L"missing", scanAccess64) == statusObjectNameNotFound);
    CHECK(key.handle() == nullptr);
    CHECK(key.path == root / L"missing");

    // Names are looked up case-insensitively.
    CHECK(key.open(nullptr, root.path + L"\\MADE", scanAccess64) == 0);
    CHECK(key.handle() != nullptr);
}

TEST_CASE("stepping down with the object's own handle releases the parent only after the child is open")
{
    scratch::Key root;
    root.make(L"child\\grandchild");
    NativeRegistry key;
    REQUIRE(key.open(nullptr, root.path, scanAccess64) == 0);
    HANDLE parent = key.handle();
    // Opening relative to the object's own handle: the name is looked up below the current key,
    // and path records only the relative name "child".
    CHECK(key.open(key.handle(), L"child", scanAccess64) == 0);
    CHECK(key.handle() != nullptr);
    CHECK(key.handle() != parent);
    CHECK(key.path == L"child");
    // The old parent handle is no longer usable once the child is open, so the object holds
    // exactly one handle.
    CHECK_FALSE(handleIsOpen(parent));
    CHECK(handleIsOpen(key.handle()));

    // A failed step down leaves no key and still releases the parent.
    HANDLE child = key.handle();
    CHECK(key.open(key.handle(), L"nothing", scanAccess64) == statusObjectNameNotFound);
    CHECK(key.handle() == nullptr);
    CHECK_FALSE(handleIsOpen(child));
}

TEST_CASE("moving a key object hands its handle over")
{
    scratch::Key root;
    NativeRegistry first;
    REQUIRE(first.open(nullptr, root.path, scanAccess64) == 0);
    HANDLE handle = first.handle();
    // Move construction and move assignment each leave the source without a handle; the handle
    // itself stays open throughout, as the last check shows.
    NativeRegistry second(std::move(first));
    CHECK(first.handle() == nullptr);
    CHECK(second.handle() == handle);
    NativeRegistry third;
    third = std::move(second);
    CHECK(third.handle() == handle);
    CHECK(handleIsOpen(handle));
}

TEST_CASE("enumeration returns names whole, embedded NULs included, and stops at the end")
{
    scratch::Key root;
    const std::wstring longKey(255, L'k');            // the longest key name the registry takes
    const std::wstring longValue(2000, L'v');         // > 1024 bytes of value information
    const std::wstring nulNames[] = {W(L"a"), W(L"a\0"), W(L"a\0b")};
    root.make(longKey);
    // An empty subkey path sets the value on root itself.
    root.set(L"", longValue, regDword, scratch::bytes({1, 0, 0, 0}));
    // Three value names that differ only at or after an embedded NUL; code that stopped reading at
    // the NUL would see them as one name.
    for (const std::wstring& name : nulNames) root.set(L"", name, regSz, raw::sz(L"x"));

    // The default buffer, then a seam-forced tiny first buffer that sends
    // every read through the one growth step.
    for (const wchar_t* initial : {static_cast<const wchar_t*>(nullptr), L"20"}) {
        CAPTURE(initial ? 20 : 1024);
        // With a null value the seam is cleared and the default first buffer is used; "20" forces
        // a first buffer too small for any answer.
        SeamScope seam(L"KEY_INFO_BUFFER", initial);
        NativeRegistry key;
        REQUIRE(key.open(nullptr, root.path, scanAccess64) == 0);
        // Preset so that it shows whether a failed call touches the output.
        std::wstring name = L"untouched";
        uint64_t lastWrite = 0;
        CHECK(key.enumerateSubkey(0, name, lastWrite) == 0);
        CHECK(name == longKey);
        CHECK(lastWrite != 0);
        // Index 1 is past the single subkey, so the call returns statusNoMoreEntries and name
        // keeps the value from the previous call.
        CHECK(key.enumerateSubkey(1, name, lastWrite) == statusNoMoreEntries);
        CHECK(name == longKey);

        std::vector<std::wstring> names;
        uint32_t type = 0;
        for (uint32_t i = 0; key.enumerateValue(i, name, type) == 0; ++i) names.push_back(name);
        // Four values: the 2000-character name plus the three names with embedded NULs.
        CHECK(names.size() == 4);
        CHECK(std::count(names.begin(), names.end(), longValue) == 1);
        for (const std::wstring& expected : nulNames) CHECK(std::count(names.begin(), names.end(), expected) == 1);

        uint32_t valueCount = 0, longest = 0;
        CHECK(key.queryKeyInfo(valueCount, longest) == 0);
        CHECK(valueCount == 4);
        // The reported longest-name figure must cover the 2000-character name.
        CHECK(longest >= 2000);
    }
}

TEST_CASE("enumerateValueData lists each value with its exact bytes; one too large comes by its name alone")
{
    scratch::Key root;
    const std::wstring longValue(2000, L'v');  // > 1024 bytes of value information
    const std::wstring nulName = W(L"a\0b");
    const raw::Bytes dword = scratch::bytes({1, 2, 3, 4}), text = raw::sz(L"x"), empty;
    raw::Bytes large(100000);
    // Multiplying by 7 and keeping the low byte gives a pattern that depends on position, so
    // shifted or misplaced bytes fail the comparison.
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 7);
    const std::map<std::wstring, std::pair<uint32_t, raw::Bytes>> planted = {
        {longValue, {regDword, dword}}, {nulName, {regSz, text}}, {L"empty", {regBinary, empty}},
        {L"large", {regBinary, large}}};
    for (const auto& [name, value] : planted) root.set(L"", name, value.first, value.second);

    for (const wchar_t* initial : {static_cast<const wchar_t*>(nullptr), L"20"}) {
        // Limits of 65536 and 1048576 bytes: the 100000-byte value is over the first and under the
        // second, so its data is withheld only in the first pass.
        for (size_t largest : {size_t(64) << 10, size_t(1) << 20}) {
            CAPTURE(initial ? 20 : 1024);
            CAPTURE(largest);
            SeamScope seam(L"KEY_INFO_BUFFER", initial);
            NativeRegistry key;
            REQUIRE(key.open(nullptr, root.path, scanAccess64) == 0);
            std::map<std::wstring, std::pair<uint32_t, raw::Bytes>> listed;
            std::wstring name;
            uint32_t type = 0;
            raw::Bytes data;
            bool withData = false;
            uint32_t index = 0;
            for (; key.enumerateValueData(index, largest, name, type, data, withData) == 0; ++index) {
                CAPTURE(name.size());
                // Only the large value is left to a read of its own, and
                // only when its answer is over the limit.
                CHECK(withData == (name != L"large" || largest > large.size()));
                // When data is withheld, the planted bytes stand in so that the final map
                // comparison still checks the name and type.
                listed[name] = {type, withData ? data : planted.at(name).second};
                if (!withData) CHECK(data.empty());
            }
            // index now equals the number of values, so the next call reports the end.
            CHECK(key.enumerateValueData(index, largest, name, type, data, withData) == statusNoMoreEntries);
            CHECK(listed == planted);
        }
    }
    NativeRegistry closed;
    std::wstring name = L"untouched";
    uint32_t type = 0;
    raw::Bytes data;
    bool withData = false;
    // A default-constructed object fails with statusInvalidHandle and leaves the name as it was.
    CHECK(closed.enumerateValueData(0, 1024, name, type, data, withData) == statusInvalidHandle);
    CHECK(name == L"untouched");
}

TEST_CASE("queryValue reads exact bytes and leaves its outputs alone on failure")
{
    scratch::Key root;
    raw::Bytes huge(1 << 20);
    for (size_t i = 0; i < huge.size(); ++i) huge[i] = static_cast<uint8_t>(i * 7);
    struct Case {
        const char* label;
        std::wstring name;
        uint32_t type;
        raw::Bytes data;
    } cases[] = {
        {"empty default value", L"", regSz, {}},
        {"odd length, unterminated", L"odd", regSz, scratch::bytes({'a', 0, 'b'})},
        {"embedded NUL name", W(L"n\0m"), regMultiSz, scratch::bytes({'x', 0, 0, 0, 0, 0})},
        {"other-case twin", L"n", regBinary, scratch::bytes({9})},
        {"huge", L"huge", regBinary, huge},
    };
    for (const Case& c : cases) root.set(L"", c.name, c.type, c.data);

    NativeRegistry key;
    REQUIRE(key.open(nullptr, root.path, scanAccess64) == 0);
    for (const Case& c : cases) {
        CAPTURE(c.label);
        // Sentinel outputs: a success must overwrite both type and data completely, even for the
        // empty value.
        uint32_t type = 99;
        std::vector<uint8_t> data = {1, 2, 3};
        CHECK(key.queryValue(c.name, type, data) == 0);
        CHECK(type == c.type);
        CHECK(data == c.data);
    }
    uint32_t type = 99;
    std::vector<uint8_t> data = {1, 2, 3};
    CHECK(key.queryValue(L"ODD", type, data) == 0);  // case-insensitive
    CHECK(data == scratch::bytes({'a', 0, 'b'}));
    type = 99;
    data = {1, 2, 3};
    // A missing name fails and leaves both sentinels unchanged.
    CHECK(key.queryValue(L"absent", type, data) == statusObjectNameNotFound);
    CHECK(type == 99);
    CHECK(data == std::vector<uint8_t>{1, 2, 3});
}

TEST_CASE("names longer than a counted string carries are refused, never truncated")
{
    scratch::Key root;
    const std::wstring tooLong(32767, L'x');
    NativeRegistry key;
    // The over-long name is refused up front, whether it is part of a path or a value name;
    // nothing is shortened to fit.
    CHECK(key.open(nullptr, root.path + L"\\" + tooLong, scanAccess64) == statusNameTooLong);
    CHECK(key.handle() == nullptr);
    // The failed open left no handle, so the key is opened again before the value calls.
    REQUIRE(key.open(nullptr, root.path, scanAccess64) == 0);
    uint32_t type = 0;
    std::vector<uint8_t> data;
    CHECK(key.queryValue(tooLong, type, data) == statusNameTooLong);
    CHECK(key.setValue(tooLong, regSz, nullptr, 0) == statusNameTooLong);
    CHECK(key.deleteValue(tooLong) == statusNameTooLong);
}

TEST_CASE("operations on an object without a key fail without calling the system")
{
    NativeRegistry key;
    std::wstring name;
    uint64_t lastWrite = 0;
    uint32_t a = 0, b = 0;
    std::vector<uint8_t> data;
    CHECK(key.enumerateSubkey(0, name, lastWrite) == statusInvalidHandle);
    CHECK(key.enumerateValue(0, name, a) == statusInvalidHandle);
    CHECK(key.queryKeyInfo(a, b) == statusInvalidHandle);
    // Each of these returns statusInvalidHandle from the empty object itself, before any system
    // call.
    CHECK(key.queryValue(L"", a, data) == statusInvalidHandle);
    CHECK(key.deleteTree() == statusInvalidHandle);
}

TEST_CASE("setValue and deleteValue address names exactly")
{
    scratch::Key root;
    // A value whose name is "v" followed by a NUL, distinct from plain "v".
    root.set(L"", W(L"v\0"), regSz, raw::sz(L"keep"));
    NativeRegistry key;
    REQUIRE(key.open(nullptr, root.path, scanAccess64) == 0);
    const raw::Bytes odd = scratch::bytes({'a', 0, 'b'});
    // Creates plain "v" with odd-length data and the expanded-string type; exactly these three
    // bytes must read back.
    CHECK(key.setValue(L"v", regExpandSz, odd) == 0);
    uint32_t type = 0;
    raw::Bytes data;
    CHECK(root.read(L"", L"v", type, data) == 0);
    CHECK(type == regExpandSz);
    CHECK(data == odd);
    CHECK(key.deleteValue(L"v") == 0);
    // Deleting "v" removes only that name; the NUL-suffixed twin is still there with its data.
    CHECK(root.read(L"", L"v", type, data) == raw::notFound);
    CHECK(root.read(L"", W(L"v\0"), type, data) == 0);
    CHECK(data == raw::sz(L"keep"));
}

TEST_CASE("deleteTree removes nested keys; an unopenable subkey keeps the key and returns its status")
{
    scratch::Key root;
    root.make(L"tree\\a\\deep\\deeper");
    root.make(L"tree\\b");
    root.set(L"tree\\b", L"v", regSz, raw::sz(L"x"));
    NativeRegistry tree;
    REQUIRE(tree.open(nullptr, root / L"tree", scanAccess64) == 0);
    CHECK(tree.deleteTree() == 0);
    // Closed before the check, so no handle held here keeps the deleted key in view.
    tree.close();
    CHECK_FALSE(root.has(L"tree"));

    root.make(L"locked\\a\\x");
    root.make(L"locked\\b\\y");
    root.make(L"locked\\c");
    root.lock(L"locked\\b");
    NativeRegistry locked;
    REQUIRE(locked.open(nullptr, root / L"locked", scanAccess64) == 0);
    // The locked subkey b cannot be opened, so deletion stops there with its status; a, met before
    // it, is already gone, and c, after it, stays.
    CHECK(locked.deleteTree() == statusAccessDenied);
    locked.close();
    CHECK(root.has(L"locked"));
    CHECK_FALSE(root.has(L"locked\\a"));  // deleted before the failure, stays deleted
    CHECK(root.has(L"locked\\b"));
    CHECK(root.has(L"locked\\c"));
}

TEST_CASE("deleteTree deletes a link below the key as a link and leaves its target alone")
{
    scratch::Key root;
    root.make(L"target\\child");
    root.set(L"target", L"v", regSz, raw::sz(L"kept"));
    root.make(L"doomed\\inner");
    // One link to a foreign key, one to the doomed key's own ancestor.
    for (const auto& link : {std::make_pair(std::wstring(L"doomed\\inner\\out"), root / L"target"),
                             std::make_pair(std::wstring(L"doomed\\loop"), root.path)}) {
        // Two link keys: one under doomed\inner pointing at target, one directly under doomed
        // pointing at root, which contains doomed itself.
        raw::Key parent, created;
        // The parent part of the link path, up to the last backslash, is opened first.
        REQUIRE(raw::open(parent, nullptr, root / link.first.substr(0, link.first.rfind(L'\\')),
                          raw::allAccess | root.view) >= 0);
        // The last component is created as a link key, which needs the create-link right as well
        // as the create-link option.
        REQUIRE(raw::open(created, parent.handle, link.first.substr(link.first.rfind(L'\\') + 1),
                          raw::allAccess | raw::keyCreateLink | root.view, true, 0, raw::createLinkOption) >= 0);
        const std::wstring valueName = L"SymbolicLinkValue";
        UNICODE_STRING name = raw::counted(valueName);
        // The target path is stored under SymbolicLinkValue as REG_LINK data, two bytes per
        // character and without a terminating NUL.
        const long setStatus = ZwSetValueKey(created.handle, &name, 0, regLink, const_cast<wchar_t*>(link.second.data()),
                              static_cast<ULONG>(link.second.size() * 2));
        CAPTURE(setStatus);
        CAPTURE(link.first);
        REQUIRE(setStatus >= 0);
    }

    NativeRegistry out;
    // openLinkItself opens the link key rather than the key it points at, which is what linkTarget
    // reads.
    REQUIRE(out.open(nullptr, root / L"doomed\\inner\\out", keyReadAccess | root.view, openLinkItself) == 0);
    std::wstring target;
    CHECK(out.linkTarget(target) == 0);
    CHECK(target == root / L"target");
    out.close();
    NativeRegistry plain;
    REQUIRE(plain.open(nullptr, root / L"target", keyReadAccess | root.view, openLinkItself) == 0);
    CHECK(plain.linkTarget(target) != 0);  // a key that is no link
    plain.close();

    NativeRegistry doomed;
    REQUIRE(doomed.open(nullptr, root / L"doomed", scanAccess64) == 0);
    // Following the loop link would reach root and, through it, target; target's child and value
    // surviving below show each link was deleted as a key of its own.
    CHECK(doomed.deleteTree() == 0);
    doomed.close();
    CHECK_FALSE(root.has(L"doomed"));
    CHECK(root.has(L"target\\child"));
    uint32_t type = 0;
    raw::Bytes data;
    CHECK(root.read(L"target", L"v", type, data) == 0);
}

TEST_CASE("deleteTree refuses a tree deeper than the bound and deletes nothing of it")
{
    scratch::Key root;
    std::wstring deep = L"top";
    // The loop appends maxTreeDepth levels below top; with a bound of 3 the path would be
    // top\d\d\d.
    for (unsigned level = 0; level < maxTreeDepth; ++level) deep += L"\\d";
    root.make(deep);
    NativeRegistry top;
    REQUIRE(top.open(nullptr, root / L"top", scanAccess64) == 0);
    CHECK(top.deleteTree() == statusTreeTooDeep);
    top.close();
    // The deepest key is still there: the depth is found out before any key is deleted.
    CHECK(root.has(deep));
}
