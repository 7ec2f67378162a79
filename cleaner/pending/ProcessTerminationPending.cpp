// Placeholder until the host-process termination lands.
#include "cleaner/DrevanixCleaner.h"

void DrevanixCleaner::stopHostProcesses() {}
