// Placeholder until the content patterns land.
#include "cleaner/DrevanixCleaner.h"

bool DrevanixCleaner::isMaliciousContent(const std::wstring&) { return false; }
void DrevanixCleaner::collectXswKeyName(const std::wstring&) {}
