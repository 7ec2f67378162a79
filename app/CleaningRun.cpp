#include "app/CleaningRun.h"
#include "archive/UndoJournal.h"
#include "base/TestSeams.h"
#include "platform/security/MachineSecret.h"

#include "platform/process/InstanceMark.h"

#include "app/CommandLine.h"
#include "base/DynamicFunctions.h"
#include "base/HandleKinds.h"
#include "base/Version.h"
#include "app/RunNames.h"
#include "app/ScriptedCleaner.h"
#include "app/StartupScreen.h"
#include "platform/system/SystemFacts.h"
#include "cleaner/composition/DrevanixCleaner.h"
#include "cleaner/traversal/KeySecurityRecords.h"
#include "cleaner/traversal/ScanRecords.h"
#include "cleaner/undo/JournalRestore.h"
#include "cleaner/RunSinks.h"
#include "log/Manipulators.h"
#include "log/Records.h"
#include "log/StatusRow.h"
#include "report/RunReport.h"

namespace {

const wchar_t* const kBannerThreat = L"Win32/Drevanix";
const wchar_t* const kBannerVersion = DREVANIX_VERSION_WSTRING;
const wchar_t* const kRestartTitle = L"System Restart Required";

// Notes how the run ended in the report and answers the run code.
int ended(RunSinks& sinks, int code, report::Result result)
{
    sinks.report.result = result;
    return code;
}

void logInfo(RunSinks& sinks, const std::wstring& message)
{
    startInfo(sinks.log) << message << L"\r\n";
}

void blankLine(RunSinks& sinks)
{
    sinks.console << L"\r\n";
    startRecord(sinks.log) << L"\r\n";
}

void rule(RunSinks& sinks)
{
    sinks.console << LogHorizontalLine(sinks.console.width() - 1) << L"\r\n";
    startRecord(sinks.log) << LogHorizontalLine(80) << L"\r\n";
}

// How many places the run could not read (a profile's hive, a key, a
// folder; each has its ERROR record and is listed in the report).
size_t placesNotRead(RunSinks& sinks) { return sinks.report.placesNotRead().size(); }

// After detection and after a cleaning: a run that could not read every
// place says so on the console and in the log, since nothing found there
// does not mean the threat is absent.
void sayPlacesNotRead(RunSinks& sinks)
{
    const size_t count = placesNotRead(sinks);
    if (count == 0) return;
    const std::wstring text =
        L"Not every place could be read: " + std::to_wstring(count) + (count == 1 ? L" place" : L" places") + L" not read";
    sinks.console << ConsoleColor(12) << text << L" (each is named in the log)" << ConsoleColor(7) << L"\r\n";
    logInfo(sinks, text);
}

// Turns WoW64 file-system redirection off for its lifetime (only for a
// 32-bit process on 64-bit Windows) and back on when destroyed.
class RedirectionGuard {
public:
    RedirectionGuard()
    {
        if (isWow64() && dyn::Wow64DisableWow64FsRedirection(&oldValue_)) disabled_ = true;
    }
    ~RedirectionGuard()
    {
        if (disabled_ && dyn::Wow64RevertWow64FsRedirection(oldValue_)) disabled_ = false;
    }
    RedirectionGuard(const RedirectionGuard&) = delete;
    RedirectionGuard& operator=(const RedirectionGuard&) = delete;

private:
    PVOID oldValue_ = nullptr;
    bool disabled_ = false;
};

// The steps after detection, each answering the run code.
class RunOutcome {
public:
    RunOutcome(RunSinks& sinks, ICleaner& cleaner, const std::wstring& threat, int detection, uint32_t flags)
        : sinks_(sinks),
          cleaner_(cleaner),
          threat_(threat),
          detection_(detection),
          leaveRestart_((flags & LeaveRestartMode) != 0)
    {
    }

    int detectionFailed()
    {
        logInfo(sinks_, L"Detection failed");
        if (placesNotRead(sinks_) != 0)
            sinks_.console.ask(L"Scan Incomplete",
                               L"Not every place could be read: " + threat_ + L" cannot be ruled out.", BoxNotice,
                               BoxError);
        else
            sinks_.console.ask(L"Error Occured", threat_ + L" was NOT removed and your system is still infected!",
                               BoxNotice, BoxError);
        return ended(sinks_, RunFailed, report::Result::Failed);
    }

    int notFound()
    {
        logInfo(sinks_, threat_ + L" not found");
        sinks_.console.ask(L"Threat Not Found", L"You don't have " + threat_ + L" in your system.", BoxNotice,
                           BoxInformation);
        return ended(sinks_, RunNotFound, report::Result::Clean);
    }

    // Detection found the threat: ask, then clean or keep it. With /r the
    // question counts as answered yes and is not shown.
    int askToRemove()
    {
        logInfo(sinks_, threat_ + L" found");
        if (leaveRestart_ || sinks_.console.ask(threat_ + L" found in your system.", L"Do you want to remove it ?",
                                                BoxYesNo, BoxWarning))
            return clean();
        // Silent mode answers no without asking anyone: the threat is simply
        // still there. Otherwise a person (or a console without input) said no.
        const report::Result kept = sinks_.console.assumeNo ? report::Result::Infected : report::Result::Declined;
        sinks_.console.ask(L"Threat Still Present", L"Your system is still infected!", BoxNotice, BoxWarning);
        logInfo(sinks_, L"Cleaning canceled by user");
        return ended(sinks_, RunFailed, kept);
    }

    // List-only mode: the findings are reported (the detection records),
    // nothing is removed.
    int reportOnly(int detection)
    {
        if (detection == ThreatNotFound) return notFound();
        if (detection == DetectionFailed) return detectionFailed();
        logInfo(sinks_, threat_ + L" found");
        sinks_.console.ask(L"Threat Still Present", L"Your system is still infected!", BoxNotice, BoxWarning);
        logInfo(sinks_, L"Cleaning skipped (list-only mode)");
        return ended(sinks_, RunFailed, report::Result::Infected);
    }

    int forcedClean()
    {
        logInfo(sinks_, threat_ + L" forced clean");
        return clean();
    }

    int clean()
    {
        StatusRow row(sinks_.console, L"Removing " + threat_ + L" ...");
        row.setPercent(0);
        const int code = cleaner_.clean(&row);
        startInfo(sinks_.log) << L"Cleaning status: " << code << L"\r\n";

        if (code == CleaningFailed) {
            row.finish(12, L" [Error] ");
            sayPlacesNotRead(sinks_);
            logInfo(sinks_, L"Cleaning failed");
            // Everything found went, but a place that could not be read may
            // still hold the threat.
            if (placesNotRead(sinks_) != 0 && sinks_.report.counts().failed == 0)
                sinks_.console.ask(L"Cleaning Incomplete",
                                   L"Not every place could be read: " + threat_ + L" may still be in your system.",
                                   BoxNotice, BoxError);
            else
                sinks_.console.ask(L"Threat Still Present",
                                   threat_ + L" was NOT removed and your system is still infected!", BoxNotice,
                                   BoxError);
            return ended(sinks_, RunFailed, report::Result::Failed);
        }
        row.finish(10, L" [Done] ");
        report::RunReport& facts = sinks_.report;
        // A forced cleaning of a machine where nothing was found and nothing
        // had to go leaves it as clean as it was.
        const bool found =
            detection_ == ThreatFound || detection_ == ThreatFoundClean || detection_ == ThreatFoundForced;
        const bool anythingRemoved = found || facts.counts().removed > 0;
        facts.result = anythingRemoved ? report::Result::Removed : report::Result::Clean;
        if (code == CleanedRestartAsk || code == CleanedRestartNow) {
            facts.restartNeeded = true;
            if (leaveRestart_) return restartLeft();
        }
        if (code == CleanedRestartAsk) {
            if (sinks_.console.ask(kRestartTitle, L"Do you want to Restart the PC now?", BoxYesNo, BoxWarning))
                return RunRestart;
            return restartDeclined();
        }
        if (code == CleanedRestartNow) {
            // Asked until the person agrees. When no person can answer (silent
            // mode, or no console input) the answer can never change: the
            // restart is left to the administrator instead of asking forever.
            while (!sinks_.console.ask(kRestartTitle, L"Are you ready to Restart the PC?", BoxYesNo, BoxWarning)) {
                if (sinks_.console.assumeNo || !sinks_.console.keysReadable()) return restartDeclined();
            }
            sinks_.console.ask(kRestartTitle, L"The system will be Restarted now.", BoxNotice, BoxWarning);
            return RunRestart;
        }
        sinks_.console.ask(L"Threat Removed", threat_ + L" was successfully removed from your system.", BoxNotice,
                           BoxSuccess);
        return RunCleaned;
    }

private:
    // /r: the restart is neither asked for nor made; the exit code tells the
    // administrator (or the deployment tool) that one is due.
    int restartLeft()
    {
        sinks_.console << ConsoleColor(14) << L"Restart the PC to finish the cleaning process." << ConsoleColor(7)
                       << L"\r\n";
        logInfo(sinks_, L"Restart left to the administrator.");
        return RunRestartLeft;
    }

    int restartDeclined()
    {
        sinks_.console.ask(kRestartTitle, L"Please restart your manually PC to finish the cleaning process.", BoxNotice,
                           BoxWarning);
        logInfo(sinks_, L"Reboot canceled by user.");
        return RunCleaned;
    }

    RunSinks& sinks_;
    ICleaner& cleaner_;
    const std::wstring threat_;
    const int detection_;
    const bool leaveRestart_;
};

std::unique_ptr<ICleaner> makeProductCleaner(RunSinks& sinks, const SystemFacts& system,
                                             const std::wstring& undoJournalPath)
{
#ifdef DREVANIX_TEST_SEAMS
    if (auto scripted = scriptedCleanerFromSeam(sinks)) return scripted;
#endif
    auto cleaner = std::make_unique<DrevanixCleaner>(sinks, system);
    cleaner->undoJournalPath = undoJournalPath;
    // The entry point reserved the journal's name with the run's other files.
    cleaner->undoJournalReserved = true;
    return cleaner;
}

// /u: puts back what the cleaning of the journal changed; no detection, no
// question, never a restart.
int undoRun(RunSinks& sinks, const SystemFacts& system, const std::wstring& journal,
            const std::wstring& offlineFolder, bool offline)
{
#ifdef DREVANIX_TEST_SEAMS
    // Test build only: gives the journal (one a test edited) the checksums
    // of the machine's secret, restores nothing and ends.
    if (seams::enabled(L"RESIGN_JOURNAL")) {
        UndoJournalKey key;
        const bool resigned =
            readMachineSecret(kLiveSoftwareHive, key.secret).ready() && resignUndoJournalFile(journal, key);
        logInfo(sinks, (resigned ? L"Re-keyed undo journal " : L"Could not re-key undo journal ") + journal);
        return resigned ? ended(sinks, RunCleaned, report::Result::Restored)
                        : ended(sinks, RunFailed, report::Result::Failed);
    }
#endif
    sinks.console << ConsoleColor(15) << ConsoleColor(11) << L"Restoring from undo journal " << journal << L" ..."
                  << ConsoleColor(7) << ConsoleColor(7) << L"\r\n";
    logInfo(sinks, L"Restoring from undo journal " + journal);
    rule(sinks);
    blankLine(sinks);
    scanlog::Records records(sinks.log, sinks.report);
    records.system = system;
    const KeySecurityRecords keySecurityRecords(records);
    const int code = offline ? restoreOfflineFromJournal(records, journal, offlineFolder)
                             : restoreFromJournal(records, journal);
    const report::UndoCounts& counts = sinks.report.undo;
    sinks.console << (code == 0 ? ConsoleColor(10) : ConsoleColor(12)) << L"Restored "
                  << std::to_wstring(counts.restored) << L", in place " << std::to_wstring(counts.inPlace)
                  << L", changed since the cleaning " << std::to_wstring(counts.conflicts) << L", failed "
                  << std::to_wstring(counts.failed) << ConsoleColor(7) << L"\r\n";
    logInfo(sinks, code == 0 ? L"Undo complete" : L"Undo incomplete");
    return code == 0 ? ended(sinks, RunCleaned, report::Result::Restored)
                     : ended(sinks, RunFailed, report::Result::Failed);
}

}  // namespace

// In the machine's global namespace, where only a process of the
// administration can create it (an ordinary session's processes cannot hold
// a name there before the run and so keep every run from starting).
std::wstring instanceMutexName()
{
    return L"Global\\" + programFileName() + L"-1BAA765A-E44E-469e-B638-A16AFF961FF0";
}

int runCleaning(RunSinks& sinks, const SystemFacts& system, int argc, wchar_t** argv,
                const std::wstring& undoJournalPath)
{
    const auto makeCleaner = [&system, undoJournalPath](RunSinks& runSinks) {
        return makeProductCleaner(runSinks, system, undoJournalPath);
    };
    return runCleaning(sinks, argc, argv, {makeCleaner, instanceMutexName(), system});
}

int runCleaning(RunSinks& sinks, int argc, wchar_t** argv, const RunEnvironment& environment)
{
    const OsVersionInfo version = queryOsVersion();
    if (version.major == 0) return ended(sinks, RunUnsupportedSystem, report::Result::Unsupported);

    printBanner(sinks, kBannerThreat, kBannerVersion);
    blankLine(sinks);
    rule(sinks);
    blankLine(sinks);
    printSystemDescription(sinks, version);
    blankLine(sinks);

    if (version.versionClass == 0) {
        sinks.console << ConsoleColor(12) << L"Sorry but this Windows version is not supported!" << ConsoleColor(7)
                      << L"\r\n";
        startError(sinks.log) << L"Sorry but this Windows version is not supported!" << L"\r\n";
        return ended(sinks, RunUnsupportedSystem, report::Result::Unsupported);
    }

    std::unique_ptr<ICleaner> cleaner = environment.makeCleaner(sinks);

    // The run's own options: read once, here, and passed on.
    CommandLineOptions options;
    bool usage = options.parse(sinks, argc, argv);
    if (!usage) usage = !cleaner->parseArguments(options.arguments);
    sinks.console.assumeNo = (options.flags & SilentMode) != 0;
    sinks.console.assumeYes = (options.flags & ForcedMode) != 0;
    report::Modes& modes = sinks.report.modes;
    modes.silent = (options.flags & SilentMode) != 0;
    modes.forced = (options.flags & ForcedMode) != 0;
    modes.debug = (options.flags & DebugMode) != 0;
    modes.listOnly = (options.flags & NoCleaningMode) != 0;
    modes.leaveRestart = (options.flags & LeaveRestartMode) != 0;
    modes.undo = (options.flags & UndoMode) != 0;
    if (usage) {
        showUsage(sinks, *cleaner);
        return ended(sinks, RunUsage, report::Result::Usage);
    }

    const std::wstring threat = cleaner->threatNames();

    // The mutex is kept open until the process ends: it marks this run.
    if (markInstance(environment.instanceMutexName) == InstanceMark::AlreadyRunning) {
        if (options.flags != SilentMode)
            sinks.console.ask(L"Another Instance Running", L"Another instance of the cleaner is already running.",
                              BoxNotice, BoxError);
        return ended(sinks, RunAlreadyRunning, report::Result::AlreadyRunning);
    }

    RedirectionGuard redirection;

    const bool offline = (options.flags & OfflineMode) != 0;
    if (options.flags & UndoMode)
        return undoRun(sinks, environment.system, options.undoJournal, options.offlineFolder, offline);

    // /o: the installation in the folder is cleaned instead of this machine;
    // a folder that holds none is refused before anything is scanned.
    if (offline && !cleaner->targetOfflineInstallation(options.offlineFolder)) {
        std::wstring text = cleaner->offlineRefusal();
        if (text.empty())
            text = L"No Windows installation that can be cleaned in " + options.offlineFolder +
                   L" (no System32\\config\\SOFTWARE hive there): nothing is scanned or changed";
        else
            sinks.report.refusal = text;
        sinks.console << ConsoleColor(12) << text << ConsoleColor(7) << L"\r\n";
        return ended(sinks, RunFailed, report::Result::Failed);
    }
    if (offline) {
        const report::TargetFacts& target = sinks.report.target;
        sinks.console << ConsoleColor(14) << L"Offline Windows: " << target.windowsFolder << L" (" << target.version
                      << (target.wow64 ? L", 64-bit" : L", 32-bit") << L", machine guid " << target.machineGuid << L")"
                      << ConsoleColor(7) << L"\r\n";
        blankLine(sinks);
    }

    sinks.console << ConsoleColor(15) << ConsoleColor(11) << L"Scanning for system infection..." << ConsoleColor(7)
                  << ConsoleColor(7) << L"\r\n";
    logInfo(sinks, L"Scanning for system infection...");
    rule(sinks);
    blankLine(sinks);

    const int detection = cleaner->detect();
    sayPlacesNotRead(sinks);
    RunOutcome outcome(sinks, *cleaner, threat, detection, options.flags);

    if (options.flags & NoCleaningMode) return outcome.reportOnly(detection);
    if (options.flags & ForcedMode) return outcome.forcedClean();
    switch (detection) {
    case DetectionFailed: return outcome.detectionFailed();
    case ThreatNotFound: return outcome.notFound();
    case ThreatFound: return outcome.askToRemove();
    case ThreatFoundForced: return outcome.forcedClean();
    default: return outcome.clean();
    }
}
