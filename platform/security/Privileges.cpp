/*
 * Switches privileges of this process's token one at a time through setPrivilege, which reports
 * the state each privilege had before. PrivilegeScope enables up to three privileges when it is
 * built and disables again, in reverse order, only those it found off.
 */
#include "platform/security/Privileges.h"

#include "base/HandleKinds.h"

namespace {

// A token of the own process that can switch privileges; invalid when it
// cannot be opened.
UniqueKernelHandle openOwnToken()
{
    UniqueKernelHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token.receive())) token.reset();
    return token;
}

}  // namespace

bool setPrivilege(HANDLE token, const wchar_t* name, bool& enable)
{
    LUID luid;
    if (!LookupPrivilegeValueW(nullptr, name, &luid)) return false;
    TOKEN_PRIVILEGES wanted;
    wanted.PrivilegeCount = 1;
    wanted.Privileges[0].Luid = luid;
    wanted.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
    TOKEN_PRIVILEGES previous = {};
    DWORD previousLength = 0;
    // The previous-state buffer holds one entry, which is enough because exactly one privilege is
    // adjusted.
    if (AdjustTokenPrivileges(token, FALSE, &wanted, sizeof previous, &previous, &previousLength)) {
        // The previous state lists only privileges that changed: an empty list
        // means the privilege was already in the requested state.
        if (previous.PrivilegeCount > 0)
            enable = (previous.Privileges[0].Attributes & SE_PRIVILEGE_ENABLED) != 0;
    } else {
        // Retried without asking for the previous state; the state before is then taken to be the
        // opposite of the request.
        if (!AdjustTokenPrivileges(token, FALSE, &wanted, 0, nullptr, nullptr)) return false;
        enable = !enable;
    }
    // AdjustTokenPrivileges succeeds even when the token lacks the privilege and reports
    // ERROR_NOT_ALL_ASSIGNED through the last error, so that error is checked after a success.
    return GetLastError() != ERROR_NOT_ALL_ASSIGNED;
}

bool switchOwnPrivilege(const wchar_t* name, bool enable)
{
    UniqueKernelHandle token = openOwnToken();
    if (!token.valid()) return false;
    bool state = enable;
    return setPrivilege(token.get(), name, state);
}

PrivilegeScope::PrivilegeScope(const wchar_t* first, const wchar_t* second, const wchar_t* third)
    : names_{first, second, third}
{
    UniqueKernelHandle token = openOwnToken();
    if (!token.valid()) return;
    for (int i = 0; i < 3; ++i) {
        if (names_[i] == nullptr) continue;
        bool state = true;
        // setPrivilege turns state into the previous state, so true means the privilege was
        // already on; it is then left on when the scope ends.
        if (setPrivilege(token.get(), names_[i], state)) switched_[i] = !state;
    }
}

PrivilegeScope::~PrivilegeScope()
{
    UniqueKernelHandle token = openOwnToken();
    if (!token.valid()) return;
    for (int i = 2; i >= 0; --i) {
        if (!switched_[i]) continue;
        bool state = false;
        setPrivilege(token.get(), names_[i], state);
    }
}
