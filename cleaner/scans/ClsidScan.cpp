// Sub-scans 2 to 4: the COM class registrations the threat hijacks.
//  - every user's class keys {73E709EA-...} and {AB8902B4-...} (deleted);
//  - the LocalServer32 command of {73E709EA-...} in the machine classes
//    (repaired to the WMI provider host), its one-letter values holding
//    encoded script ("#@~") and its subkeys with unprintable names;
//  - a LocalServer32 subkey under {AB8902B4-...} in the machine classes.
#include "cleaner/scans/MaliciousContent.h"
#include "platform/system/SystemFacts.h"
#include "cleaner/scans/ClsidScan.h"
#include "base/CaseFolding.h"
#include "cleaner/traversal/RegistryTraversal.h"
#include "cleaner/traversal/ScanRecords.h"
#include "platform/registry/NativeRegistry.h"
#include "report/RunReport.h"

#include <utility>

using report::Action;
using report::Scan;

namespace {

const wchar_t hijackedClsid[] = L"{73E709EA-5D93-4B2E-BBB0-99B7938DA9E4}";
const wchar_t registeredClsid[] = L"{AB8902B4-09CA-4BB6-B78D-A8F59079A8D5}";
const wchar_t localServerSubpath[] =
    L"SOFTWARE\\Classes\\CLSID\\{73E709EA-5D93-4B2E-BBB0-99B7938DA9E4}\\LocalServer32";
const wchar_t registrationSubpath[] = L"SOFTWARE\\Classes\\CLSID\\{AB8902B4-09CA-4bb6-B78D-A8F59079A8D5}";
const wchar_t userClsidSubpath[] = L"SOFTWARE\\Classes\\CLSID";

// The encoded-script marker of the script encoder ("#@~^...").
const wchar_t encodedScriptMarker[] = L"#@~";

// The original LocalServer32 commands, by Windows release: the 5.x releases
// registered the class with the full path in the Windows folder (System32,
// or SysWOW64 for 32-bit registrations on 64-bit Windows), later ones with
// the expandable path.
const wchar_t wmiHostSystem32[] = L"\\System32\\wbem\\wmiprvse.exe";
const wchar_t wmiHostSysWow64[] = L"\\SysWOW64\\wbem\\wmiprvse.exe";
const wchar_t wmiHostExpandable[] = L"%systemroot%\\System32\\wbem\\wmiprvse.exe";

// Version classes of Windows 2000, XP, XP x64 and Server 2003; of Vista,
// Server 2008, 7, Server 2008 R2, 8, Server 2012, 8.1, Server 2012 R2, 10,
// 11 and the servers since 2016 (all of which register the class with the
// expandable path).
constexpr uint32_t classesNt5 = 0x1 | 0x2 | 0x4 | 0x8;
constexpr uint32_t classesNt6 = 0x20 | 0x40 | 0x80 | 0x100 | 0x200 | 0x400 | 0x800 | 0x1000 | 0x2000 | 0x4000;

// Control characters, space, DEL and everything beyond ASCII.
bool isInvalidNameCharacter(wchar_t c) { return c <= 32 || c >= 127; }

// The command that the class was registered with on this release, in
// `command`. False when no original is known for the release; true with an
// empty command when it lies in the Windows folder and the system does not
// tell where that is.
// The release and its Windows folder are those of the machine being cleaned.
bool originalLocalServerCommand(const TargetMachine& machine, std::wstring& command)
{
    command.clear();
    if (machine.versionClass() & classesNt5) {
        // Wherever that system keeps its Windows folder (it need not be
        // C:\WINDOWS), as it names the folder itself.
        const std::wstring windows = machine.ownWindowsFolder();
        if (!windows.empty()) command = windows + (machine.wow64() ? wmiHostSysWow64 : wmiHostSystem32);
        return true;
    }
    if (machine.versionClass() & classesNt6) {
        command = wmiHostExpandable;
        return true;
    }
    return false;
}

}  // namespace

// ---- sub-scan 2: user class keys ---------------------------------------------

void ClsidScan::scanUserClsids()
{
    records.info(L"Processing classes...");
    auto userClsid = [this](RegistryKey& child, const std::wstring& parentPath, const std::wstring& name) {
        return checkUserClsid(child, parentPath, name);
    };
    forEachUserSubkey(machine, changes, scanAccess32, userClsidSubpath, userClsid);
    forEachUserSubkey(machine, changes, scanAccess64, userClsidSubpath, userClsid);
}

VisitResult ClsidScan::checkUserClsid(RegistryKey& child, const std::wstring& parentPath, const std::wstring& name)
{
    const std::wstring keyPath = parentPath + L"\\" + name;
    records.info(L"Processing clsid [" + keyPath + L"]");
    const std::wstring upper = asciiUpper(name);
    if (upper != hijackedClsid && upper != registeredClsid) return Keep;
    return executor.removeKey({Scan::UserClsid, Verdict::Infected, L"Found suspicious classid [" + keyPath + L"]",
                               Claim::Info, L"Deleted classid [" + keyPath + L"]"},
                              child);
}

// ---- sub-scan 3: the hijacked LocalServer32 registration -----------------------

XswKeyNames ClsidScan::scanLocalServer32()
{
    const std::wstring localServer = localServerSubpath;

    records.info(L"Processing [HKLM\\" + localServer + L"]...");
    processMachineLocalServer32(scanAccess32, std::wstring());
    processMachineLocalServer32(scanAccess64, std::wstring());

    records.info(L"Processing invalid values in [HKLM\\" + localServer + L"]...");
    auto encodedScriptValue = [this](RegistryKey& key, const std::wstring& valueName,
                                     std::wstring& text, const std::wstring& stored) {
        return checkEncodedScriptValue(key, valueName, text, stored);
    };
    auto invalidSubkey = [this](RegistryKey& child, const std::wstring& parentPath, const std::wstring& name) {
        return checkInvalidSubkey(child, parentPath, name);
    };
    forEachMachineValue(machine, changes, scanAccess32, localServer, encodedScriptValue);
    forEachMachineValue(machine, changes, scanAccess64, localServer, encodedScriptValue);

    records.info(L"Processing invalid subkeys in [HKLM\\" + localServer + L"]...");
    forEachMachineSubkey(machine, changes, scanAccess32, localServer, invalidSubkey);
    forEachMachineSubkey(machine, changes, scanAccess64, localServer, invalidSubkey);
    return std::move(xswKeyNames_);
}

VisitResult ClsidScan::processMachineLocalServer32(uint32_t access, const std::wstring& tag)
{
    RegistryKey key;
    if (!openMachineKey(machine, records, key, access, localServerSubpath)) return Keep;
    key.tag = tag;
    return processValueStrings(changes, key, std::wstring(),
                               [this](RegistryKey& k, const std::wstring& valueName,
                                      std::wstring& text, const std::wstring& stored) {
                                   return restoreLocalServer32(k, valueName, text, stored);
                               });
}

VisitResult ClsidScan::restoreLocalServer32(RegistryKey& key, const std::wstring& valueName,
                                            std::wstring& text, const std::wstring& stored)
{
    records.info(L"Processing value [" + valueName + L"] = [" + text + L"]");
    if (!isMaliciousContent(context, text, xswKeyNames_)) return Keep;
    // The value is set back to the command the class was registered with on
    // the release being cleaned; where none is known, it stays.
    std::wstring original;
    const bool known = originalLocalServerCommand(machine, original);
    const wchar_t* noOriginal = known ? L"Could not read the Windows folder!" : L"Unknown OS version!";
    return executor.restoreValue({Scan::LocalServer32, Verdict::Infected,
                                  L"Found infected value [" + valueName + L"] = '" + text + L"'", Claim::Info,
                                  L"Restored infected value to original [" + original + L"]", {L"autorun_js", L""}},
                                 key, valueName, text, stored, original, noOriginal);
}

VisitResult ClsidScan::checkEncodedScriptValue(RegistryKey& key, const std::wstring& valueName,
                                               std::wstring& text, const std::wstring& stored)
{
    const std::wstring shown = L"value [" + valueName + L"] = [" + text + L"]";
    records.info(L"Processing " + shown);
    const bool suspicious = valueName.size() == 1 && text.compare(0, 3, encodedScriptMarker) == 0;
    if (!suspicious) return Keep;
    // A one-letter value of encoded script is reported and removed, but on its
    // own does not make detection answer that the threat is present.
    return executor.removeValue({Scan::LocalServer32, Verdict::Suspicious, L"Found suspicious " + shown,
                                 Claim::Warning, L"Deleted suspicious " + shown},
                                key, valueName, text, stored);
}

VisitResult ClsidScan::checkInvalidSubkey(RegistryKey& child, const std::wstring& parentPath, const std::wstring& name)
{
    const std::wstring keyPath = parentPath + L"\\" + name;
    records.info(L"Processing subkey [" + keyPath + L"]");
    // An invalid name alone does not make detection answer that the threat
    // is present. Detection reports the key once per offending character;
    // cleaning removes it at the first.
    const Finding finding{Scan::LocalServer32, Verdict::Suspicious, L"Found invalid subkey [" + keyPath + L"]",
                          Claim::Info, L"Deleted invalid subkey [" + keyPath + L"]"};
    for (wchar_t c : name) {
        if (isInvalidNameCharacter(c) && executor.removeKey(finding, child) == Remove) return Remove;
    }
    return Keep;
}

// ---- sub-scan 4: the registration's LocalServer32 subkey ----------------------

void ClsidScan::scanClsidRegistration()
{
    const std::wstring registration = registrationSubpath;
    records.info(L"Processing [HKLM\\" + registration + L"]...");
    auto localServerSubkey = [this](RegistryKey& child, const std::wstring& parentPath, const std::wstring& name) {
        return checkLocalServerSubkey(child, parentPath, name);
    };
    forEachMachineSubkey(machine, changes, scanAccess32, registration, localServerSubkey);
    forEachMachineSubkey(machine, changes, scanAccess64, registration, localServerSubkey);
}

VisitResult ClsidScan::checkLocalServerSubkey(RegistryKey& child, const std::wstring& parentPath,
                                              const std::wstring& name)
{
    const std::wstring keyPath = parentPath + L"\\" + name;
    records.info(L"Processing subkey [" + keyPath + L"]");
    if (asciiLower(name) != L"localserver32") return Keep;
    return executor.removeKey({Scan::ClsidRegistration, Verdict::Infected,
                               L"Found suspicous subkey [" + keyPath + L"]", Claim::Info,
                               L"Deleted subkey [" + keyPath + L"]"},
                              child);
}
