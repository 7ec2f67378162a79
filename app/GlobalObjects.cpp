// The process-wide objects, defined in one place so that they are built in
// this order and destroyed in the reverse order.
#include "archive/Zipper.h"
#include "log/Globals.h"

ConsoleHandler consoleLogger;
LogFile fileLogger;
utils::ZipperSafe quarantineArchive;
