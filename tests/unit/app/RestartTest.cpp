// Switching privileges in a token.
#include "base/HandleKinds.h"
#include "platform/system/Restart.h"
#include "platform/security/Privileges.h"

#include <doctest/doctest.h>

namespace {

// Opens this process's token with the rights to adjust and query privileges; REQUIRE ends the test
// if that fails, and the handle is held by UniqueKernelHandle.
UniqueKernelHandle ownToken()
{
    UniqueKernelHandle token;
    REQUIRE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token.receive()));
    return token;
}

// PrivilegeCheck on a one-entry set reports whether that privilege is currently enabled in the
// token.
bool isEnabled(HANDLE token, const wchar_t* name)
{
    LUID luid;
    REQUIRE(LookupPrivilegeValueW(nullptr, name, &luid));
    PRIVILEGE_SET set = {};
    set.PrivilegeCount = 1;
    set.Privilege[0].Luid = luid;
    BOOL result = FALSE;
    REQUIRE(PrivilegeCheck(token, &set, &result));
    return result != FALSE;
}

}  // namespace

TEST_CASE("setPrivilege switches a held privilege and reports the state before")
{
    UniqueKernelHandle token = ownToken();
    const wchar_t* name = L"SeShutdownPrivilege";
    // state is both input and output: it carries the wanted setting in and the setting before the
    // call out.
    bool state = false;
    REQUIRE(setPrivilege(token.get(), name, state));  // disable first, whatever it was
    CHECK(!isEnabled(token.get(), name));

    state = true;
    CHECK(setPrivilege(token.get(), name, state));
    CHECK(state == false);  // it was disabled
    CHECK(isEnabled(token.get(), name));

    state = true;
    CHECK(setPrivilege(token.get(), name, state));
    CHECK(state == true);  // already enabled: unchanged
    CHECK(isEnabled(token.get(), name));

    state = false;
    CHECK(setPrivilege(token.get(), name, state));
    CHECK(state == true);  // it was enabled
    CHECK(!isEnabled(token.get(), name));

    // switchOwnPrivilege acts on the process's own token, and the handle opened above sees the
    // change; the last call disables it again.
    CHECK(switchOwnPrivilege(name, true));
    CHECK(isEnabled(token.get(), name));
    CHECK(switchOwnPrivilege(name, false));
}

TEST_CASE("setPrivilege refuses unknown names and privileges the token does not hold")
{
    UniqueKernelHandle token = ownToken();
    bool state = true;
    CHECK(!setPrivilege(token.get(), L"SeNoSuchPrivilege", state));

    // An administrator's token does not hold the right to create tokens.
    state = true;
    // Because the token does not hold it, the call fails and the privilege stays disabled.
    CHECK(!setPrivilege(token.get(), L"SeCreateTokenPrivilege", state));
    CHECK(!isEnabled(token.get(), L"SeCreateTokenPrivilege"));
}
