// Placeholder until the association and startup sub-scan lands.
#include "cleaner/DrevanixCleaner.h"

bool DrevanixCleaner::scanAssociationsAndStartup() { return true; }
