#pragma once
// The user-visible run between the "Begin" and "End" records: operating
// system check, banner and system description, command line, single-instance
// guard, detection, the removal question, cleaning under a status row, the
// result and restart questions. Returns the run code (the exit code) and
// notes the outcome, the modes and whether a restart is due in the run's
// report; everything goes to `sinks`, the run's console, log, archive and
// report. A refused console or log write throws LoggerException (the
// file-system redirection is restored and the cleaner destroyed while it
// unwinds).
#include "cleaner/ICleaner.h"
#include "cleaner/RunSinks.h"
#include "platform/system/SystemFacts.h"

#include <functional>
#include <memory>
#include <string>

enum RunCode {
    RunCleaned = 0,
    RunUsage = 1,
    RunNotFound = 2,
    RunRestart = 5,
    RunAlreadyRunning = 6,
    RunUnsupportedSystem = 8,
    RunFailed = 10,
    // /r: removed, and the restart that the cleaning needs is left to the
    // administrator (ERROR_SUCCESS_REBOOT_REQUIRED).
    RunRestartLeft = 3010,
};

// The run with the product's cleaner and instance mutex on the system
// `system` describes (read by the entry point); a cleaning keeps what it
// changes in the undo journal `undoJournalPath`.
int runCleaning(RunSinks& sinks, const SystemFacts& system, int argc, wchar_t** argv,
                const std::wstring& undoJournalPath);

// What a run is made with: the cleaner (constructed after the start-up
// checks, writing to the run's sinks), the name of the single-instance
// mutex and the facts of the system the program runs on (an undo run's live
// machine).
struct RunEnvironment {
    std::function<std::unique_ptr<ICleaner>(RunSinks&)> makeCleaner;
    std::wstring instanceMutexName;
    SystemFacts system;
};
int runCleaning(RunSinks& sinks, int argc, wchar_t** argv, const RunEnvironment& environment);

// The program file name + "-1BAA765A-E44E-469e-B638-A16AFF961FF0".
std::wstring instanceMutexName();
