#include "app/EntryPoint.h"

#include "app/CleaningRun.h"
#include "app/CommandLine.h"
#include "app/ProgramVersion.h"
#include "base/DynamicFunctions.h"
#include "platform/system/Restart.h"
#include "app/RunNames.h"
#include "app/RunReportFile.h"
#include "platform/fs/ReservedName.h"
#include "platform/system/SystemFacts.h"
#include "base/TestSeams.h"
#include "cleaner/RunSinks.h"
#include "log/Manipulators.h"
#include "log/Records.h"
#include "report/RunReport.h"
#include "cleaner/traversal/ScanRecords.h"

#include <cstdio>
#include <initializer_list>
#include <string>

namespace {

// Writes the report with the run's end and, when it cannot be written, an
// ERROR record. Answers the report's file name, empty when none was written.
// Never throws.
std::wstring finishReport(RunSinks& sinks, const std::wstring& path, int exitCode)
{
    report::RunReport& facts = sinks.report;
    facts.exitCode = exitCode;
    facts.endedUtc = utcNow();
    unsigned long error = 0;
    if (writeReportFile(path, facts, &error)) return path;
    try {
        startError(sinks.log) << L"Couldn't write report file " << path << L"\r\n";
    } catch (...) {
    }
    // A report that could not be written whole is left empty, and its
    // empty file goes with the run's end (RunFileNames): the console says so.
    try {
        report::RunFileFailure failure;
        failure.file = path;
        failure.error = error;
        sinks.console << ConsoleColor(12) << L"ERROR: " << report::runFileFailureText(failure)
                      << L": no report is left" << ConsoleColor(7) << L"\r\n";
    } catch (...) {
    }
    return std::wstring();
}

// A write to one of the run's files failed (RunFileFailure): the run made
// no change after it. The console (and the log, while it can be written)
// says which file and why, and where every change made so far is kept.
// Answers the run code. Never throws.
int stoppedByFailedWrite(RunSinks& sinks)
{
    report::RunReport& facts = sinks.report;
    const std::wstring failure =
        report::runFileFailureText(facts.runFileFailure) + L": the run stopped, nothing more was changed";
    // An undo run names the journal it read: what it put back is in its
    // log and report, as far as they could be written.
    std::wstring kept;
    if (!facts.modes.undo)
        kept = facts.undoJournal.empty() ? std::wstring(L"Nothing was changed.")
                                         : L"Every change made is kept in the undo journal " + facts.undoJournal;
    try {
        sinks.console << ConsoleColor(12) << L"ERROR: " << failure << ConsoleColor(7) << L"\r\n";
        if (!kept.empty()) sinks.console << kept << L"\r\n";
    } catch (...) {
    }
    try {
        startError(sinks.log) << failure << L"\r\n";
        if (!kept.empty()) startInfo(sinks.log) << kept << L"\r\n";
    } catch (...) {
    }
    facts.result = report::Result::Failed;
    return RunFailed;
}

// Writes the quarantine archive's directory: the archive then opens with
// every entry added so far. Done where the run ends, early or not; an
// archive whose end could not be written is the run's failed write (unless
// one came first). Never throws.
void finishArchive(RunSinks& sinks, utils::Zipper& archive, const std::wstring& path)
{
    const bool finished = archive.finish();
    if (!finished && !sinks.report.runFileFailure.happened())
        sinks.report.noteRunFileFailure(path, archive.lastError());
}

// The summary, the last line the run prints. Never throws.
void printSummary(RunSinks& sinks, const std::wstring& reportName)
{
    const std::string line = summaryLine(sinks.report, reportName);
    try {
        sinks.console << std::wstring(line.begin(), line.end()) << L"\r\n";
        return;
    } catch (...) {
    }
    // The console refused: standard output as such.
    printf("%s\n", line.c_str());
    fflush(stdout);
}

// A run that could not even create its files did nothing: `message` on
// standard output, and the summary of a failed run, so that no script reads
// it as a successful removal.
int failedBeforeStart(report::RunReport& facts, const std::string& message)
{
    printf("%s", message.c_str());
    fflush(stdout);
    facts.result = report::Result::Failed;
    facts.exitCode = RunFailed;
    printf("\n%s\n", summaryLine(facts, std::wstring()).c_str());
    fflush(stdout);
    return RunFailed;
}

// The names of the run's own files, held from the start of the run to its
// end; the journal's is given back (its empty file deleted) when the run
// wrote none.
class RunFileNames {
public:
    // The report's and the journal's names are the last two reserved: an
    // empty report (one that could not be written whole) goes too.
    ~RunFileNames()
    {
        for (size_t i = 0; i < count_; ++i) names_[i].release(count_ == kNames && i >= kNames - 2);
    }

    // Reserves each path in order. False at the first that cannot be
    // reserved (`taken` names it); the ones reserved before are given back
    // and deleted.
    bool reserve(std::initializer_list<std::wstring> paths, std::wstring& taken)
    {
        for (const std::wstring& path : paths) {
            bool exists = false;
            unsigned long error = 0;
            if (count_ == kNames || !names_[count_].reserve(path, exists, error)) {
                taken = path;
                for (size_t i = 0; i < count_; ++i) names_[i].release(true);
                count_ = 0;
                return false;
            }
            ++count_;
        }
        return true;
    }

private:
    static constexpr size_t kNames = 4;
    ReservedName names_[kNames];
    size_t count_ = 0;
};

}  // namespace

int entryPoint(int argc, wchar_t** argv)
{
    // /v answers before the run starts: no file of the run is created and
    // nothing of the system is looked at.
    if (versionRequested(argc, argv)) return showProgramVersion();

    dyn::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);

    // What the run writes to, built here and passed down; they outlive the
    // run, the fatal path and the summary line.
    ConsoleHandler console;
    LogFile log;
    utils::Zipper archive;
    report::RunReport facts;
    RunSinks sinks{console, log, archive, facts};

    facts.startedUtc = utcNow();
    for (int i = 1; i < argc; ++i) facts.switches.push_back(argv[i] ? argv[i] : L"");

    const std::wstring stamp = makeRunStamp();
    const std::wstring baseName = programFileName() + L"_" + stamp;
    const std::wstring logPath = baseName + L".log";
    const std::wstring archivePath = baseName + L".zip";
    const std::wstring reportPath = baseName + L".json";
    const std::wstring journalPath = baseName + L".undo";

    // The run's own files are taken before anything else happens: each is
    // created new, for the administration only, and held until the run
    // ends, so no file or link planted at one of the names can redirect a
    // write. A name that is taken ends the run before anything is looked at.
    RunFileNames names;
    std::wstring taken;
    if (!names.reserve({logPath, archivePath, reportPath, journalPath}, taken)) {
        if (taken == logPath) return failedBeforeStart(facts, "Couldn't create log file!");
        return failedBeforeStart(facts, "Couldn't create the run's file " + std::string(taken.begin(), taken.end()) +
                                            ": the name is taken or cannot be created. Nothing was scanned or "
                                            "changed.");
    }

    if (!sinks.log.open(logPath)) {
        return failedBeforeStart(facts, "Couldn't create log file!");
    }

    // What the run needs to know of this system, read once and passed down.
    const SystemFacts system = querySystemFacts();
    facts.logFile = logPath;
    facts.archiveFile = archivePath;
    collectRunFacts(facts);

    int code = 0;
    std::wstring reportName;
    try {
        // Inside the handler: a log that refuses even its first record ends
        // the run through the fatal path instead of aborting the process.
        startRecord(sinks.log) << L"Begin" << L"\r\n";
        // An archive that cannot even be created empty could keep nothing:
        // the run stops before anything is looked at.
        if (!sinks.archive.open(archivePath, false, kArchivePassword))
            facts.noteRunFileFailure(archivePath, sinks.archive.lastError());
        if (seams::enabled(L"THROW")) throw 1;
        try {
            if (!facts.runFileFailure.happened()) code = runCleaning(sinks, system, argc, argv, journalPath);
        } catch (const scanlog::RunStopped&) {
            // A run file could not be written: settled just below.
        } catch (const scanlog::RunInterrupted&) {
            // The test build's interruption: the run ends here, with its
            // archive whole.
            finishArchive(sinks, archive, archivePath);
            return 9;
        } catch (const LoggerException&) {
            // Only a log that could not be written stops the run cleanly;
            // any other refusal takes the fatal path.
            if (!sinks.log.writeFailed()) throw;
        }
        finishArchive(sinks, archive, archivePath);
        if (sinks.log.writeFailed()) facts.noteRunFileFailure(logPath, sinks.log.writeError());
        if (facts.runFileFailure.happened()) code = stoppedByFailedWrite(sinks);
        // Written before the restart: the machine may go down at once.
        reportName = finishReport(sinks, reportPath, code);
        if (code == RunRestart && !restartSystem()) {
            sinks.console.ask(L"Restart Failed", L"Couldn't restart the system. Please restart manually.", 0, 3);
        }
        try {
            startRecord(sinks.log) << L"End" << L"\r\n";
        } catch (const LoggerException&) {
            if (!sinks.log.writeFailed()) throw;
            // The log's last record could not be written: the run ends
            // failed, and the report says so.
            if (!facts.runFileFailure.happened()) {
                facts.noteRunFileFailure(logPath, sinks.log.writeError());
                code = stoppedByFailedWrite(sinks);
                reportName = finishReport(sinks, reportPath, code);
            }
        }
    } catch (...) {
        // What the archive holds so far stays readable.
        finishArchive(sinks, archive, archivePath);
        // A failing sink must not turn the fatal path itself into a crash.
        try {
            sinks.console << ConsoleColor(12) << L"Fatal error occured, consult support." << ConsoleColor(7) << L"\r\n";
        } catch (...) {
        }
        try {
            startError(sinks.log) << L"Fatal error occured, consult support." << L"\r\n";
        } catch (...) {
        }
        code = 255;
        facts.result = report::Result::Crashed;
        reportName = finishReport(sinks, reportPath, code);
        try {
            startRecord(sinks.log) << L"End (crash)" << L"\r\n";
        } catch (...) {
        }
    }
    printSummary(sinks, reportName);
    return code;
}
