#include "platform/system/Restart.h"

#include "base/DynamicFunctions.h"
#include "base/TestSeams.h"
#include "platform/fs/RunFile.h"
#include "platform/security/Privileges.h"

bool restartSystem()
{
    if (!switchOwnPrivilege(L"SeShutdownPrivilege", true)) return false;
#ifdef DREVANIX_TEST_SEAMS
    // DREVANIX_SEAM_RESTART_MARK=<file>: every restart request adds a line to
    // the file, so that a test can tell whether one was made (Wine restarts
    // nothing either way).
    const std::wstring mark = seams::value(L"RESTART_MARK");
    if (!mark.empty()) (void)appendToFile(mark, "restart\r\n");
#endif
    if (dyn::InitiateSystemShutdownExW(nullptr, nullptr, 0, FALSE, TRUE,
                                       SHTDN_REASON_FLAG_PLANNED | SHTDN_REASON_MAJOR_OPERATINGSYSTEM |
                                           SHTDN_REASON_MINOR_SECURITYFIX))
        return true;
    return GetLastError() == ERROR_SHUTDOWN_IN_PROGRESS;
}
