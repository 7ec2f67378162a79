#include "app/Restart.h"

#include "app/DynamicFunctions.h"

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
    if (AdjustTokenPrivileges(token, FALSE, &wanted, sizeof previous, &previous, &previousLength)) {
        enable = previous.PrivilegeCount > 0 && (previous.Privileges[0].Attributes & SE_PRIVILEGE_ENABLED) != 0;
        // An already-enabled privilege is not listed in the previous state.
        if (previous.PrivilegeCount == 0) enable = wanted.Privileges[0].Attributes != 0;
    } else {
        if (!AdjustTokenPrivileges(token, FALSE, &wanted, 0, nullptr, nullptr)) return false;
        enable = !enable;
    }
    return GetLastError() != ERROR_NOT_ALL_ASSIGNED;
}

bool switchOwnPrivilege(const wchar_t* name, bool enable)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
    bool state = enable;
    bool ok = setPrivilege(token, name, state);
    dyn::CloseHandle(token);
    return ok;
}

bool restartSystem()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
    bool enable = true;
    bool ok = setPrivilege(token, L"SeShutdownPrivilege", enable);
    dyn::CloseHandle(token);
    if (!ok) return false;
    if (dyn::InitiateSystemShutdownExW(nullptr, nullptr, 0, FALSE, TRUE, 0x80020012)) return true;
    return GetLastError() == ERROR_SHUTDOWN_IN_PROGRESS;
}
