// Minimal cleaning run: nothing is scanned yet.
#include "app/CleaningRun.h"

int runCleaning(int, wchar_t**) { return RunNotFound; }
