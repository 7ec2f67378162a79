// Placeholders until the registry sub-scans land.
#include "cleaner/DrevanixCleaner.h"

void DrevanixCleaner::scanAutorunValues() {}
void DrevanixCleaner::scanUserClsids() {}
void DrevanixCleaner::scanLocalServer32() {}
void DrevanixCleaner::scanClsidRegistration() {}
void DrevanixCleaner::scanXswVariant() {}
