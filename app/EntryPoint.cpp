#include "app/EntryPoint.h"

#include "app/CleaningRun.h"
#include "base/DynamicFunctions.h"
#include "app/Restart.h"
#include "app/RunNames.h"
#include "app/RunReportFile.h"
#include "platform/fs/ReservedName.h"
#include "platform/system/SystemFacts.h"
#include "base/TestSeams.h"
#include "cleaner/RunSinks.h"
#include "log/Manipulators.h"
#include "log/Records.h"
#include "report/RunReport.h"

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
    if (writeReportFile(path, facts)) return path;
    try {
        startError(sinks.log) << L"Couldn't write report file " << path << L"\r\n";
    } catch (...) {
    }
    return std::wstring();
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
    ~RunFileNames()
    {
        for (size_t i = 0; i < count_; ++i) names_[i].release(i == count_ - 1);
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
    dyn::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);

    // What the run writes to, built here and passed down; they outlive the
    // run, the fatal path and the summary line.
    ConsoleHandler console;
    LogFile log;
    utils::ZipperSafe archive;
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

    initSystemFacts();
    facts.logFile = logPath;
    facts.archiveFile = archivePath;
    collectRunFacts(facts);

    int code = 0;
    std::wstring reportName;
    try {
        // Inside the handler: a log that refuses even its first record ends
        // the run through the fatal path instead of aborting the process.
        startRecord(sinks.log) << L"Begin" << L"\r\n";
        sinks.archive.open(archivePath, false, kArchivePassword);
        if (seams::enabled(L"THROW")) throw 1;
        code = runCleaning(sinks, argc, argv, journalPath);
        // Written before the restart: the machine may go down at once.
        reportName = finishReport(sinks, reportPath, code);
        if (code == RunRestart && !restartSystem()) {
            sinks.console.ask(L"Restart Failed", L"Couldn't restart the system. Please restart manually.", 0, 3);
        }
        startRecord(sinks.log) << L"End" << L"\r\n";
    } catch (...) {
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
