#pragma once
// The process-wide sinks: the console, the log file and the time stamp that
// starts every log record. All are built before the entry point runs.
#include "log/ConsoleHandler.h"
#include "log/LogFile.h"
#include "log/Manipulators.h"

extern ConsoleHandler consoleLogger;
extern LogFile fileLogger;
extern LogDateTime logDateTime;
