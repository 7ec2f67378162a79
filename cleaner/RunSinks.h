#pragma once
// What one run writes to: the console, the log file, the quarantine archive
// and the run report. The entry point builds them and passes them down to
// the run, the cleaner and the undo; nothing reaches them any other way.
#include "archive/Zipper.h"
#include "log/ConsoleHandler.h"
#include "log/LogFile.h"
#include "report/RunReport.h"

struct RunSinks {
    ConsoleHandler& console;
    LogFile& log;
    utils::IZipper& archive;
    report::RunReport& report;
};
