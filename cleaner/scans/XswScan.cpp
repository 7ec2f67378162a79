// Sub-scan 5: the second variant ("XSW"). It keeps its script in values of a
// key directly below SOFTWARE, in the machine hive or in a user hive. Keys
// named by the starting script (matched by their whole name, ignoring case;
// handed over by the earlier sub-scans) are backed up value by value and deleted; keys whose names carry
// the marker "xsw" lose their script values (backed up first) and are deleted.
#include "cleaner/patterns/ContentPatterns.h"
#include "cleaner/scans/XswScan.h"
#include "cleaner/traversal/SystemKeys.h"
#include "base/CaseFolding.h"
#include "cleaner/traversal/RegistryTraversal.h"
#include "cleaner/traversal/ScanRecords.h"
#include "platform/registry/NativeRegistry.h"
#include "report/RunReport.h"

using report::Action;
using report::Scan;

namespace {

const wchar_t softwareSubpath[] = L"SOFTWARE";
// Case-sensitive: a key named "XSW" is not the variant's.
const wchar_t xswMarker[] = L"xsw";
// The variant's binary payload; removed without a copy in the archive.
const wchar_t binaryImageValue[] = L"binaryImage32";
const wchar_t xswValuePrefix[] = L"xsw_value_";

}  // namespace

void XswScan::scanXswVariant()
{
    records.info(L"(XSW) Scanning for XSW variant...");
    auto xswSubkey32 = [this](RegistryKey& child, const std::wstring& parentPath, const std::wstring& name) {
        return checkXswSubkey(scanAccess32, child, parentPath, name);
    };
    auto xswSubkey64 = [this](RegistryKey& child, const std::wstring& parentPath, const std::wstring& name) {
        return checkXswSubkey(scanAccess64, child, parentPath, name);
    };
    forEachMachineSubkey(machine, changes, scanAccess32, softwareSubpath, xswSubkey32);
    forEachUserSubkey(machine, changes, scanAccess32, softwareSubpath, xswSubkey32);
    forEachMachineSubkey(machine, changes, scanAccess64, softwareSubpath, xswSubkey64);
    forEachUserSubkey(machine, changes, scanAccess64, softwareSubpath, xswSubkey64);
}

VisitResult XswScan::checkXswSubkey(uint32_t view, RegistryKey& child, const std::wstring& parentPath,
                                    const std::wstring& name)
{
    const std::wstring sub = std::wstring(softwareSubpath) + L"\\" + name;

    // Keys named by the starting script. Their values are copied into the
    // archive in detection as well, since the key goes with all of them.
    for (const std::wstring& keyName : keyNames_) {
        // The script names a key: only that key is the variant's, never a
        // vendor's key whose name merely contains it. An empty name
        // (adjacent separators in the script) names nothing.
        if (keyName.empty() || !upcaseEqualIgnoringCase(name, keyName)) continue;
        if (isSystemSoftwareKey(name)) {
            findings.notedKey(Scan::Xsw, Level::Info,
                              L"(XSW) Keeping system subkey: [" + parentPath + L" = " + name + L"]", Action::Kept,
                              child.fullPath, child.key.access);
            break;
        }
        executor.passKey(Scan::Xsw, L"(XSW) Found xsw additional subkey: [" + parentPath + L" = " + name + L"]",
                         child);
        auto xswBackupValue = [this](RegistryKey& key, const std::wstring& valueName,
                                     std::wstring& text, const std::wstring& stored) {
            return backupXswValue(key, valueName, text, stored);
        };
        forEachUserValue(machine, changes, view, sub, xswBackupValue);
        forEachMachineValue(machine, changes, view, sub, xswBackupValue);
        // Detection has reported the key on the way: the removal is all.
        return executor.removeKey(
            {Scan::Xsw, Verdict::Infected, L"", Claim::Info, L"(XSW) Deleting XSW subkey (1): " + name}, child);
    }

    if (name.find(xswMarker) != std::wstring::npos) {
        executor.passKey(Scan::Xsw, L"(XSW) Found xsw subkey: [" + parentPath + L" = " + name + L"]", child);
        auto xswCheckValue = [this](RegistryKey& key, const std::wstring& valueName,
                                    std::wstring& text, const std::wstring& stored) {
            return checkXswValue(key, valueName, text, stored);
        };
        forEachMachineValue(machine, changes, view, sub, xswCheckValue);
        forEachUserValue(machine, changes, view, sub, xswCheckValue);
        return executor.removeKey(
            {Scan::Xsw, Verdict::Infected, L"", Claim::Info, L"(XSW) Deleting XSW subkey (2): " + name}, child);
    }
    return Keep;
}

VisitResult XswScan::backupXswValue(RegistryKey& key, const std::wstring& valueName,
                                    std::wstring& text, const std::wstring& stored)
{
    records.info(L"[ZIP] Adding XSW value to the zip file: valueName: '" + valueName + L"', keyName: [" + key.key.path +
                 L"]");
    findings.copyToArchive(xswValuePrefix + valueName, stored);
    return Keep;
}

VisitResult XswScan::checkXswValue(RegistryKey& key, const std::wstring& valueName,
                                   std::wstring& text, const std::wstring& stored)
{
    const bool binaryImage = valueName == binaryImageValue;
    if (!binaryImage && !isXswScript(context.patterns, records.log(), text)) return Keep;
    const std::wstring item = L"infected value [" + valueName + L"]";
    // The binary payload is removed without a copy in the archive.
    const ArchiveCopy copy =
        binaryImage ? ArchiveCopy() : ArchiveCopy{xswValuePrefix + valueName, L"[ZIP] logging them!"};
    return executor.removeValue({Scan::Xsw, Verdict::Infected, L"Found " + item, Claim::Info, L"Deleted " + item, copy},
                                key, valueName, text, stored);
}
