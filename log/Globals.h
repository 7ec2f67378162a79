#pragma once
// The process-wide sinks: the console and the log file. Both are built
// before the entry point runs. A log-file record starts with startRecord or
// one of its level forms (log/Records.h).
#include "log/ConsoleHandler.h"
#include "log/LogFile.h"
#include "log/Manipulators.h"

extern ConsoleHandler consoleLogger;
extern LogFile fileLogger;
