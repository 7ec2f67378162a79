#pragma once
// Switching one privilege in a token, and restarting the machine.
#include <windows.h>

// Enables (enable true) or disables one named privilege in a token opened
// with adjust-privileges and query access. On success `enable` holds the
// state the privilege had before. True when the privilege is now in the
// requested state; false when the name is unknown, the adjustment failed or
// the token does not hold the privilege.
bool setPrivilege(HANDLE token, const wchar_t* name, bool& enable);

// Opens the own token, switches one privilege and closes the token again.
// A token that cannot be opened skips the step. Returns setPrivilege's answer.
bool switchOwnPrivilege(const wchar_t* name, bool enable);

// Starts an immediate restart of the local machine with a planned
// security-fix reason. True when it started (or one is already under way).
bool restartSystem();
