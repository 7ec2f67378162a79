// Services whose command is the threat's (see ServiceScan.h).
#include "cleaner/scans/ServiceScan.h"
#include "cleaner/scans/ControlSets.h"

#include "base/CaseFolding.h"
#include "cleaner/scans/FamilyCommand.h"
#include "cleaner/traversal/RegistryTraversal.h"
#include "cleaner/traversal/ScanRecords.h"
#include "cleaner/traversal/ValueStrings.h"
#include "platform/registry/NativeRegistry.h"
#include "platform/services/ServiceManager.h"
#include "report/RunReport.h"

#include <algorithm>
#include <iterator>

using report::Scan;

namespace {

// Set as the report's current place while ImagePath values are judged, and quoted in every
// ImagePath finding text.
const wchar_t kImagePlace[] = L"Services ImagePath";
// Set as the report's current place once a FailureCommand is found to be the threat's; it covers
// the FailureActions rewrite too.
const wchar_t kFailurePlace[] = L"Services FailureCommand";
// Prefix under which the archive keeps every command string this scan removes or restores, whether
// from ImagePath or from FailureCommand.
const wchar_t kArchivePrefix[] = L"service_cmd";
// KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | READ_CONTROL in the 64-bit
// view: what is only read (the current control set's link, Select) is
// opened with no right to change it.
constexpr uint32_t kReadOnly64 = 0x20109;

// Five little-endian 32-bit fields, so the count sits at byte 12 and the first {type, delay} pair
// starts at byte 20; pair i is at 20 + 8*i.
constexpr size_t kFailureHeader = 20;  // reset period, reboot message, command, count, offset
// Only these three action types are written or tested; any other stored type is neither turned
// into something else nor counts as a restart.
constexpr uint32_t kActionNone = 0, kActionRestart = 1, kActionRunCommand = 3;

// Windows' own services (2000 to 11): a service of one of these names whose
// ImagePath is the threat's is a genuine service whose path was changed.
const wchar_t* const kWindowsServices[] = {
    L"AeLookupSvc", L"ALG", L"AppHostSvc", L"AppIDSvc", L"Appinfo", L"AppMgmt", L"AppReadiness", L"AppXSvc",
    L"AudioEndpointBuilder", L"Audiosrv", L"BFE", L"BITS", L"BrokerInfrastructure", L"Browser", L"BthServ",
    L"CertPropSvc", L"ClipSVC", L"COMSysApp", L"CryptSvc", L"CscService", L"DcomLaunch", L"DeviceInstall",
    L"Dhcp", L"DiagTrack", L"Dnscache", L"dot3svc", L"DPS", L"DsmSvc", L"EapHost", L"EFS", L"EventLog",
    L"EventSystem", L"Fax", L"fdPHost", L"FDResPub", L"FontCache", L"gpsvc", L"hidserv", L"HTTP", L"IKEEXT",
    L"iphlpsvc", L"KeyIso", L"LanmanServer", L"LanmanWorkstation", L"lltdsvc", L"lmhosts", L"LSM", L"Messenger",
    L"MMCSS", L"MpsSvc", L"MSDTC", L"MSiSCSI", L"msiserver", L"napagent", L"Netlogon", L"Netman", L"netprofm",
    L"NlaSvc", L"nsi", L"PcaSvc", L"PlugPlay", L"PolicyAgent", L"Power", L"ProfSvc", L"ProtectedStorage",
    L"RasAuto", L"RasMan", L"RemoteAccess", L"RemoteRegistry", L"RpcEptMapper", L"RpcLocator", L"RpcSs",
    L"SamSs", L"SCardSvr", L"Schedule", L"SCPolicySvc", L"seclogon", L"SENS", L"SessionEnv", L"SharedAccess",
    L"ShellHWDetection", L"Spooler", L"sppsvc", L"SSDPSRV", L"SstpSvc", L"StiSvc", L"StorSvc", L"SysMain",
    L"SystemEventsBroker", L"TabletInputService", L"TapiSrv", L"TermService", L"Themes", L"TimeBrokerSvc",
    L"TrkWks", L"TrustedInstaller", L"UmRdpService", L"upnphost", L"UserManager", L"UsoSvc", L"UxSms",
    L"VaultSvc", L"vds", L"VSS", L"W32Time", L"WbioSrvc", L"Wcmsvc", L"WdiServiceHost", L"WdiSystemHost",
    L"WebClient", L"Wecsvc", L"WerSvc", L"WinDefend", L"WinHttpAutoProxySvc", L"Winmgmt", L"WinRM", L"Wlansvc",
    L"wmiApSrv", L"WPDBusEnum", L"wscsvc", L"WSearch", L"wuauserv", L"wudfsvc", L"WwanSvc", L"xmlprov",
};

// Little-endian; the caller keeps at + 3 inside the data. The top byte is widened before the shift
// by 24 so it is never shifted as a signed int. Example: bytes 03 00 00 00 give 3.
uint32_t readU32(const std::vector<uint8_t>& data, size_t at)
{
    return data[at] | (data[at + 1] << 8) | (data[at + 2] << 16) | (static_cast<uint32_t>(data[at + 3]) << 24);
}

// Inverse of readU32: least significant byte first, the other bytes of the vector untouched.
void writeU32(std::vector<uint8_t>& data, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i) data[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Only REG_SZ and REG_EXPAND_SZ count as commands; a value of any other type is treated as absent.
bool isText(uint32_t type) { return type == regSz || type == regExpandSz; }

}  // namespace

// Two passes: the first decides whether any action runs the command and whether any restarts, so
// the replacement is the same for every run-command pair wherever the restart stands in the list.
bool withoutRunCommandActions(std::vector<uint8_t>& data)
{
    // Too short to hold the count: nothing is read, false, data unchanged.
    if (data.size() < kFailureHeader) return false;
    // The count as stored, bounded by what the data holds.
    const size_t count = std::min<size_t>(readU32(data, 12), (data.size() - kFailureHeader) / 8);
    bool runs = false, restarts = false;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t type = readU32(data, kFailureHeader + 8 * i);
        runs = runs || type == kActionRunCommand;
        restarts = restarts || type == kActionRestart;
    }
    // No run-command action: false before anything is written, so the caller writes nothing back.
    if (!runs) return false;
    for (size_t i = 0; i < count; ++i) {
        const size_t at = kFailureHeader + 8 * i;
        // Example: {restart, run-command, none} becomes {restart, restart, none}; {run-command}
        // alone becomes {none}. The delays stay as stored.
        if (readU32(data, at) == kActionRunCommand) writeU32(data, at, restarts ? kActionRestart : kActionNone);
    }
    return true;
}

// Linear search with ASCII case folding, so "WUAUSERV" matches "wuauserv".
bool isWindowsServiceName(const std::wstring& name)
{
    return std::any_of(std::begin(kWindowsServices), std::end(kWindowsServices),
                       [&name](const wchar_t* known) { return asciiEqualIgnoringCase(name, known); });
}

// Order matters: the ImagePath of every service in every control set is read first, and only then
// is each key judged and changed, so kindOf sees all sets before anything goes.
XswKeyNames ServiceScan::scanServices()
{
    records.report().setCurrentPlace(kImagePlace);
    // The offline case returns no XSW key names and leaves the place cleared, as the online path
    // also does on return.
    if (machine.offline()) {
        // The offline installation's SYSTEM hive is not mounted: its
        // services are not read, and not said to be clean.
        records.info(L"Not reading the services of the offline installation: its SYSTEM hive is not mounted");
        records.report().setCurrentPlace(std::wstring());
        return {};
    }
    const std::vector<ControlSet> sets = controlSetsOf(machine, records);
    // A full first pass: a service whose genuine path sits only in a later set would otherwise be
    // judged the threat's own and deleted in the earlier set.
    for (const ControlSet& set : sets) readImages(set);
    for (const ControlSet& set : sets) {
        const std::wstring path = L"SYSTEM\\" + set.name + L"\\Services";
        records.info(L"Processing [HKLM\\" + path + L"] (" + kImagePlace + L", " + kFailurePlace + L")...");
        static_cast<void>(forEachMachineSubkey(
            machine, changes, scanAccess64, path,
            [this, &set](RegistryKey& child, const std::wstring& parentPath, const std::wstring& name) {
                return checkService(set, child, parentPath, name);
            }));
    }
    records.report().setCurrentPlace(std::wstring());
    // The names familyCommandPart gathered over both passes go to the caller.
    return std::move(xswKeyNames_);
}

// Each service gets one Image per set it appears in, even with ImagePath missing or not text
// (present stays false), so imageIn can tell the set holds its key.
void ServiceScan::readImages(const ControlSet& set)
{
    static_cast<void>(forEachMachineSubkey(
        machine, changes, scanAccess64, L"SYSTEM\\" + set.name + L"\\Services",
        [this, &set](RegistryKey& child, const std::wstring&, const std::wstring& name) {
            Image image;
            image.set = set.name;
            uint32_t type = 0;
            std::vector<uint8_t> data;
            if (child.key.queryValue(L"ImagePath", type, data).ok() && isText(type)) {
                image.present = true;
                image.stored = textUpToNul(data);
                // familyCommandPart both answers whether the string holds the threat's command and
                // may add to xswKeyNames_.
                image.family = familyCommandPart(context, image.stored, xswKeyNames_) != std::wstring::npos;
            }
            // Keyed in lower case so one service spelled differently in two control sets groups
            // under one entry.
            images_[asciiLower(name)].push_back(std::move(image));
            // This pass only reads; no key is removed.
            return Keep;
        }));
}

// Null when the service was not met in `set` during readImages, or when its name has no entry at
// all.
const ServiceScan::Image* ServiceScan::imageIn(const std::wstring& name, const std::wstring& set) const
{
    const auto found = images_.find(asciiLower(name));
    if (found == images_.end()) return nullptr;
    for (const Image& image : found->second)
        if (asciiEqualIgnoringCase(image.set, set)) return &image;
    return nullptr;
}

// Example: ControlSet001 holds the threat's command and ControlSet002 a genuine path:
// GenuineChanged. Every set holds the threat's command and the name is not Windows': FamilyOwn. A
// key with no string ImagePath is no genuine copy.
ServiceScan::Kind ServiceScan::kindOf(const std::wstring& name) const
{
    const auto found = images_.find(asciiLower(name));
    if (found == images_.end()) return Kind::Clean;
    const std::vector<Image>& images = found->second;
    const bool family = std::any_of(images.begin(), images.end(), [](const Image& i) { return i.family; });
    if (!family) return Kind::Clean;
    const bool genuineCopy =
        std::any_of(images.begin(), images.end(), [](const Image& i) { return i.present && !i.family; });
    // A name of Windows' own services is GenuineChanged even with no genuine copy anywhere, so
    // such a service is never deleted.
    return genuineCopy || isWindowsServiceName(name) ? Kind::GenuineChanged : Kind::FamilyOwn;
}

// The first present, non-threat path in the order readImages met the control sets.
std::wstring ServiceScan::genuineImage(const std::wstring& name) const
{
    const auto found = images_.find(asciiLower(name));
    if (found == images_.end()) return std::wstring();
    for (const Image& image : found->second)
        if (image.present && !image.family) return image.stored;
    return std::wstring();
}

// The kind is decided by name over all sets, the action per set: a FamilyOwn key goes in every
// set, even where its own ImagePath is not the threat's.
VisitResult ServiceScan::checkService(const ControlSet& set, RegistryKey& child, const std::wstring& parentPath,
                                      const std::wstring& name)
{
    const std::wstring keyPath = parentPath + L"\\" + name;
    const Image* image = imageIn(name, set.name);
    switch (kindOf(name)) {
    case Kind::FamilyOwn:
        removeFamilyService(set, child, keyPath, name, image);
        // The whole key goes, so its FailureCommand needs no check of its own.
        return Keep;
    case Kind::GenuineChanged:
        // Only the sets whose own ImagePath is the threat's are restored; a set already holding a
        // genuine path is left alone.
        if (image != nullptr && image->family) restoreImagePath(child, keyPath, name);
        break;
    case Kind::Clean: break;
    }
    // Clean and GenuineChanged services both get their FailureCommand checked.
    checkFailureCommand(child, keyPath);
    return Keep;
}

void ServiceScan::removeFamilyService(const ControlSet& set, RegistryKey& child, const std::wstring& keyPath,
                                      const std::wstring& name, const Image* image)
{
    records.report().setCurrentPlace(kImagePlace);
    // False when this set's key holds no threat's ImagePath but another set does; the finding then
    // names the other control set.
    const bool holdsCommand = image != nullptr && image->family;
    const std::wstring shown =
        holdsCommand ? L": value [ImagePath] = '" + image->stored + L"'" : L": the threat's service, in another control set";
    const Finding finding{Scan::AutostartPlaces, Verdict::Infected,
                          L"Found infected key [" + keyPath + L"] (" + kImagePlace + L")" + shown, Claim::Info,
                          L"Deleted infected key [" + keyPath + L"] (" + kImagePlace + L")"};
    // Only the current set's key goes through the service manager, so a service found in several
    // sets is stopped and deleted once.
    const bool throughManager = set.current && !machine.offline();
    executor.changeKey(finding, keyPath, child.key.access, [&] {
        // The key goes whole: its command is kept in the archive as every removed string is.
        if (holdsCommand) static_cast<void>(findings.copyToArchive(kArchivePrefix, image->stored));
        // The callback always answers true, so whatever stopAndDelete reports, the key removal
        // goes on.
        static_cast<void>(executor.removeOpenKeyAfter(finding, child.key, keyPath, [&] {
            // The keys go whatever the manager answers: at the next start
            // nothing of the service is left.
            if (throughManager) stopAndDelete(name);
            return true;
        }));
    });
}

// Deleted, AlreadyMarked and NotInstalled are logged as info and return; the other outcomes log an
// error and mark the removal as failed. Example: StillRunning is marked for deletion yet counts as
// a failure.
void ServiceScan::stopAndDelete(const std::wstring& name)
{
    const ServiceRemoval removal = removeService(name);
    const std::wstring service = L"service [" + name + L"]";
    // Built for every outcome but quoted only by the three that carry a system error.
    const std::wstring error = L" (error " + std::to_wstring(removal.error) + L")";
    switch (removal.outcome) {
    case ServiceRemoval::Outcome::Deleted:
        records.info(std::wstring(removal.wasRunning ? L"Stopped and deleted " : L"Deleted ") + service +
                     L" through the service manager");
        return;
    case ServiceRemoval::Outcome::AlreadyMarked:
        records.info(L"The service manager had " + service + L" marked for deletion already");
        return;
    case ServiceRemoval::Outcome::NotInstalled:
        records.info(L"The service manager does not hold " + service + L": its keys alone go");
        return;
    case ServiceRemoval::Outcome::StillRunning:
        records.error(L"The service manager marked " + service +
                      L" for deletion, but it did not stop: it runs until the restart");
        break;
    case ServiceRemoval::Outcome::ManagerRefused:
        records.error(L"Could not open the service manager to delete " + service + error);
        break;
    case ServiceRemoval::Outcome::NotOpened:
        records.error(L"Could not open " + service + L" to stop and delete it" + error);
        break;
    case ServiceRemoval::Outcome::Failed:
        records.error(L"The service manager could not delete " + service + error);
        break;
    }
    // Reached only through the break cases.
    findings.removalFailed = true;
}

void ServiceScan::restoreImagePath(RegistryKey& child, const std::wstring& keyPath, const std::wstring& name)
{
    records.report().setCurrentPlace(kImagePlace);
    // Empty when no set holds a genuine path; for a GenuineChanged service that happens only
    // through its Windows name, which the failure text below states.
    const std::wstring genuine = genuineImage(name);
    static_cast<void>(processValueStrings(
        changes, child, L"ImagePath",
        [&](RegistryKey& key, const std::wstring& valueName, std::wstring& text, const std::wstring& stored) {
            // Each string is checked again as read in this visit; one that is not the threat's is
            // kept.
            if (familyCommandPart(context, stored, xswKeyNames_) == std::wstring::npos) return Keep;
            const std::wstring shown = L"value [" + valueName + L"] = '" + stored + L"'";
            text = stored;
            return executor.restoreValue(
                {Scan::AutostartPlaces, Verdict::Infected,
                 L"Found infected " + shown + L" of service key [" + keyPath + L"] (" + kImagePlace + L")",
                 Claim::Info,
                 L"Restored infected value [" + valueName + L"] of service key [" + keyPath + L"] to '" + genuine +
                     L"' (" + kImagePlace + L")",
                 {kArchivePrefix, L""}},
                key, valueName, text, stored, genuine,
                L"Could not restore value [" + valueName + L"] of service key [" + keyPath + L"] (" + kImagePlace +
                    L"): [" + name + L"] is a service of Windows and no control set holds its genuine path");
        }));
}

void ServiceScan::checkFailureCommand(RegistryKey& child, const std::wstring& keyPath)
{
    uint32_t type = 0;
    std::vector<uint8_t> data;
    // Missing or non-text FailureCommand: nothing to do.
    if (child.key.queryValue(L"FailureCommand", type, data).failed() || !isText(type)) return;
    // Checked before the place is set and the value visited, so a clean command changes no current
    // place.
    if (familyCommandPart(context, textUpToNul(data), xswKeyNames_) == std::wstring::npos) return;
    records.report().setCurrentPlace(kFailurePlace);
    const VisitResult result = processValueStrings(
        changes, child, L"FailureCommand",
        [&](RegistryKey& key, const std::wstring& valueName, std::wstring&, const std::wstring& stored) {
            if (familyCommandPart(context, stored, xswKeyNames_) == std::wstring::npos) return Keep;
            const std::wstring shown = L"value [" + valueName + L"] = '" + stored + L"'";
            return executor.removeValue({Scan::AutostartPlaces, Verdict::Infected,
                                         L"Found infected " + shown + L" of service key [" + keyPath + L"] (" +
                                             kFailurePlace + L")",
                                         Claim::Info,
                                         L"Deleted infected " + shown + L" of service key [" + keyPath + L"] (" +
                                             kFailurePlace + L")",
                                         {kArchivePrefix, L""}},
                                        key, valueName, stored, stored);
        });
    // FailureActions change only in cleaning and only after the FailureCommand was actually
    // removed; in detection, or when the removal failed, they stay as stored.
    if (executor.mode() != FindingExecutor::Mode::Cleaning || result != Remove) return;
    // The failure actions that ran the command run nothing of it any more.
    std::vector<uint8_t> actions;
    // Only REG_BINARY data has the layout withoutRunCommandActions reads.
    if (child.key.queryValue(L"FailureActions", type, actions).failed() || type != regBinary) return;
    // A copy is edited, so when no run-command action is found nothing is written.
    std::vector<uint8_t> repaired = actions;
    if (!withoutRunCommandActions(repaired)) return;
    // The info record is made through `claims`, which the rewrite below receives.
    scanlog::ChangeClaims claims(records);
    records.claimedInfo(L"Restored value [" + keyPath + L"\\FailureActions]: its run-command actions run nothing (" +
                        kFailurePlace + L")");
    static_cast<void>(changes.rewriteValue(child.key, keyPath, keyPath, L"FailureActions", regBinary, repaired, claims));
}
