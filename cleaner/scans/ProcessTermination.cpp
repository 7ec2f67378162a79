// The threat's running processes: the COM surrogate and registration hosts
// found by image name, and the processes found by what they run.
#include "cleaner/scans/ProcessTermination.h"

#include "base/CaseFolding.h"
#include "cleaner/patterns/ContentPatterns.h"
#include "platform/process/HostProcess.h"
#include "platform/security/Privileges.h"
#include "report/RunReport.h"

#include <windows.h>

#include <map>
#include <set>
#include <vector>

namespace {

// How long one terminated process may take to disappear before the cleaning
// goes on without it.
constexpr uint32_t kExitWaitMilliseconds = 3000;
// How many times a cleaning lists the processes while it still finds one
// to stop.
constexpr int kSweepRounds = 5;

bool nameIs(const std::wstring& exeName, const wchar_t* name)
{
    return userLocaleEqualIgnoringCase(exeName.c_str(), name);
}

bool isHostImage(const std::wstring& exeName)
{
    return nameIs(exeName, L"dllhost.exe") || nameIs(exeName, L"regsvr32.exe");
}

// The programs the threat's command lines start: a process of one of them
// whose command line cannot be read may be running the threat's script.
bool isScriptHostImage(const std::wstring& exeName)
{
    static const wchar_t* const kHosts[] = {L"rundll32.exe", L"mshta.exe",   L"powershell.exe",
                                            L"pwsh.exe",     L"cmd.exe",     L"wscript.exe",
                                            L"cscript.exe",  L"powershell_ise.exe"};
    for (const wchar_t* host : kHosts)
        if (nameIs(exeName, host)) return true;
    return false;
}

// One snapshot of the process list, with the run's own line of ancestors.
struct ProcessList {
    std::vector<ProcessEntry> entries;
    // The run itself and every process above it that is still listed.
    std::set<uint32_t> ancestors;
};

ProcessList listProcesses()
{
    ProcessList list;
    ProcessSnapshot snapshot;
    ProcessEntry entry;
    std::map<uint32_t, uint32_t> parentOf;
    for (bool more = snapshot.first(entry); more; more = snapshot.next(entry)) {
        // The idle process is the entry with id 0, wherever the list puts it.
        if (entry.pid == 0) continue;
        parentOf[entry.pid] = entry.parentPid;
        list.entries.push_back(entry);
    }
    // Ids are reused: the chain stops at a loop or at a parent not listed.
    uint32_t pid = GetCurrentProcessId();
    list.ancestors.insert(pid);
    const uint32_t parent = ownParentProcessId();
    if (parent != 0) list.ancestors.insert(parent);
    pid = parent;
    for (auto it = parentOf.find(pid); it != parentOf.end() && it->second != 0; it = parentOf.find(pid)) {
        pid = it->second;
        if (!list.ancestors.insert(pid).second) break;
    }
    return list;
}

// What a sweep found of one process, and what became of it.
enum class Handled { Nothing, Stopped, Left };

class ProcessSweep {
public:
    explicit ProcessSweep(ScanContext& context) : context_(context), records_(context.records) {}

    // One pass over a fresh list; answers how many processes it stopped.
    unsigned sweep(std::set<uint32_t>& handled)
    {
        const ProcessList list = listProcesses();
        unsigned stopped = 0;
        for (const ProcessEntry& entry : list.entries) {
            if (handled.count(entry.pid) != 0) continue;
            Handled outcome = Handled::Nothing;
            if (isHostImage(entry.exeName)) {
                if (cleaning() && list.ancestors.count(entry.pid) == 0) outcome = stopHost(entry);
            } else {
                outcome = judgeByContent(entry, list.ancestors.count(entry.pid) != 0);
            }
            if (outcome != Handled::Nothing) handled.insert(entry.pid);
            if (outcome == Handled::Stopped) ++stopped;
        }
        return stopped;
    }

private:
    bool cleaning() const { return context_.executor.mode() == FindingExecutor::Mode::Cleaning; }

    // A COM surrogate or registration host: stopped unless it runs as
    // LocalSystem (its command line is kept for the report).
    Handled stopHost(const ProcessEntry& entry)
    {
        HostProcess look;
        std::wstring commandLine;
        if (look.openToInspect(entry.pid)) {
            const CommandLineRead read = look.readCommandLine();
            if (read.outcome == CommandLineRead::Outcome::Read) commandLine = read.text;
        }
        return stopOne(entry, report::StopReason::HostImage, commandLine, false);
    }

    Handled judgeByContent(const ProcessEntry& entry, bool ancestor)
    {
        HostProcess look;
        CommandLineRead read;
        if (look.openToInspect(entry.pid, &read.reason))
            read = look.readCommandLine();
        else if (read.reason.empty())
            return Handled::Nothing;  // it ended since the list was taken
        if (read.outcome == CommandLineRead::Outcome::NoUserSpace) return Handled::Nothing;
        const std::wstring image = look.imageFileName();
        const bool threat = (read.outcome == CommandLineRead::Outcome::Read &&
                             isFamilyCommandLine(context_.patterns, records_.log(), read.text)) ||
                            (!image.empty() && isFamilyCommandLine(context_.patterns, records_.log(), image));
        if (!threat) {
            // What it runs is not known: a script host may be running the
            // threat's script. The run's own ancestors are never stopped, so
            // what they run changes nothing here.
            if (read.outcome == CommandLineRead::Outcome::NotRead && isScriptHostImage(entry.exeName) && !ancestor) {
                notRead(entry, read.reason);
                return Handled::Left;
            }
            return Handled::Nothing;
        }
        const std::wstring shownImage = image.empty() ? entry.exeName : image;
        if (!cleaning()) {
            context_.findings.foundProcess(L"Found a process of the threat: " + shownImage + L", pid " +
                                               std::to_wstring(entry.pid) + L", command line '" + read.text + L"'",
                                           read.text);
            return Handled::Left;
        }
        const wchar_t* why = nullptr;
        if (entry.pid == GetCurrentProcessId())
            why = L"the cleaner itself";
        else if (ancestor)
            why = L"the cleaner's parent or one of its ancestors";
        else {
            const ProcessCriticality critical = look.criticality();
            if (critical == ProcessCriticality::Critical)
                why = L"marked critical to the system";
            else if (critical == ProcessCriticality::Unknown)
                why = L"of unknown criticality to the system (the system would not tell)";
        }
        if (why != nullptr) {
            records_.error(L"Process pid = " + std::to_wstring(entry.pid) + L" (" + entry.exeName +
                           L") runs the threat's command line but is " + why + L": it is not stopped");
            context_.findings.removalFailed = true;
            context_.findings.processesLeft.push_back(read.text);
            return Handled::Left;
        }
        look.close();
        return stopOne(entry, report::StopReason::Content, read.text, true);
    }

    void notRead(const ProcessEntry& entry, const std::wstring& reason)
    {
        const std::wstring place = entry.exeName + L", pid " + std::to_wstring(entry.pid);
        records_.error(L"Could not read the command line of process " + place + L": " + reason);
        records_.placeNotRead(report::PlaceKind::Process, place, reason);
    }

    // Opens the process for termination and stops it while it is still the
    // process the list found. `threat`: a process of the threat that is not
    // stopped fails the cleaning.
    Handled stopOne(const ProcessEntry& entry, report::StopReason reason, const std::wstring& commandLine,
                    bool threat)
    {
        records_.info(L"process: " + entry.exeName + L", pid " + std::to_wstring(entry.pid) + L", parent " +
                      std::to_wstring(entry.parentPid));
        Findings& findings = context_.findings;
        HostProcess process;
        const std::wstring pid = std::to_wstring(entry.pid);
        // The process is opened by id some time after the snapshot named it:
        // it is stopped only while it is still the process the snapshot found.
        const ProcessIdentity identity =
            process.open(entry.pid) ? process.identityAgainst(entry) : ProcessIdentity::Unknown;
        Handled outcome = Handled::Left;
        if (!process.isOpen()) {
            findings.stoppedProcess(entry.exeName, entry.pid, entry.parentPid, false, L"Failed to open process!",
                                    reason, commandLine);
        } else if (identity == ProcessIdentity::Other) {
            findings.processGone(entry.exeName, entry.pid, entry.parentPid,
                                 L"Process pid = " + pid + L" is no longer the " + entry.exeName +
                                     L" found: it ended, and its id now names another process, which is not "
                                     L"stopped");
            return Handled::Left;
        } else if (identity == ProcessIdentity::Unknown) {
            findings.stoppedProcess(entry.exeName, entry.pid, entry.parentPid, false,
                                    L"Could not tell whether process pid = " + pid + L" is still the " +
                                        entry.exeName + L" found: it is not stopped",
                                    reason, commandLine);
        } else if (reason == report::StopReason::Content || !process.runsAsLocalSystem()) {
            // A process that could not be kept in the undo journal is left running.
            const std::wstring image = process.imageFileName();
            ProcessFinding finding{entry.exeName,
                                   entry.pid,
                                   entry.parentPid,
                                   image.empty() ? entry.exeName : image,
                                   L"Terminated process pid = " + pid,
                                   L"Failed to terminate process pid = " + pid,
                                   reason,
                                   commandLine};
            if (context_.executor.stopProcess(finding, process)) {
                outcome = Handled::Stopped;
                // Termination completes asynchronously; give the process a
                // bounded moment to go so that it cannot write back what the
                // scans are about to remove.
                if (process.canWait() && !process.waitForExit(kExitWaitMilliseconds))
                    records_.warning(L"Process pid = " + pid + L" has not ended yet");
            }
        } else {
            return Handled::Left;  // a host running as LocalSystem
        }
        if (outcome != Handled::Stopped && threat) findings.removalFailed = true;
        return outcome;
    }

    ScanContext& context_;
    scanlog::Records& records_;
};

}  // namespace

void sweepThreatProcesses(ScanContext& context)
{
    // The right to open every process, for the sweep only.
    switchOwnPrivilege(L"SeDebugPrivilege", true);
    ProcessSweep sweep(context);
    std::set<uint32_t> handled;
    const bool cleaning = context.executor.mode() == FindingExecutor::Mode::Cleaning;
    // A cleaning lists the processes again after each round that stopped
    // one: a process started by one it stopped is stopped in turn.
    for (int round = 0; round < (cleaning ? kSweepRounds : 1); ++round)
        if (sweep.sweep(handled) == 0) break;
    switchOwnPrivilege(L"SeDebugPrivilege", false);
}
