#pragma once
// Opening the Explorer Run policy keys to Everyone before they are read,
// with the record of an unexpected failure.
#include <windows.h>

#include <string>

// grantKeyAccessToEveryone on root\subpath; a failure other than a missing
// key, a denied or an invalid request is recorded as
// "INFO: SPTE201 - 0x<code as 8 hex digits>". True when the access list was
// set. A refused log write throws LoggerException.
bool grantPolicyKeyToEveryone(HKEY root, const std::wstring& subpath);
