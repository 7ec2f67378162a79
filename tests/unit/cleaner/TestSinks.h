#pragma once
// What a run writes to, for the cleaner's unit tests: one log file (closed
// unless a LogCapture or RunCapture opens it on a scratch file), a console,
// an archive (opened by the tests that need one), a report, the scan records
// over them, a change path without a journal, the system facts a cleaner is
// made with (a default SystemFacts, as a case changes it) and a pattern
// matcher for the content tests. The test program has one of them,
// testSinks, as a run has one.
#include "cleaner/RunSinks.h"
#include "cleaner/patterns/PatternEngine.h"
#include "cleaner/traversal/ChangePath.h"
#include "cleaner/traversal/ScanRecords.h"

struct TestSinks {
    ConsoleHandler console;
    LogFile log;
    utils::ZipperSafe archive;
    report::RunReport report;
    RunSinks run{console, log, archive, report};
    scanlog::Records records{log, report};
    ChangePath changes{records};
    SystemFacts system;
    PatternMatcher matcher;
};

inline TestSinks testSinks;
