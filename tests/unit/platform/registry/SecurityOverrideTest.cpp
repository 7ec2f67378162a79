// The take-over of locked keys and the Everyone grant, on scratch keys.
#include "support/RegistryScratch.h"

#include "platform/security/Privileges.h"
#include "cleaner/PolicyKeyGrant.h"
#include "log/Globals.h"
#include "platform/registry/NativeRegistry.h"
#include "platform/registry/SecurityOverride.h"

#include <cstdio>
#include <vector>

namespace {

std::vector<uint32_t> requests;
void recordRequest(uint32_t access) { requests.push_back(access); }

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
    GetTokenInformation(token, TokenPrivileges, nullptr, 0, &size);
    std::vector<uint8_t> buffer(size ? size : 1);
    bool enabled = false;
    if (GetTokenInformation(token, TokenPrivileges, buffer.data(), size, &size)) {
        auto* privileges = reinterpret_cast<TOKEN_PRIVILEGES*>(buffer.data());
        for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
            const LUID& id = privileges->Privileges[i].Luid;
            if (id.LowPart == luid.LowPart && id.HighPart == luid.HighPart)
                enabled = (privileges->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED) != 0;
        }
    }
    CloseHandle(token);
    return enabled;
}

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

// Captures what the log file receives during a scope.
struct LogCapture {
    wchar_t path[MAX_PATH];
    LogCapture()
    {
        wchar_t directory[MAX_PATH];
        GetTempPathW(MAX_PATH, directory);
        GetTempFileNameW(directory, L"reg", 0, path);
        REQUIRE(fileLogger.open(path));
    }
    ~LogCapture()
    {
        fileLogger.close();
        DeleteFileW(path);
    }
    std::wstring text()
    {
        fileLogger.close();
        std::wstring content;
        FILE* f = _wfopen(path, L"rb");
        if (!f) return content;
        wchar_t c;
        while (std::fread(&c, sizeof c, 1, f) == 1) content += c;
        std::fclose(f);
        return content.size() > 0 && content[0] == 0xFEFF ? content.substr(1) : content;
    }
};

struct SeamScope {
    std::wstring name;
    SeamScope(const wchar_t* seam, const wchar_t* value) : name(std::wstring(L"DREVANIX_SEAM_") + seam)
    {
        SetEnvironmentVariableW(name.c_str(), value);
    }
    ~SeamScope() { SetEnvironmentVariableW(name.c_str(), nullptr); }
};

}  // namespace

TEST_CASE("a key denying everything is opened after the take-over, in either view")
{
    struct Case {
        uint32_t view;
        uint32_t access;
        std::vector<uint32_t> requests;  // ownership step, access-list step, final request
    } cases[] = {
        {scratch::view32, scanAccess32, {0x80000, 0x40000, scanAccess32}},
        {scratch::view64, scanAccess64, {0x80100, 0x40100, scanAccess64}},
    };
    for (const Case& c : cases) {
        CAPTURE(c.access);
        scratch::Key root(c.view);
        root.make(L"locked");
        root.set(L"locked", L"v", regSz, raw::sz(L"data"));
        root.lock(L"locked");

        NativeRegistry plain;
        CHECK(plain.open(nullptr, root / L"locked", c.access) == statusAccessDenied);
        CHECK(plain.handle() == nullptr);

        ObserveTakeOver observe;
        NativeRegistryEx key;
        CHECK(key.open(nullptr, root / L"locked", c.access) == 0);
        CHECK(requests == c.requests);
        CHECK(key.access == c.access);
        CHECK(key.path == root / L"locked");
        uint32_t type = 0;
        std::vector<uint8_t> data;
        CHECK(key.queryValue(L"v", type, data) == 0);
        CHECK(data == raw::sz(L"data"));
        checkTakenOver(root / L"locked", c.view);
        CHECK_FALSE(privilegeEnabled(L"SeTakeOwnershipPrivilege"));
        CHECK_FALSE(privilegeEnabled(L"SeRestorePrivilege"));
    }
}

TEST_CASE("a key administrators may only read is opened for reading and taken over only when changed")
{
    scratch::Key root(scratch::view64);
    root.make(L"readonly");
    root.set(L"readonly", L"v", regSz, raw::sz(L"data"));
    root.set(L"readonly", L"w", regSz, raw::sz(L"more"));
    root.makeReadOnly(L"readonly");
    const raw::Security before = securityOfKey(root / L"readonly", scratch::view64);
    REQUIRE(before.aces.size() == 1);

    NativeRegistryEx key;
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

    // The first change takes the key over, then goes through.
    CHECK(key.deleteValue(L"v") == 0);
    CHECK_FALSE(key.takeOverPending());
    CHECK(key.access == scanAccess64);
    checkTakenOver(root / L"readonly", scratch::view64);
    CHECK(key.queryValue(L"v", type, data) < 0);
    CHECK(key.queryValue(L"w", type, data) == 0);
}

TEST_CASE("the take-over also serves create, and a step down from the object's own handle")
{
    scratch::Key root;
    root.make(L"locked");
    root.lock(L"locked");
    NativeRegistryEx key;
    uint32_t disposition = 0;
    CHECK(key.create(nullptr, root / L"locked", &disposition, scanAccess64, 0) == 0);
    CHECK(disposition == 2);
    checkTakenOver(root / L"locked", scratch::view64);

    root.make(L"parent\\child");
    root.lock(L"parent\\child");
    NativeRegistryEx stepper;
    REQUIRE(stepper.open(nullptr, root / L"parent", scanAccess64) == 0);
    CHECK(stepper.open(stepper.handle(), L"child", scanAccess64) == 0);
    CHECK(stepper.path == L"child");
    checkTakenOver(root / L"parent\\child", scratch::view64);
}

TEST_CASE("a failed take-over returns the failing status, leaves no key and disables the privileges")
{
    // Premise: the probe sees the privilege switch at all.
    REQUIRE(switchOwnPrivilege(L"SeRestorePrivilege", true));
    REQUIRE(privilegeEnabled(L"SeRestorePrivilege"));
    switchOwnPrivilege(L"SeRestorePrivilege", false);

    scratch::Key root;
    NativeRegistry key;
    CHECK(takeOverAndOpen(key, nullptr, root / L"missing", scanAccess64) == statusObjectNameNotFound);
    CHECK(key.handle() == nullptr);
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
    REQUIRE(key.open(nullptr, root / L"k", WRITE_DAC | scratch::view64) == 0);
    CHECK(replaceKeyDacl(key) == 0);
    raw::Security security = securityOfKey(root / L"k", scratch::view64);
    REQUIRE(security.aces.size() == 2);
    CHECK(security.aces[0].sid == L"S-1-5-32-544");
    CHECK(security.aces[1].sid == L"S-1-5-18");
}

TEST_CASE("grantKeyAccessToEveryone")
{
    scratch::Key root;  // 64-bit view, as the grant opens keys
    root.make(L"policy");
    const std::wstring subpath = root.subpath + L"\\policy";

    SUBCASE("an existing key: Everyone gets full, inherited access")
    {
        LogCapture log;
        CHECK(grantPolicyKeyToEveryone(HKEY_LOCAL_MACHINE, subpath));
        raw::Security security = securityOfKey(root / L"policy", scratch::view64);
        REQUIRE(security.aces.size() == 1);
        CHECK(security.aces[0].sid == L"S-1-1-0");
        CHECK(security.aces[0].type == ACCESS_ALLOWED_ACE_TYPE);
        CHECK(security.aces[0].flags == (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE));
        CHECK(log.text().empty());
    }
    SUBCASE("a missing key: false, no record")
    {
        LogCapture log;
        CHECK_FALSE(grantPolicyKeyToEveryone(HKEY_LOCAL_MACHINE, root.subpath + L"\\absent"));
        CHECK(log.text().empty());
    }
    SUBCASE("failures: access denied and invalid name are silent, others are recorded")
    {
        struct Case {
            const wchar_t* code;
            const wchar_t* record;
        } cases[] = {{L"5", L""}, {L"123", L""}, {L"0x57", L"INFO: SPTE201 - 0x00000057\r\n"},
                     {L"0xC0000022", L"INFO: SPTE201 - 0xC0000022\r\n"}};
        for (const Case& c : cases) {
            CAPTURE(std::wstring(c.code));
            LogCapture log;
            SeamScope seam(L"REG_SET_KEY_SECURITY_ERROR", c.code);
            CHECK_FALSE(grantPolicyKeyToEveryone(HKEY_LOCAL_MACHINE, subpath));
            std::wstring text = log.text();
            if (*c.record == 0) {
                CHECK(text.empty());
            } else {
                REQUIRE(text.size() > 28);
                CHECK(text.substr(0, 1) == L"[");
                CHECK(text.substr(24, 4) == L"] - ");
                CHECK(text.substr(28) == c.record);
            }
        }
    }
}
