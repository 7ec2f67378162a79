#pragma once
// Sub-scan 5: the second variant ("XSW") and its keys below SOFTWARE.
#include "cleaner/scans/ScanUnit.h"

#include <cstdint>
#include <string>

class XswScan : ScanUnit {
public:
    explicit XswScan(ScanContext& context) : ScanUnit(context) {}

    void scanXswVariant();
    VisitResult checkXswSubkey(uint32_t view, RegistryKey& child, const std::wstring& parentPath,
                               const std::wstring& name);
    VisitResult backupXswValue(RegistryKey& key, const std::wstring& valueName,
                               std::wstring& text, const std::wstring& stored);
    VisitResult checkXswValue(RegistryKey& key, const std::wstring& valueName,
                              std::wstring& text, const std::wstring& stored);
};
