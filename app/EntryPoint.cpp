#include "app/EntryPoint.h"

#include "app/CleaningRun.h"
#include "base/DynamicFunctions.h"
#include "app/Restart.h"
#include "app/RunNames.h"
#include "app/RunReportFile.h"
#include "platform/system/SystemFacts.h"
#include "base/TestSeams.h"
#include "archive/Zipper.h"
#include "log/Globals.h"
#include "log/Records.h"
#include "report/RunReport.h"

#include <cstdio>

namespace {

// Writes the report with the run's end and, when it cannot be written, an
// ERROR record. Answers the report's file name, empty when none was written.
// Never throws.
std::wstring finishReport(const std::wstring& path, int exitCode)
{
    report::RunReport& facts = report::runReport();
    facts.exitCode = exitCode;
    facts.endedUtc = utcNow();
    if (writeReportFile(path, facts)) return path;
    try {
        startError(fileLogger) << L"Couldn't write report file " << path << L"\r\n";
    } catch (...) {
    }
    return std::wstring();
}

// The summary, the last line the run prints. Never throws.
void printSummary(const std::wstring& reportName)
{
    const std::string line = summaryLine(report::runReport(), reportName);
    try {
        consoleLogger << std::wstring(line.begin(), line.end()) << L"\r\n";
        return;
    } catch (...) {
    }
    // The console refused: standard output as such.
    printf("%s\n", line.c_str());
    fflush(stdout);
}

}  // namespace

int entryPoint(int argc, wchar_t** argv)
{
    dyn::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);

    report::RunReport& facts = report::runReport();
    facts.startedUtc = utcNow();
    for (int i = 1; i < argc; ++i) facts.switches.push_back(argv[i] ? argv[i] : L"");

    const std::wstring stamp = makeRunStamp();
    const std::wstring baseName = programFileName() + L"_" + stamp;
    const std::wstring logPath = baseName + L".log";
    const std::wstring archivePath = baseName + L".zip";
    const std::wstring reportPath = baseName + L".json";

    if (!fileLogger.open(logPath)) {
        // A run that could not even log did nothing: report it as a failed
        // run so that no script reads it as a successful removal.
        printf("Couldn't create log file!");
        fflush(stdout);
        facts.result = report::Result::Failed;
        facts.exitCode = RunFailed;
        printf("\n%s\n", summaryLine(facts, std::wstring()).c_str());
        fflush(stdout);
        return RunFailed;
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
        startRecord(fileLogger) << L"Begin" << L"\r\n";
        quarantineArchive.open(archivePath, false, kArchivePassword);
        if (seams::enabled(L"THROW")) throw 1;
        code = runCleaning(argc, argv, baseName + L".undo");
        // Written before the restart: the machine may go down at once.
        reportName = finishReport(reportPath, code);
        if (code == RunRestart && !restartSystem()) {
            consoleLogger.ask(L"Restart Failed", L"Couldn't restart the system. Please restart manually.", 0, 3);
        }
        startRecord(fileLogger) << L"End" << L"\r\n";
    } catch (...) {
        // A failing sink must not turn the fatal path itself into a crash.
        try {
            consoleLogger << ConsoleColor(12) << L"Fatal error occured, consult support." << ConsoleColor(7)
                          << L"\r\n";
        } catch (...) {
        }
        try {
            startError(fileLogger) << L"Fatal error occured, consult support." << L"\r\n";
        } catch (...) {
        }
        code = 255;
        facts.result = report::Result::Crashed;
        reportName = finishReport(reportPath, code);
        try {
            startRecord(fileLogger) << L"End (crash)" << L"\r\n";
        } catch (...) {
        }
    }
    printSummary(reportName);
    return code;
}
