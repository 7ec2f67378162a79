#pragma once
// The user-visible run between the "Begin" and "End" records.

enum RunCode {
    RunCleaned = 0,
    RunUsage = 1,
    RunNotFound = 2,
    RunRestart = 5,
    RunAlreadyRunning = 6,
    RunUnsupportedSystem = 8,
    RunFailed = 10,
};

int runCleaning(int argc, wchar_t** argv);
