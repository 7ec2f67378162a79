// The take-over of locked keys and the security put back afterwards, on
// scratch keys.
#include "support/RegistryScratch.h"

#include "base/CaseFolding.h"
#include "platform/registry/KeySecurityEvents.h"
#include "platform/registry/NativeRegistry.h"
#include "platform/registry/SecurityOverride.h"
#include "platform/security/Privileges.h"

#include <cstdio>
#include <utility>
#include <vector>

// The access masks the scans open keys with (cleaner/traversal/RegistryKey.h), spelled
// out: the registry layer is tested below the cleaner.
constexpr uint32_t scanAccess32 = 0x3021F, scanAccess64 = 0x3011F;

namespace {

// Shared by every test case through the observer; ObserveTakeOver clears it at the start of each
// scope.
std::vector<uint32_t> requests;
void recordRequest(uint32_t access) { requests.push_back(access); }

// Installs the recorder for a scope; the destructor removes it so later cases run without it.
struct ObserveTakeOver {
    ObserveTakeOver()
    {
        requests.clear();
        takeOverRequestObserver = recordRequest;
    }
    ~ObserveTakeOver() { takeOverRequestObserver = nullptr; }
};

raw::Security securityOfKey(const std::wstring& path, uint32_t view)
{
    raw::Key key;
    // An open failure gives a default-constructed Security; callers that need a result REQUIRE its
    // read flag.
    if (raw::open(key, nullptr, path, READ_CONTROL | view) < 0) return raw::Security();
    return raw::securityOf(key.handle);
}

// Whether a privilege of the own token is enabled now.
bool privilegeEnabled(const wchar_t* name)
{
    LUID luid;
    if (!LookupPrivilegeValueW(nullptr, name, &luid)) return false;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD size = 0;
    // The first call only reports the size needed; the buffer gets at least one byte, so data() is
    // usable even when size stays 0.
    GetTokenInformation(token, TokenPrivileges, nullptr, 0, &size);
    std::vector<uint8_t> buffer(size ? size : 1);
    bool enabled = false;
    if (GetTokenInformation(token, TokenPrivileges, buffer.data(), size, &size)) {
        auto* privileges = reinterpret_cast<TOKEN_PRIVILEGES*>(buffer.data());
        // The last entry with a matching LUID decides; with no match, the privilege counts as not
        // enabled.
        for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
            const LUID& id = privileges->Privileges[i].Luid;
            if (id.LowPart == luid.LowPart && id.HighPart == luid.HighPart)
                enabled = (privileges->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED) != 0;
        }
    }
    CloseHandle(token);
    return enabled;
}

// A taken-over key: owned by Administrators, with exactly two allowing entries, Administrators
// then SYSTEM, neither inherited nor inheritable, each with full key access.
void checkTakenOver(const std::wstring& path, uint32_t view)
{
    raw::Security security = securityOfKey(path, view);
    REQUIRE(security.read);
    CHECK(security.owner == L"S-1-5-32-544");
    REQUIRE(security.aces.size() == 2);
    const wchar_t* sids[] = {L"S-1-5-32-544", L"S-1-5-18"};
    for (int i = 0; i < 2; ++i) {
        CAPTURE(i);
        CHECK(security.aces[i].type == ACCESS_ALLOWED_ACE_TYPE);
        CHECK(security.aces[i].flags == 0);
        CHECK(security.aces[i].mask == keyAllAccess);
        CHECK(security.aces[i].sid == sids[i]);
    }
}

// The take-overs of this test program's keys, as a run has its own.
KeyTakeOvers takeOvers;

// The events the registry layer announces during a scope.
struct HearEvents {
    // Appended by the listener in the order the registry layer announces them.
    std::vector<KeySecurityEvent> events;
    HearEvents()
    {
        // The lambda captures this, so the object must stay in place while it listens; the
        // destructor removes the listener before the vector goes away.
        takeOvers.listener = [this](const KeySecurityEvent& event) { events.push_back(event); };
    }
    ~HearEvents() { takeOvers.listener = nullptr; }
};

}  // namespace

TEST_CASE("a key denying everything is opened after the take-over, in either view")
{
    struct Case {
        uint32_t view;
        uint32_t access;
        std::vector<uint32_t> requests;  // reading, ownership step, access-list step, final request
    } cases[] = {
        {scratch::view32, scanAccess32, {0x20200, 0x80200, 0x40200, scanAccess32 | 0xE0000}},
        {scratch::view64, scanAccess64, {0x20100, 0x80100, 0x40100, scanAccess64 | 0xE0000}},
    };
    for (const Case& c : cases) {
        CAPTURE(c.access);
        scratch::Key root(c.view);
        root.make(L"locked");
        root.set(L"locked", L"v", regSz, raw::sz(L"data"));
        root.lock(L"locked");
        // The key's list as locked, compared with the key's list after the object lets it go.
        const std::wstring before = raw::sddlOf(root / L"locked", c.view);
        REQUIRE_FALSE(before.empty());

        NativeRegistry plain;
        // Without a take-over the lock holds: the open is denied and no handle is left.
        CHECK(plain.open(nullptr, root / L"locked", c.access) == statusAccessDenied);
        CHECK(plain.handle() == nullptr);

        ObserveTakeOver observe;
        // The same open as above, through the take-over object bound to this program's take-overs.
        NativeRegistryEx key(&takeOvers);
        CHECK(key.open(nullptr, root / L"locked", c.access) == 0);
        // Exactly four requests, in order; the last is the case's own access combined with further
        // rights.
        CHECK(requests == c.requests);
        CHECK(key.access == c.access);
        CHECK(key.path == root / L"locked");
        uint32_t type = 0;
        std::vector<uint8_t> data;
        CHECK(key.queryValue(L"v", type, data) == 0);
        CHECK(data == raw::sz(L"data"));
        checkTakenOver(root / L"locked", c.view);
        // Both privileges are off again once the open returns.
        CHECK_FALSE(privilegeEnabled(L"SeTakeOwnershipPrivilege"));
        CHECK_FALSE(privilegeEnabled(L"SeRestorePrivilege"));
        // Only looked at: letting it go puts back exactly what it held.
        key.close();
        CHECK(raw::sddlOf(root / L"locked", c.view) == before);
    }
}

TEST_CASE("a key administrators may only read is opened for reading and taken over only when changed")
{
    scratch::Key root(scratch::view64);
    root.make(L"readonly");
    root.set(L"readonly", L"v", regSz, raw::sz(L"data"));
    root.set(L"readonly", L"w", regSz, raw::sz(L"more"));
    root.makeReadOnly(L"readonly");
    // One entry in the read-only list; the same count afterwards shows that looking changed
    // nothing.
    const raw::Security before = securityOfKey(root / L"readonly", scratch::view64);
    REQUIRE(before.aces.size() == 1);

    NativeRegistryEx key(&takeOvers);
    // The open succeeds with the full scan access recorded, though the key grants only reading;
    // the take-over is merely pending.
    CHECK(key.open(nullptr, root / L"readonly", scanAccess64) == 0);
    CHECK(key.access == scanAccess64);
    CHECK(key.takeOverPending());
    uint32_t type = 0;
    std::vector<uint8_t> data;
    CHECK(key.queryValue(L"v", type, data) == 0);
    CHECK(data == raw::sz(L"data"));
    // Looking changes nothing about the key's security.
    const raw::Security looked = securityOfKey(root / L"readonly", scratch::view64);
    CHECK(looked.owner == before.owner);
    CHECK(looked.aces.size() == 1);

    // The first change takes the key over, then goes through; the key gets
    // its own security back when the object lets it go.
    const std::wstring sddl = raw::sddlOf(root / L"readonly", scratch::view64);
    {
        HearEvents heard;
        // deleteValue needs more than the key grants, so this call first takes the key over and
        // then deletes.
        CHECK(key.deleteValue(L"v") == 0);
        CHECK_FALSE(key.takeOverPending());
        CHECK(key.access == scanAccess64);
        checkTakenOver(root / L"readonly", scratch::view64);
        CHECK(key.queryValue(L"v", type, data) < 0);
        CHECK(key.queryValue(L"w", type, data) == 0);
        // Assigning an empty object lets the old key go, which puts its security back and
        // announces Restored.
        key = NativeRegistryEx();
        REQUIRE(heard.events.size() == 2);
        CHECK(heard.events[0].kind == KeySecurityEvent::Kind::TakenOver);
        CHECK(heard.events[1].kind == KeySecurityEvent::Kind::Restored);
        CHECK(heard.events[1].result.ok());
        // Both events carry the same earlier descriptor: what was taken away is what is put back.
        CHECK(securityText(heard.events[0].before) == securityText(heard.events[1].before));
        // The name is the key's real one, as the system reports it.
        CHECK(_wcsicmp(heard.events[0].key.c_str(), (root / L"readonly").c_str()) == 0);
    }
    CHECK(raw::sddlOf(root / L"readonly", scratch::view64) == sddl);
}

TEST_CASE("a changed key that shut administration out gets what its parent passes down; others get their own back")
{
    // Inheritable entries for Administrators, SYSTEM and Users, plus one for Everyone that is not
    // inheritable; the inherited result in the first case holds only the three inheritable ones.
    const std::wstring parentList = L"O:BAD:(A;CI;KA;;;BA)(A;CI;KA;;;SY)(A;CI;KR;;;BU)(A;;KA;;;WD)";
    const std::wstring threatLock = L"O:BAD:P(A;;KR;;;SY)";
    const std::wstring component =
        L"O:BAD:P(A;CI;KA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)(A;CI;KR;;;BA)"
        L"(A;CI;KR;;;SY)(A;CI;KR;;;BU)";
    struct Case {
        const wchar_t* name;
        // A reference into the locals above, which outlive the case array.
        const std::wstring& list;
        bool change;
        std::wstring after;  // empty: the list as planted
        KeySecurityEvent::Kind kind;
    } cases[] = {
        {L"lock, changed", threatLock, true, L"O:BAD:AI(A;CIID;KA;;;BA)(A;CIID;KA;;;SY)(A;CIID;KR;;;BU)",
         KeySecurityEvent::Kind::Inherited},
        {L"lock, only read", threatLock, false, L"", KeySecurityEvent::Kind::Restored},
        {L"component, changed", component, true, L"", KeySecurityEvent::Kind::Restored},
    };
    for (const Case& c : cases) {
        CAPTURE(std::wstring(c.name));
        scratch::Key root(scratch::view64);
        // The scratch root serves as the parent whose inheritable entries a changed child may
        // receive.
        REQUIRE(raw::setSddl(root.path, parentList, scratch::view64) >= 0);
        root.set(L"k", L"v", regSz, raw::sz(L"data"));
        root.set(L"k", L"w", regSz, raw::sz(L"more"));
        REQUIRE(raw::setSddl(root / L"k", c.list, scratch::view64) >= 0);
        // The list as it reads back after planting, which is what the "as planted" cases expect.
        const std::wstring planted = raw::sddlOf(root / L"k", scratch::view64);
        HearEvents heard;
        {
            // The object's scope ends before the list is read, so the security has already been
            // put back by then.
            NativeRegistryEx key(&takeOvers);
            REQUIRE(key.open(nullptr, root / L"k", scanAccess64) == 0);
            // Both lock cases are taken over at the open; only the changed one gets the parent's
            // entries in place of its own list.
            if (c.change) CHECK(key.deleteValue(L"v") == 0);
        }
        CHECK(raw::sddlOf(root / L"k", scratch::view64) == (c.after.empty() ? planted : c.after));
        REQUIRE_FALSE(heard.events.empty());
        CHECK(heard.events.back().kind == c.kind);
        CHECK(heard.events.back().result.ok());
        // Administrators can read the key again after inheritance: w is still there and v,
        // deleted, is not.
        if (c.kind == KeySecurityEvent::Kind::Inherited) {
            // Administrators may read it again: the clean value is still there.
            uint32_t type = 0;
            raw::Bytes data;
            CHECK(root.read(L"k", L"w", type, data) >= 0);
            CHECK(root.read(L"k", L"v", type, data) < 0);
        }
    }
}

TEST_CASE("a deleted key needs nothing back")
{
    scratch::Key root(scratch::view64);
    root.make(L"locked");
    root.lock(L"locked");
    HearEvents heard;
    {
        NativeRegistryEx key(&takeOvers);
        REQUIRE(key.open(nullptr, root / L"locked", scanAccess64) == 0);
        // The key is gone, so there is nothing to put back: only the TakenOver event is heard.
        CHECK(key.deleteTree() == 0);
    }
    REQUIRE(heard.events.size() == 1);
    CHECK(heard.events[0].kind == KeySecurityEvent::Kind::TakenOver);
    CHECK_FALSE(root.has(L"locked"));
}

TEST_CASE("the take-over also serves create, and a step down from the object's own handle")
{
    scratch::Key root;
    root.make(L"locked");
    root.lock(L"locked");
    NativeRegistryEx key(&takeOvers);
    uint32_t disposition = 0;
    // The key exists, so create reports disposition 2 after taking it over.
    CHECK(key.create(nullptr, root / L"locked", &disposition, scanAccess64, 0) == 0);
    CHECK(disposition == 2);
    checkTakenOver(root / L"locked", scratch::view64);
    CHECK(key.securityTakenOver());

    root.make(L"parent\\child");
    root.lock(L"parent\\child");
    NativeRegistryEx stepper(&takeOvers);
    REQUIRE(stepper.open(nullptr, root / L"parent", scanAccess64) == 0);
    // Stepping down through the object's own handle takes the locked child over too; path records
    // the relative name.
    CHECK(stepper.open(stepper.handle(), L"child", scanAccess64) == 0);
    CHECK(stepper.path == L"child");
    checkTakenOver(root / L"parent\\child", scratch::view64);
}

TEST_CASE("a failed take-over returns the failing status, leaves no key and disables the privileges")
{
    // Premise: the probe sees the privilege switch at all.
    REQUIRE(switchOwnPrivilege(L"SeRestorePrivilege", true));
    // If the probe could not see the switch, the CHECK_FALSE lines at the end would pass whatever
    // the take-over did.
    REQUIRE(privilegeEnabled(L"SeRestorePrivilege"));
    // Switched off again so the case starts with the privilege disabled.
    switchOwnPrivilege(L"SeRestorePrivilege", false);

    scratch::Key root;
    NativeRegistry key;
    SecurityBytes original;
    // The key does not exist, so the take-over fails with the open's status and no descriptor is
    // saved.
    CHECK(takeOverAndOpen(key, nullptr, root / L"missing", scanAccess64, original) == statusObjectNameNotFound);
    CHECK(original.empty());
    CHECK(key.handle() == nullptr);
    // Access and path are recorded even on failure, as with a plain open.
    CHECK(key.access == scanAccess64);
    CHECK(key.path == root / L"missing");
    CHECK_FALSE(privilegeEnabled(L"SeTakeOwnershipPrivilege"));
    CHECK_FALSE(privilegeEnabled(L"SeRestorePrivilege"));
}

TEST_CASE("replaceKeyDacl leaves exactly Administrators and SYSTEM with full control")
{
    scratch::Key root;
    root.make(L"k");
    NativeRegistry key;
    // WRITE_DAC is the only right replaceKeyDacl needs on the handle.
    REQUIRE(key.open(nullptr, root / L"k", WRITE_DAC | scratch::view64) == 0);
    CHECK(replaceKeyDacl(key) == 0);
    raw::Security security = securityOfKey(root / L"k", scratch::view64);
    REQUIRE(security.aces.size() == 2);
    // Administrators before SYSTEM, the same order checkTakenOver expects.
    CHECK(security.aces[0].sid == L"S-1-5-32-544");
    CHECK(security.aces[1].sid == L"S-1-5-18");
}

TEST_CASE("a child given back while its parent is taken over inherits what the parent held before")
{
    struct Case {
        const wchar_t* name;
        const wchar_t* parent;  // the parent's own lock, as planted
        std::wstring after;     // the child's list afterwards; empty: its lock as planted
    } cases[] = {
        // The parent passes down full control for administrators (inherit-only
        // in its own list, so that it shuts them out itself).
        {L"parent passes something down", L"O:BAD:P(A;CIIO;KA;;;BA)(A;;KR;;;SY)", L"O:BAD:AI(A;CIID;KA;;;BA)"},
        // Nothing to pass down: the child's lock goes back rather than an
        // empty list nobody could open.
        {L"parent passes nothing down", L"O:BAD:P(A;;KR;;;SY)", L""},
    };
    for (const Case& c : cases) {
        CAPTURE(std::wstring(c.name));
        scratch::Key root(scratch::view64);
        root.set(L"p\\c", L"v", regSz, raw::sz(L"threat"));
        root.set(L"p\\c", L"w", regSz, raw::sz(L"clean"));
        REQUIRE(raw::setSddl(root / L"p\\c", L"O:BAD:P(A;;KR;;;SY)", scratch::view64) >= 0);
        REQUIRE(raw::setSddl(root / L"p", c.parent, scratch::view64) >= 0);
        const std::wstring planted = raw::sddlOf(root / L"p\\c", scratch::view64);
        {
            NativeRegistryEx parent(&takeOvers);
            REQUIRE(parent.open(nullptr, root / L"p", scanAccess64) == 0);
            // The parent's lock denies administrators, so opening it takes it over.
            REQUIRE(parent.securityTakenOver());
            NativeRegistryEx child(&takeOvers);
            // The child is opened relative to the taken-over parent's handle.
            REQUIRE(child.open(parent.handle(), L"c", scanAccess64) == 0);
            CHECK(child.deleteValue(L"v") == 0);
        }
        // In the first case the parent's inherit-only full control for Administrators reaches the
        // child as (A;CIID;KA;;;BA); in the second the parent had nothing inheritable, so the
        // child's lock comes back.
        CHECK(raw::sddlOf(root / L"p\\c", scratch::view64) == (c.after.empty() ? planted : c.after));
        // The parent itself gets back exactly its own lock, whatever happened to the child.
        CHECK(raw::sddlOf(root / L"p", scratch::view64) == std::wstring(c.parent));
    }
}

TEST_CASE("a key is given back even when telling of its take-over fails")
{
    scratch::Key root(scratch::view64);
    root.make(L"locked");
    REQUIRE(raw::setSddl(root / L"locked", L"O:BAD:P(A;;KR;;;SY)", scratch::view64) >= 0);
    const std::wstring planted = raw::sddlOf(root / L"locked", scratch::view64);
    struct Refused {};
    // Set directly, without HearEvents: the listener throws on the TakenOver announcement, so open
    // does not return normally.
    takeOvers.listener = [](const KeySecurityEvent& event) {
        if (event.kind == KeySecurityEvent::Kind::TakenOver) throw Refused();
    };
    bool thrown = false;
    try {
        // The object is destroyed while the exception unwinds, and that destruction must still put
        // the key's list back.
        NativeRegistryEx key(&takeOvers);
        (void)key.open(nullptr, root / L"locked", scanAccess64);
    } catch (const Refused&) {
        thrown = true;
    }
    takeOvers.listener = nullptr;
    CHECK(thrown);
    CHECK(raw::sddlOf(root / L"locked", scratch::view64) == planted);
}

TEST_CASE("a change whose right the key grants takes nothing over")
{
    scratch::Key root(scratch::view64);
    root.set(L"k", L"v", regSz, raw::sz(L"threat"));
    // Administrators may read and set values, but not delete or add subkeys.
    REQUIRE(raw::setSddl(root / L"k", L"O:SYD:P(A;;0x2001B;;;BA)(A;;KA;;;SY)", scratch::view64) >= 0);
    const std::wstring planted = raw::sddlOf(root / L"k", scratch::view64);
    HearEvents heard;
    {
        NativeRegistryEx key(&takeOvers);
        REQUIRE(key.open(nullptr, root / L"k", scanAccess64) == 0);
        // Pending because the scan access asks for more than the key's 0x2001B entry grants.
        CHECK(key.takeOverPending());
        CHECK(key.deleteValue(L"v") == 0);
        // The granted rights were enough for the deletion, so the key never had to be taken over.
        CHECK_FALSE(key.securityTakenOver());
    }
    // No events and an unchanged list: there was nothing to put back.
    CHECK(heard.events.empty());
    CHECK(raw::sddlOf(root / L"k", scratch::view64) == planted);
}

TEST_CASE("a tree deletion that stops half way counts as a change of the key that stays")
{
    scratch::Key root(scratch::view64);
    // The root passes full control for Administrators and SYSTEM down; its Everyone entry is not
    // inheritable, so t inherits just the two entries checked at the end.
    REQUIRE(raw::setSddl(root.path, L"O:BAD:(A;CI;KA;;;BA)(A;CI;KA;;;SY)(A;;KA;;;WD)", scratch::view64) >= 0);
    root.set(L"t\\a", L"x", regSz, raw::sz(L"1"));
    root.set(L"t\\b", L"x", regSz, raw::sz(L"2"));
    // A subkey the plain deletion cannot open, and whose take-over is
    // refused.
    REQUIRE(raw::setSddl(root / L"t\\b", L"O:BAD:P(A;;KR;;;SY)", scratch::view64) >= 0);
    // t's own lock denies administrators, so the open below takes t over.
    REQUIRE(raw::setSddl(root / L"t", L"O:BAD:P(A;;KR;;;SY)", scratch::view64) >= 0);
    // Take-overs of keys named "b" are refused for the life of this object.
    scratch::RefuseTakeOvers refuse(takeOvers, {L"b"});
    {
        NativeRegistryEx key(&takeOvers);
        REQUIRE(key.open(nullptr, root / L"t", scanAccess64) == 0);
        // Deletion removes a, then can neither open b nor take it over, and fails.
        CHECK(key.deleteTree().failed());
    }
    CHECK_FALSE(root.has(L"t\\a"));
    // Changed, so the threat's lock gave way to what the parent passes down.
    CHECK(raw::sddlOf(root / L"t", scratch::view64) == L"O:BAD:AI(A;CIID;KA;;;BA)(A;CIID;KA;;;SY)");
}

TEST_CASE("a tree deletion takes each locked subkey over the same way, kept first, and deletes the tree whole")
{
    scratch::Key root(scratch::view64);
    root.set(L"t\\a", L"x", regSz, raw::sz(L"1"));
    root.set(L"t\\b\\deep", L"y", regSz, raw::sz(L"2"));
    const std::wstring lock = L"O:BAD:P(A;;KR;;;SY)";
    // A locked subkey with a locked subkey of its own.
    REQUIRE(raw::setSddl(root / L"t\\b\\deep", lock, scratch::view64) >= 0);
    REQUIRE(raw::setSddl(root / L"t\\b", lock, scratch::view64) >= 0);

    std::vector<std::pair<std::wstring, std::wstring>> kept;  // key and its SDDL, as the keeper heard them
    // std::exchange installs a keeper that records each key and returns true to let its take-over
    // go ahead, and saves the previous keeper for restoring after the scope.
    const KeySecurityKeeper before = std::exchange(takeOvers.keeper, [&](const std::wstring& key, const SecurityBytes& found) {
        // Kept before anything of the key changed: it still holds its own.
        CHECK(raw::sddlOf(key, scratch::view64) == ownerText(found) + accessListText(found));
        kept.emplace_back(key, ownerText(found) + accessListText(found));
        return true;
    });
    HearEvents heard;
    {
        NativeRegistryEx key(&takeOvers);
        REQUIRE(key.open(nullptr, root / L"t", scanAccess64) == 0);
        // t opens without a take-over; b and deep are taken over on the way, and the whole tree
        // goes.
        CHECK(key.deleteTree() == 0);
    }
    takeOvers.keeper = before;
    CHECK_FALSE(root.has(L"t"));

    // Each locked key was taken over once, kept before the change; nothing
    // deleted needs anything back.
    REQUIRE(kept.size() == 2);
    std::vector<std::wstring> names;
    // Only the last name component, upper-cased, because the keeper hears the name as the system
    // reports it, whose case may differ.
    for (const auto& entry : kept) names.push_back(upcase(entry.first.substr(entry.first.rfind(L'\\') + 1)));
    // b is kept before its own subkey deep: a parent is taken over before its child.
    CHECK(names == std::vector<std::wstring>{L"B", L"DEEP"});
    CHECK(kept[0].second == lock);
    CHECK(kept[1].second == lock);
    // Two TakenOver events and no Restored: every key taken over was deleted.
    REQUIRE(heard.events.size() == 2);
    for (const KeySecurityEvent& event : heard.events) CHECK(event.kind == KeySecurityEvent::Kind::TakenOver);
}

TEST_CASE("a tree deletion that cannot take a subkey over gives every subkey it took over its own back")
{
    scratch::Key root(scratch::view64);
    root.set(L"t\\a\\x", L"v", regSz, raw::sz(L"1"));
    root.set(L"t\\a\\y", L"v", regSz, raw::sz(L"2"));
    // t grants Administrators full control, so it needs no take-over, and its entries are
    // inheritable for a below it.
    REQUIRE(raw::setSddl(root / L"t", L"O:BAD:P(A;CI;KA;;;BA)(A;CI;KA;;;SY)", scratch::view64) >= 0);
    const std::wstring lock = L"O:BAD:P(A;;KR;;;SY)";
    // The deletion takes `a` over, deletes `x` and stops at `y`, whose
    // take-over is refused.
    REQUIRE(raw::setSddl(root / L"t\\a\\y", lock, scratch::view64) >= 0);
    REQUIRE(raw::setSddl(root / L"t\\a", lock, scratch::view64) >= 0);
    // Refuses take-overs of keys named "y", which stops the deletion there.
    scratch::RefuseTakeOvers refuse(takeOvers, {L"y"});
    {
        NativeRegistryEx key(&takeOvers);
        REQUIRE(key.open(nullptr, root / L"t", scanAccess64) == 0);
        // a is taken over, x deleted, then y refused, so the deletion fails.
        CHECK(key.deleteTree().failed());
    }
    CHECK_FALSE(root.has(L"t\\a\\x"));
    CHECK(root.has(L"t\\a\\y"));
    // Changed, so the threat's lock on `a` gave way to what its parent passes
    // down; `y`, never taken over, is as it was.
    CHECK(raw::sddlOf(root / L"t\\a", scratch::view64) == L"O:BAD:AI(A;CIID;KA;;;BA)(A;CIID;KA;;;SY)");
    CHECK(raw::sddlOf(root / L"t\\a\\y", scratch::view64) == lock);
}

TEST_CASE("a step down from the object's own key into a key it may only read waits for the first change")
{
    scratch::Key root(scratch::view64);
    root.set(L"parent\\child", L"v", regSz, raw::sz(L"threat"));
    // The child grants administrators reading only.
    root.makeReadOnly(L"parent\\child");
    const std::wstring planted = raw::sddlOf(root / L"parent\\child", scratch::view64);
    HearEvents heard;
    {
        NativeRegistryEx key(&takeOvers);
        REQUIRE(key.open(nullptr, root / L"parent", scanAccess64) == 0);
        // Steps down through the object's own handle into the read-only child.
        REQUIRE(key.open(key.handle(), L"child", scanAccess64) == 0);
        CHECK(key.takeOverPending());
        CHECK(heard.events.empty());  // only looked at so far
        CHECK(key.deleteValue(L"v") == 0);  // the kept parent serves the take-over
        CHECK(key.securityTakenOver());
    }
    // After the change the child gets its planted list back, not an inherited one.
    CHECK(raw::sddlOf(root / L"parent\\child", scratch::view64) == planted);
    uint32_t type = 0;
    raw::Bytes data;
    // The deletion made through the taken-over child stays.
    CHECK(root.read(L"parent\\child", L"v", type, data) < 0);
}

TEST_CASE("a privilege scope inside another leaves the outer one's privilege enabled")
{
    // The privilege must start disabled, or the last check proves nothing.
    REQUIRE_FALSE(privilegeEnabled(L"SeRestorePrivilege"));
    {
        PrivilegeScope outer(L"SeRestorePrivilege");
        CHECK(privilegeEnabled(L"SeRestorePrivilege"));
        {
            // The inner scope enables the restore privilege again, plus the backup privilege.
            PrivilegeScope inner(L"SeRestorePrivilege", L"SeBackupPrivilege");
            CHECK(privilegeEnabled(L"SeBackupPrivilege"));
        }
        // Leaving the inner scope disables only what it added: the backup privilege goes, while
        // the restore privilege the outer scope holds stays.
        CHECK(privilegeEnabled(L"SeRestorePrivilege"));
        CHECK_FALSE(privilegeEnabled(L"SeBackupPrivilege"));
    }
    // The outer scope's exit disables it in turn.
    CHECK_FALSE(privilegeEnabled(L"SeRestorePrivilege"));
}
