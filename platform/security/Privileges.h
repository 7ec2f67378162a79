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
