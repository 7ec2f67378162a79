#pragma once
// Sub-scan 5: the second variant ("XSW") and its keys below SOFTWARE.
#include "cleaner/scans/MaliciousContent.h"
#include "cleaner/scans/ScanUnit.h"

#include <cstdint>
#include <string>
#include <utility>

class XswScan : ScanUnit {
public:
    // `keyNames`: the further key names of the variant that the earlier
    // scans found named by its scripts.
    XswScan(ScanContext& context, XswKeyNames keyNames) : ScanUnit(context), keyNames_(std::move(keyNames)) {}

    void scanXswVariant();
    VisitResult checkXswSubkey(uint32_t view, RegistryKey& child, const std::wstring& parentPath,
                               const std::wstring& name);
    VisitResult backupXswValue(RegistryKey& key, const std::wstring& valueName,
                               std::wstring& text, const std::wstring& stored);
    VisitResult checkXswValue(RegistryKey& key, const std::wstring& valueName,
                              std::wstring& text, const std::wstring& stored);

private:
    XswKeyNames keyNames_;
};
