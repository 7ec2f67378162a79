#pragma once
// Switching one privilege in a token.
#include <windows.h>

// Enables (enable true) or disables one named privilege in a token opened
// with adjust-privileges and query access. On success `enable` holds the
// state the privilege had before. True when the privilege is now in the
// requested state; false when the name is unknown, the adjustment failed or
// the token does not hold the privilege.
bool setPrivilege(HANDLE token, const wchar_t* name, bool& enable);

// Opens the own token, switches one privilege and closes the token again.
// False when the token cannot be opened; otherwise setPrivilege's answer.
bool switchOwnPrivilege(const wchar_t* name, bool enable);

// Enables the named privileges of the own token for the life of the object
// (in order), and gives each the state it had before when the object goes
// (in reverse order), also when an exception leaves the scope: a scope
// inside another one leaves the outer one's privileges enabled. At most
// three names; a privilege the token lacks is left alone.
class PrivilegeScope {
public:
    explicit PrivilegeScope(const wchar_t* first, const wchar_t* second = nullptr, const wchar_t* third = nullptr);
    ~PrivilegeScope();
    PrivilegeScope(const PrivilegeScope&) = delete;
    PrivilegeScope& operator=(const PrivilegeScope&) = delete;

private:
    const wchar_t* names_[3];
    bool switched_[3] = {false, false, false};  // enabled here, off before
};
