#pragma once
// The security identifiers the cleaner reasons about: the machine's
// administration (Administrators, LocalSystem) and the user a process runs
// as.
#include "base/HandleKinds.h"

#include <windows.h>

#include <cstdint>
#include <vector>

// BUILTIN\Administrators (S-1-5-32-544) and LocalSystem (S-1-5-18); empty
// when the system cannot allocate them.
UniqueSid administratorsSid();
UniqueSid localSystemSid();

// The TOKEN_USER of `process`'s token (a handle with query rights, or
// GetCurrentProcess()); its User.Sid points into the returned bytes. Empty
// when the token or its user cannot be read.
std::vector<uint8_t> tokenUserOf(HANDLE process);
