#pragma once
// What a run writes to, for the app's unit tests: a console and a log file
// (closed unless a RunCapture opens them on scratch files), an archive that
// is never opened and a report. The test program has one of them, appSinks,
// as a run has one.
#include "cleaner/RunSinks.h"

struct AppSinks {
    ConsoleHandler console;
    LogFile log;
    utils::ZipperSafe archive;
    report::RunReport report;
    RunSinks run{console, log, archive, report};
};

inline AppSinks appSinks;
