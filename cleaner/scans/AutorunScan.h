#pragma once
// Sub-scan 1: the autorun values (Run, RunOnce and the Explorer Run policy
// keys, machine and every loaded user hive).
#include "cleaner/scans/MaliciousContent.h"
#include "cleaner/scans/ScanUnit.h"

#include <string>

class AutorunScan : ScanUnit {
public:
    explicit AutorunScan(ScanContext& context) : ScanUnit(context) {}

    // Answers the further key names of the XSW variant that the scripts it
    // found name.
    XswKeyNames scanAutorunValues();
    VisitResult checkAutorunString(RegistryKey& key, const std::wstring& valueName,
                                   std::wstring& text, const std::wstring& stored);

private:
    XswKeyNames xswKeyNames_;
};
