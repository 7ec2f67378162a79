#include "app/Restart.h"

#include "base/DynamicFunctions.h"
#include "app/HandleOwners.h"
#include "base/TestSeams.h"

namespace {

// A token of the own process that can switch privileges; invalid when it
// cannot be opened.
KernelHandle openOwnToken()
{
    KernelHandle token;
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
    if (AdjustTokenPrivileges(token, FALSE, &wanted, sizeof previous, &previous, &previousLength)) {
        // The previous state lists only privileges that changed: an empty list
        // means the privilege was already in the requested state.
        if (previous.PrivilegeCount > 0)
            enable = (previous.Privileges[0].Attributes & SE_PRIVILEGE_ENABLED) != 0;
    } else {
        if (!AdjustTokenPrivileges(token, FALSE, &wanted, 0, nullptr, nullptr)) return false;
        enable = !enable;
    }
    return GetLastError() != ERROR_NOT_ALL_ASSIGNED;
}

bool switchOwnPrivilege(const wchar_t* name, bool enable)
{
    KernelHandle token = openOwnToken();
    if (!token.valid()) return false;
    bool state = enable;
    return setPrivilege(token.get(), name, state);
}

bool restartSystem()
{
    {
        KernelHandle token = openOwnToken();
        if (!token.valid()) return false;
        bool enable = true;
        if (!setPrivilege(token.get(), L"SeShutdownPrivilege", enable)) return false;
    }
#ifdef DREVANIX_TEST_SEAMS
    // DREVANIX_SEAM_RESTART_MARK=<file>: every restart request adds a line to
    // the file, so that a test can tell whether one was made (Wine restarts
    // nothing either way).
    const std::wstring mark = seams::value(L"RESTART_MARK");
    if (!mark.empty()) {
        HANDLE file = dyn::CreateFileW(mark.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            WriteFile(file, "restart\r\n", 9, &written, nullptr);
            dyn::CloseHandle(file);
        }
    }
#endif
    if (dyn::InitiateSystemShutdownExW(nullptr, nullptr, 0, FALSE, TRUE,
                                       SHTDN_REASON_FLAG_PLANNED | SHTDN_REASON_MAJOR_OPERATINGSYSTEM |
                                           SHTDN_REASON_MINOR_SECURITYFIX))
        return true;
    return GetLastError() == ERROR_SHUTDOWN_IN_PROGRESS;
}
