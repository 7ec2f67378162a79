#pragma once
// Sub-scans 2 to 4: the COM class registrations the threat hijacks.
#include "cleaner/scans/MaliciousContent.h"
#include "cleaner/scans/ScanUnit.h"

#include <cstdint>
#include <string>

class ClsidScan : ScanUnit {
public:
    explicit ClsidScan(ScanContext& context) : ScanUnit(context) {}

    void scanUserClsids();
    // Answers the further key names of the XSW variant that the scripts it
    // found name.
    XswKeyNames scanLocalServer32();
    void scanClsidRegistration();

    VisitResult checkUserClsid(RegistryKey& child, const std::wstring& parentPath, const std::wstring& name);
    VisitResult restoreLocalServer32(RegistryKey& key, const std::wstring& valueName,
                                     std::wstring& text, const std::wstring& stored);
    VisitResult checkEncodedScriptValue(RegistryKey& key, const std::wstring& valueName,
                                        std::wstring& text, const std::wstring& stored);
    VisitResult checkInvalidSubkey(RegistryKey& child, const std::wstring& parentPath, const std::wstring& name);
    VisitResult checkLocalServerSubkey(RegistryKey& child, const std::wstring& parentPath, const std::wstring& name);
    VisitResult processMachineLocalServer32(uint32_t access, const std::wstring& tag);

private:
    XswKeyNames xswKeyNames_;
};
