// Stopping the script host processes (COM surrogate and registration host)
// that would write the removed registry data back while the cleaning runs.
#include "cleaner/scans/DrevanixCleaner.h"

#include "base/CaseFolding.h"
#include "platform/security/Privileges.h"
#include "log/Globals.h"
#include "log/Records.h"
#include "platform/process/HostProcess.h"
#include "report/RunReport.h"

#include <windows.h>

namespace {

// How long one terminated process may take to disappear before the cleaning
// goes on without it.
constexpr uint32_t kExitWaitMilliseconds = 3000;

bool isHostImage(const std::wstring& exeName)
{
    return userLocaleEqualIgnoringCase(exeName.c_str(), L"dllhost.exe") ||
           userLocaleEqualIgnoringCase(exeName.c_str(), L"regsvr32.exe");
}

void stopOne(ChangePath& changes, const ProcessEntry& entry)
{
    startInfo(fileLogger) << L"process: " << entry.exeName << L", pid " << std::to_wstring(entry.pid) << L", parent "
                          << std::to_wstring(entry.parentPid) << L"\r\n";

    switchOwnPrivilege(L"SeDebugPrivilege", true);
    HostProcess process;
    if (!process.open(entry.pid)) {
        startError(fileLogger) << L"Failed to open process!" << L"\r\n";
        report::runReport().noteProcess(entry.exeName, entry.pid, entry.parentPid, false);
    } else if (!process.runsAsLocalSystem()) {
        // A process that could not be kept in the undo journal is left running.
        const std::wstring image = process.imageFileName();
        if (!changes.keepProcess(image.empty() ? entry.exeName : image, entry.pid, process.commandLine()) ||
            !process.terminate(1)) {
            startError(fileLogger) << L"Failed to terminate process pid = " << std::to_wstring(entry.pid) << L"\r\n";
            report::runReport().noteProcess(entry.exeName, entry.pid, entry.parentPid, false);
        } else {
            startInfo(fileLogger) << L"Terminated process pid = " << std::to_wstring(entry.pid) << L"\r\n";
            report::runReport().noteProcess(entry.exeName, entry.pid, entry.parentPid, true);
            // Termination completes asynchronously; give the process a
            // bounded moment to go so that it cannot write back what the
            // scans are about to remove.
            if (process.canWait() && !process.waitForExit(kExitWaitMilliseconds))
                startWarning(fileLogger) << L"Process pid = " << std::to_wstring(entry.pid) << L" has not ended yet"
                                         << L"\r\n";
        }
    }
    process.close();
    switchOwnPrivilege(L"SeDebugPrivilege", false);
}

}  // namespace

void DrevanixCleaner::stopHostProcesses()
{
    ProcessSnapshot snapshot;
    ProcessEntry entry;
    // The first entry is the system's idle process; it is never examined.
    if (!snapshot.first(entry)) return;
    while (snapshot.next(entry)) {
        if (isHostImage(entry.exeName)) stopOne(changes, entry);
    }
}
