// The process-wide sinks, defined in one place so that they are built in this
// order and destroyed in the reverse order, and so that log links without app.
#include "log/Globals.h"

ConsoleHandler consoleLogger;
LogFile fileLogger;
