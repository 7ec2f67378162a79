// Sub-scans whose bodies have not landed yet: each does nothing. Every one
// moves out of this file into its own when it is built.
#include "cleaner/DrevanixCleaner.h"

bool DrevanixCleaner::backupToArchive(const std::wstring&, const std::wstring&) { return false; }
bool DrevanixCleaner::isMaliciousContent(const std::wstring&) { return false; }
void DrevanixCleaner::collectXswKeyName(const std::wstring&) {}
void DrevanixCleaner::scanAutorunValues() {}
void DrevanixCleaner::scanUserClsids() {}
void DrevanixCleaner::scanLocalServer32() {}
void DrevanixCleaner::scanClsidRegistration() {}
void DrevanixCleaner::scanXswVariant() {}
bool DrevanixCleaner::scanAssociationsAndStartup() { return true; }
void DrevanixCleaner::stopHostProcesses() {}
