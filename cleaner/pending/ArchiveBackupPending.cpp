// Placeholder until the archive backup lands.
#include "cleaner/DrevanixCleaner.h"

bool DrevanixCleaner::backupToArchive(const std::wstring&, const std::wstring&) { return false; }
