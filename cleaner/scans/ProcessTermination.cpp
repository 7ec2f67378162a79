// Stopping the script host processes (COM surrogate and registration host)
// that would write the removed registry data back while the cleaning runs.
#include "cleaner/scans/ProcessTermination.h"

#include "base/CaseFolding.h"
#include "platform/security/Privileges.h"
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

void stopOne(ScanContext& context, const ProcessEntry& entry)
{
    scanlog::Records& records = context.records;
    records.info(L"process: " + entry.exeName + L", pid " + std::to_wstring(entry.pid) + L", parent " +
                 std::to_wstring(entry.parentPid));

    switchOwnPrivilege(L"SeDebugPrivilege", true);
    HostProcess process;
    const std::wstring pid = std::to_wstring(entry.pid);
    // The process is opened by id some time after the snapshot named it: it
    // is stopped only while it is still the process the snapshot found.
    const ProcessIdentity identity =
        process.open(entry.pid) ? process.identityAgainst(entry) : ProcessIdentity::Unknown;
    if (!process.isOpen()) {
        context.findings.stoppedProcess(entry.exeName, entry.pid, entry.parentPid, false, L"Failed to open process!");
    } else if (identity == ProcessIdentity::Other) {
        context.findings.processGone(entry.exeName, entry.pid, entry.parentPid,
                                     L"Process pid = " + pid + L" is no longer the " + entry.exeName +
                                         L" found: it ended, and its id now names another process, which is not "
                                         L"stopped");
    } else if (identity == ProcessIdentity::Unknown) {
        context.findings.stoppedProcess(entry.exeName, entry.pid, entry.parentPid, false,
                                        L"Could not tell whether process pid = " + pid + L" is still the " +
                                            entry.exeName + L" found: it is not stopped");
    } else if (!process.runsAsLocalSystem()) {
        // A process that could not be kept in the undo journal is left running.
        const std::wstring image = process.imageFileName();
        const ProcessFinding finding{entry.exeName, entry.pid, entry.parentPid, image.empty() ? entry.exeName : image,
                                     L"Terminated process pid = " + pid, L"Failed to terminate process pid = " + pid};
        if (context.executor.stopProcess(finding, process)) {
            // Termination completes asynchronously; give the process a
            // bounded moment to go so that it cannot write back what the
            // scans are about to remove.
            if (process.canWait() && !process.waitForExit(kExitWaitMilliseconds))
                records.warning(L"Process pid = " + std::to_wstring(entry.pid) + L" has not ended yet");
        }
    }
    process.close();
    switchOwnPrivilege(L"SeDebugPrivilege", false);
}

}  // namespace

void stopHostProcesses(ScanContext& context)
{
    ProcessSnapshot snapshot;
    ProcessEntry entry;
    // The first entry is the system's idle process; it is never examined.
    if (!snapshot.first(entry)) return;
    while (snapshot.next(entry)) {
        if (isHostImage(entry.exeName)) stopOne(context, entry);
    }
}
