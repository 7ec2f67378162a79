#include "app/EntryPoint.h"

#include "app/CleaningRun.h"
#include "base/DynamicFunctions.h"
#include "app/Restart.h"
#include "app/RunNames.h"
#include "platform/system/SystemFacts.h"
#include "base/TestSeams.h"
#include "archive/Zipper.h"
#include "log/Globals.h"

#include <cstdio>

int entryPoint(int argc, wchar_t** argv)
{
    dyn::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);

    const std::wstring stamp = makeRunStamp();
    const std::wstring baseName = programFileName() + L"_" + stamp;
    const std::wstring logPath = baseName + L".log";
    const std::wstring archivePath = baseName + L".zip";

    if (!fileLogger.open(logPath)) {
        // A run that could not even log did nothing: report it as a failed
        // run so that no script reads it as a successful removal.
        printf("Couldn't create log file!");
        fflush(stdout);
        return RunFailed;
    }

    initSystemFacts();

    try {
        // Inside the handler: a log that refuses even its first record ends
        // the run through the fatal path instead of aborting the process.
        fileLogger << L"[" << logDateTime << L"] - " << L"Begin" << L"\r\n";
        quarantineArchive.open(archivePath, false, kArchivePassword);
        if (seams::enabled(L"THROW")) throw 1;
        int code = runCleaning(argc, argv);
        if (code == RunRestart && !restartSystem()) {
            consoleLogger.ask(L"Restart Failed", L"Couldn't restart the system. Please restart manually.", 0, 3);
        }
        fileLogger << L"[" << logDateTime << L"] - " << L"End" << L"\r\n";
        return code;
    } catch (...) {
        // A failing sink must not turn the fatal path itself into a crash.
        try {
            consoleLogger << ConsoleColor(12) << L"Fatal error occured, consult support." << ConsoleColor(7)
                          << L"\r\n";
        } catch (...) {
        }
        try {
            fileLogger << L"[" << logDateTime << L"] - " << L"ERROR: " << L"Fatal error occured, consult support."
                       << L"\r\n";
            fileLogger << L"[" << logDateTime << L"] - " << L"End (crash)" << L"\r\n";
        } catch (...) {
        }
        return 255;
    }
}
