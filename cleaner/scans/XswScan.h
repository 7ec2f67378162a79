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
    VisitResult backupXswValue(RegistryKey& key, const std::wstring& valueName, std::wstring& text);
    VisitResult checkXswValue(RegistryKey& key, const std::wstring& valueName, std::wstring& text);

private:
    // The INFO record of a subkey the variant owns and, in detection, its
    // Found entry (the verdict comes from the values in it).
    void noteSubkey(const std::wstring& record, const RegistryKey& child);
};
