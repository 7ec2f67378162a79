#pragma once
// Restarting the machine (the privilege switch lives in
// platform/security/Privileges.h).
#include <windows.h>

// Enables the shutdown privilege in the own token and starts an immediate
// restart of the local machine with a planned security-fix reason
// (0x80020012). True when it started (or one is already under way); false,
// with nothing started, when the token cannot be opened, the privilege is
// not held or the system refuses. The privilege stays enabled.
bool restartSystem();
