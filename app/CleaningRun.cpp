#include "app/CleaningRun.h"

#include "app/CommandLine.h"
#include "base/DynamicFunctions.h"
#include "base/HandleKinds.h"
#include "base/Version.h"
#include "app/RunNames.h"
#include "app/ScriptedCleaner.h"
#include "app/StartupScreen.h"
#include "platform/system/SystemFacts.h"
#include "cleaner/scans/DrevanixCleaner.h"
#include "cleaner/undo/JournalRestore.h"
#include "log/Globals.h"
#include "log/Records.h"
#include "log/StatusRow.h"
#include "report/RunReport.h"

namespace {

const wchar_t* const kBannerThreat = L"Win32/Drevanix";
const wchar_t* const kBannerVersion = DREVANIX_VERSION_WSTRING;
const wchar_t* const kRestartTitle = L"System Restart Required";

// Notes how the run ended in the report and answers the run code.
int ended(int code, report::Result result)
{
    report::runReport().result = result;
    return code;
}

void logInfo(const std::wstring& message)
{
    startInfo(fileLogger) << message << L"\r\n";
}

void blankLine()
{
    consoleLogger << L"\r\n";
    startRecord(fileLogger) << L"\r\n";
}

void rule()
{
    consoleLogger << LogHorizontalLine(consoleLogger.width() - 1) << L"\r\n";
    startRecord(fileLogger) << LogHorizontalLine(80) << L"\r\n";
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
    RunOutcome(ICleaner& cleaner, const std::wstring& threat, int detection, uint32_t flags)
        : cleaner_(cleaner), threat_(threat), detection_(detection), leaveRestart_((flags & LeaveRestartMode) != 0)
    {
    }

    int detectionFailed()
    {
        logInfo(L"Detection failed");
        consoleLogger.ask(L"Error Occured", threat_ + L" was NOT removed and your system is still infected!",
                          BoxNotice, BoxError);
        return ended(RunFailed, report::Result::Failed);
    }

    int notFound()
    {
        logInfo(threat_ + L" not found");
        consoleLogger.ask(L"Threat Not Found", L"You don't have " + threat_ + L" in your system.", BoxNotice,
                          BoxInformation);
        return ended(RunNotFound, report::Result::Clean);
    }

    // Detection found the threat: ask, then clean or keep it. With /r the
    // question counts as answered yes and is not shown.
    int askToRemove()
    {
        logInfo(threat_ + L" found");
        if (leaveRestart_ || consoleLogger.ask(threat_ + L" found in your system.", L"Do you want to remove it ?",
                                               BoxYesNo, BoxWarning))
            return clean();
        // Silent mode answers no without asking anyone: the threat is simply
        // still there. Otherwise a person (or a console without input) said no.
        const report::Result kept = consoleLogger.assumeNo ? report::Result::Infected : report::Result::Declined;
        consoleLogger.ask(L"Threat Still Present", L"Your system is still infected!", BoxNotice, BoxWarning);
        logInfo(L"Cleaning canceled by user");
        return ended(RunFailed, kept);
    }

    // List-only mode: the findings are reported (the detection records),
    // nothing is removed.
    int reportOnly(int detection)
    {
        if (detection == ThreatNotFound) return notFound();
        if (detection == DetectionFailed) return detectionFailed();
        logInfo(threat_ + L" found");
        consoleLogger.ask(L"Threat Still Present", L"Your system is still infected!", BoxNotice, BoxWarning);
        logInfo(L"Cleaning skipped (list-only mode)");
        return ended(RunFailed, report::Result::Infected);
    }

    int forcedClean()
    {
        logInfo(threat_ + L" forced clean");
        return clean();
    }

    int clean()
    {
        StatusRow row(consoleLogger, L"Removing " + threat_ + L" ...");
        row.setPercent(0);
        const int code = cleaner_.clean(&row);
        startInfo(fileLogger) << L"Cleaning status: " << code << L"\r\n";

        if (code == CleaningFailed) {
            row.finish(12, L" [Error] ");
            logInfo(L"Cleaning failed");
            consoleLogger.ask(L"Threat Still Present",
                              threat_ + L" was NOT removed and your system is still infected!", BoxNotice, BoxError);
            return ended(RunFailed, report::Result::Failed);
        }
        row.finish(10, L" [Done] ");
        report::RunReport& facts = report::runReport();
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
            if (consoleLogger.ask(kRestartTitle, L"Do you want to Restart the PC now?", BoxYesNo, BoxWarning))
                return RunRestart;
            return restartDeclined();
        }
        if (code == CleanedRestartNow) {
            // Asked until the person agrees. When no person can answer (silent
            // mode, or no console input) the answer can never change: the
            // restart is left to the administrator instead of asking forever.
            while (!consoleLogger.ask(kRestartTitle, L"Are you ready to Restart the PC?", BoxYesNo, BoxWarning)) {
                if (consoleLogger.assumeNo || !consoleLogger.keysReadable()) return restartDeclined();
            }
            consoleLogger.ask(kRestartTitle, L"The system will be Restarted now.", BoxNotice, BoxWarning);
            return RunRestart;
        }
        consoleLogger.ask(L"Threat Removed", threat_ + L" was successfully removed from your system.", BoxNotice,
                          BoxSuccess);
        return RunCleaned;
    }

private:
    // /r: the restart is neither asked for nor made; the exit code tells the
    // administrator (or the deployment tool) that one is due.
    int restartLeft()
    {
        consoleLogger << ConsoleColor(14) << L"Restart the PC to finish the cleaning process." << ConsoleColor(7)
                      << L"\r\n";
        logInfo(L"Restart left to the administrator.");
        return RunRestartLeft;
    }

    int restartDeclined()
    {
        consoleLogger.ask(kRestartTitle, L"Please restart your manually PC to finish the cleaning process.",
                          BoxNotice, BoxWarning);
        logInfo(L"Reboot canceled by user.");
        return RunCleaned;
    }

    ICleaner& cleaner_;
    const std::wstring threat_;
    const int detection_;
    const bool leaveRestart_;
};

std::unique_ptr<ICleaner> makeProductCleaner(const std::wstring& undoJournalPath)
{
#ifdef DREVANIX_TEST_SEAMS
    if (auto scripted = scriptedCleanerFromSeam()) return scripted;
#endif
    auto cleaner = std::make_unique<DrevanixCleaner>();
    cleaner->undoJournalPath = undoJournalPath;
    return cleaner;
}

// /u: puts back what the cleaning of the journal changed; no detection, no
// question, never a restart.
int undoRun(const std::wstring& journal)
{
    consoleLogger << ConsoleColor(15) << ConsoleColor(11) << L"Restoring from undo journal " << journal << L" ..."
                  << ConsoleColor(7) << ConsoleColor(7) << L"\r\n";
    logInfo(L"Restoring from undo journal " + journal);
    rule();
    blankLine();
    const int code = restoreFromJournal(journal);
    const report::UndoCounts& counts = report::runReport().undo;
    consoleLogger << (code == 0 ? ConsoleColor(10) : ConsoleColor(12)) << L"Restored " << std::to_wstring(counts.restored)
                  << L", in place " << std::to_wstring(counts.inPlace) << L", changed since the cleaning "
                  << std::to_wstring(counts.conflicts) << L", failed " << std::to_wstring(counts.failed)
                  << ConsoleColor(7) << L"\r\n";
    logInfo(code == 0 ? L"Undo complete" : L"Undo incomplete");
    return code == 0 ? ended(RunCleaned, report::Result::Restored) : ended(RunFailed, report::Result::Failed);
}

}  // namespace

std::wstring instanceMutexName() { return programFileName() + L"-1BAA765A-E44E-469e-B638-A16AFF961FF0"; }

int runCleaning(int argc, wchar_t** argv, const std::wstring& undoJournalPath)
{
    return runCleaning(argc, argv,
                       {[undoJournalPath] { return makeProductCleaner(undoJournalPath); }, instanceMutexName()});
}

int runCleaning(int argc, wchar_t** argv, const RunEnvironment& environment)
{
    const OsVersionInfo version = queryOsVersion();
    if (version.major == 0) return ended(RunUnsupportedSystem, report::Result::Unsupported);

    printBanner(kBannerThreat, kBannerVersion);
    blankLine();
    rule();
    blankLine();
    printSystemDescription(version);
    blankLine();

    if (version.versionClass == 0) {
        consoleLogger << ConsoleColor(12) << L"Sorry but this Windows version is not supported!" << ConsoleColor(7)
                      << L"\r\n";
        startError(fileLogger) << L"Sorry but this Windows version is not supported!" << L"\r\n";
        return ended(RunUnsupportedSystem, report::Result::Unsupported);
    }

    std::unique_ptr<ICleaner> cleaner = environment.makeCleaner();

    // The run's own options: read once, here, and passed on.
    CommandLineOptions options;
    bool usage = options.parse(argc, argv);
    if (!usage) usage = !cleaner->parseArguments(options.arguments);
    consoleLogger.assumeNo = (options.flags & SilentMode) != 0;
    consoleLogger.assumeYes = (options.flags & ForcedMode) != 0;
    report::Modes& modes = report::runReport().modes;
    modes.silent = (options.flags & SilentMode) != 0;
    modes.forced = (options.flags & ForcedMode) != 0;
    modes.debug = (options.flags & DebugMode) != 0;
    modes.listOnly = (options.flags & NoCleaningMode) != 0;
    modes.leaveRestart = (options.flags & LeaveRestartMode) != 0;
    modes.undo = (options.flags & UndoMode) != 0;
    if (usage) {
        showUsage(*cleaner);
        return ended(RunUsage, report::Result::Usage);
    }

    const std::wstring threat = cleaner->threatNames();

    // The mutex is kept open until the process ends: it marks this run.
    SetLastError(ERROR_SUCCESS);
    UniqueKernelHandle instance(CreateMutexW(nullptr, FALSE, environment.instanceMutexName.c_str()));
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED) {
        instance.reset();
        if (options.flags != SilentMode)
            consoleLogger.ask(L"Another Instance Running", L"Another instance of the cleaner is already running.",
                              BoxNotice, BoxError);
        return ended(RunAlreadyRunning, report::Result::AlreadyRunning);
    }

    // Deliberately never closed: the open mutex is what marks this run.
    static_cast<void>(instance.release());

    RedirectionGuard redirection;

    if (options.flags & UndoMode) return undoRun(options.undoJournal);

    consoleLogger << ConsoleColor(15) << ConsoleColor(11) << L"Scanning for system infection..." << ConsoleColor(7)
                  << ConsoleColor(7) << L"\r\n";
    logInfo(L"Scanning for system infection...");
    rule();
    blankLine();

    const int detection = cleaner->detect();
    RunOutcome outcome(*cleaner, threat, detection, options.flags);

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
