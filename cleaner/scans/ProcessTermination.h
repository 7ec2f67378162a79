#pragma once
// Stopping the script host processes that would write the removed registry
// data back while the cleaning runs.
#include "cleaner/scans/ScanContext.h"

// Stops every COM surrogate and registration host that does not run as
// LocalSystem, each through the change path, with its records.
void stopHostProcesses(ScanContext& context);
