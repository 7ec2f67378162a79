// The other places Windows starts a command line from, as one table (see
// AutostartPlaces.h). Every value is judged by the same content test as the
// running processes' command lines (isFamilyCommandLine, with the autorun
// values' tests first so that a variant script still names its key), on the
// value as it is stored: a command appended to genuine data is found with
// the genuine part before it, and only that part is kept.
#include "cleaner/scans/AutostartPlaces.h"

#include "base/CaseFolding.h"
#include "cleaner/patterns/ContentPatterns.h"
#include "cleaner/scans/ControlSets.h"
#include "cleaner/scans/FamilyCommand.h"
#include "cleaner/traversal/RegistryTraversal.h"
#include "cleaner/traversal/ScanRecords.h"
#include "cleaner/traversal/ValueStrings.h"
#include "platform/registry/NativeRegistry.h"
#include "report/RunReport.h"

#include <iterator>
#include <vector>

using report::Scan;

namespace {

using H = PlaceHive;
using V = PlaceViews;
using R = PlaceRepair;
using D = PlaceDefault;
using C = PlaceCompanion;

// The three path macros join by adjacent string literals; as macros they ignore the unnamed
// namespace and stay defined to the end of the file, where scanPolicyScripts uses CV again.
#define CV L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion"
#define NTCV L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"
// NTCV followed by the rest gives the CurrentVersion path below Terminal Server\Install, which the
// three Terminal Server rows of the table use.
#define TS_CV NTCV L"\\Terminal Server\\Install\\Software\\Microsoft\\Windows\\CurrentVersion"

}  // namespace

// name, hive, views, control sets, key, subkeys, below, value, repair, default, list separator, drop emptied,
// left to the associations, companion
const AutostartPlace kAutostartPlaces[] = {
    // Logon: further run keys.
    {L"RunOnceEx", H::Machine, V::Both, false, CV L"\\RunOnceEx", L"*", nullptr, nullptr, R::DeleteValue, D::None, 0, true, false, C::None},
    {L"RunOnceEx", H::Users, V::Native, false, CV L"\\RunOnceEx", L"*", nullptr, nullptr, R::DeleteValue, D::None, 0, true, false, C::None},
    {L"RunServices", H::Machine, V::Both, false, CV L"\\RunServices", nullptr, nullptr, nullptr, R::DeleteValue, D::None, 0, false, false, C::None},
    {L"RunServices", H::Users, V::Native, false, CV L"\\RunServices", nullptr, nullptr, nullptr, R::DeleteValue, D::None, 0, false, false, C::None},
    {L"RunServicesOnce", H::Machine, V::Both, false, CV L"\\RunServicesOnce", nullptr, nullptr, nullptr, R::DeleteValue, D::None, 0, false, false, C::None},
    {L"RunServicesOnce", H::Users, V::Native, false, CV L"\\RunServicesOnce", nullptr, nullptr, nullptr, R::DeleteValue, D::None, 0, false, false, C::None},
    {L"Terminal Server Run", H::Machine, V::Both, false, TS_CV L"\\Run", nullptr, nullptr, nullptr, R::DeleteValue, D::None, 0, false, false, C::None},
    {L"Terminal Server RunOnce", H::Machine, V::Both, false, TS_CV L"\\RunOnce", nullptr, nullptr, nullptr, R::DeleteValue, D::None, 0, false, false, C::None},
    {L"Terminal Server RunOnceEx", H::Machine, V::Both, false, TS_CV L"\\RunOnceEx", L"*", nullptr, nullptr, R::DeleteValue, D::None, 0, true, false, C::None},
    {L"Windows Load", H::Users, V::Native, false, NTCV L"\\Windows", nullptr, nullptr, L"Load", R::StripPart, D::None, 0, false, false, C::None},
    {L"Windows Run", H::Users, V::Native, false, NTCV L"\\Windows", nullptr, nullptr, L"Run", R::StripPart, D::None, 0, false, false, C::None},
    {L"UserInitMprLogonScript", H::Users, V::Native, false, L"Environment", nullptr, nullptr, L"UserInitMprLogonScript", R::DeleteValue, D::None, 0, false, false, C::None},
    // Winlogon: values Windows needs keep their genuine part or get their default back.
    {L"Winlogon Userinit", H::Machine, V::Both, false, NTCV L"\\Winlogon", nullptr, nullptr, L"Userinit", R::StripPart, D::Userinit, L',', false, false, C::None},
    {L"Winlogon Shell", H::Machine, V::Both, false, NTCV L"\\Winlogon", nullptr, nullptr, L"Shell", R::StripPart, D::Shell, 0, false, false, C::None},
    {L"Winlogon VmApplet", H::Machine, V::Both, false, NTCV L"\\Winlogon", nullptr, nullptr, L"VmApplet", R::StripPart, D::VmApplet, 0, false, false, C::None},
    {L"Winlogon Taskman", H::Machine, V::Both, false, NTCV L"\\Winlogon", nullptr, nullptr, L"Taskman", R::DeleteValue, D::None, 0, false, false, C::None},
    {L"Winlogon AppSetup", H::Machine, V::Both, false, NTCV L"\\Winlogon", nullptr, nullptr, L"AppSetup", R::StripPart, D::None, 0, false, false, C::None},
    {L"Winlogon Shell", H::Users, V::Native, false, NTCV L"\\Winlogon", nullptr, nullptr, L"Shell", R::DeleteValue, D::None, 0, false, false, C::None},
    {L"Policies System Shell", H::Machine, V::Native, false, CV L"\\Policies\\System", nullptr, nullptr, L"Shell", R::DeleteValue, D::None, 0, false, false, C::None},
    {L"Policies System Shell", H::Users, V::Native, false, CV L"\\Policies\\System", nullptr, nullptr, L"Shell", R::DeleteValue, D::None, 0, false, false, C::None},
    // Active Setup: a component whose StubPath is the threat's is the threat's own.
    {L"Active Setup StubPath", H::Machine, V::Both, false, L"SOFTWARE\\Microsoft\\Active Setup\\Installed Components", L"*", nullptr, L"StubPath", R::DeleteOwnKey, D::None, 0, false, false, C::ActiveSetupMarker},
    // The system configuration tool's records of disabled run entries.
    {L"MSConfig startupreg", H::Machine, V::Both, false, L"SOFTWARE\\Microsoft\\Shared Tools\\MSConfig\\startupreg", L"*", nullptr, L"command", R::DeleteOwnKey, D::None, 0, false, false, C::None},
    // Image hijacks.
    {L"Image File Execution Options Debugger", H::Machine, V::Both, false, NTCV L"\\Image File Execution Options", L"*", nullptr, L"Debugger", R::DeleteValue, D::None, 0, false, false, C::None},
    {L"SilentProcessExit MonitorProcess", H::Machine, V::Both, false, NTCV L"\\SilentProcessExit", L"*", nullptr, L"MonitorProcess", R::DeleteOwnKey, D::None, 0, false, false, C::SilentExitFlag},
    {L"Command Processor AutoRun", H::Machine, V::Both, false, L"SOFTWARE\\Microsoft\\Command Processor", nullptr, nullptr, L"AutoRun", R::StripPart, D::None, 0, false, false, C::None},
    {L"Command Processor AutoRun", H::Users, V::Native, false, L"SOFTWARE\\Microsoft\\Command Processor", nullptr, nullptr, L"AutoRun", R::StripPart, D::None, 0, false, false, C::None},
    // The machine's program classes: Windows needs their commands.
    {L"exefile open command", H::Machine, V::Both, false, L"SOFTWARE\\Classes\\exefile\\shell\\open\\command", nullptr, nullptr, L"", R::RestoreDefault, D::OpenTemplate, 0, false, false, C::None},
    {L"comfile open command", H::Machine, V::Both, false, L"SOFTWARE\\Classes\\comfile\\shell\\open\\command", nullptr, nullptr, L"", R::RestoreDefault, D::OpenTemplate, 0, false, false, C::None},
    {L"batfile open command", H::Machine, V::Both, false, L"SOFTWARE\\Classes\\batfile\\shell\\open\\command", nullptr, nullptr, L"", R::RestoreDefault, D::OpenTemplate, 0, false, false, C::None},
    {L"cmdfile open command", H::Machine, V::Both, false, L"SOFTWARE\\Classes\\cmdfile\\shell\\open\\command", nullptr, nullptr, L"", R::RestoreDefault, D::OpenTemplate, 0, false, false, C::None},
    {L"piffile open command", H::Machine, V::Both, false, L"SOFTWARE\\Classes\\piffile\\shell\\open\\command", nullptr, nullptr, L"", R::RestoreDefault, D::OpenTemplate, 0, false, false, C::None},
    {L"htafile open command", H::Machine, V::Both, false, L"SOFTWARE\\Classes\\htafile\\shell\\open\\command", nullptr, nullptr, L"", R::RestoreDefault, D::HtaCommand, 0, false, false, C::None},
    // A user's own class overrides the machine's (exefile, mscfile, ms-settings, ...): one whose open
    // command is the threat's is the threat's own. An mshta command there is the association scan's.
    {L"User class open command", H::Users, V::Both, false, L"SOFTWARE\\Classes", L"*", L"shell\\open\\command", L"", R::DeleteOwnKey, D::None, 0, false, true, C::None},
    // The screen saver a user's desktop starts.
    {L"Screen saver", H::Users, V::Native, false, L"Control Panel\\Desktop", nullptr, nullptr, L"SCRNSAVE.EXE", R::DeleteValue, D::None, 0, false, false, C::None},
    // SYSTEM: in every control set.
    {L"SafeBoot AlternateShell", H::Machine, V::Native, true, L"Control\\SafeBoot", nullptr, nullptr, L"AlternateShell", R::StripPart, D::AlternateShell, 0, false, false, C::None},
    {L"BootVerificationProgram", H::Machine, V::Native, true, L"Control", L"BootVerificationProgram", nullptr, L"ImagePath", R::DeleteOwnKey, D::None, 0, false, false, C::None},
    {L"Setup CmdLine", H::Machine, V::Native, false, L"SYSTEM\\Setup", nullptr, nullptr, L"CmdLine", R::RestoreDefault, D::EmptyText, 0, false, false, C::SetupType},
};
// Computed from the array itself, so a row added to kAutostartPlaces is scanned by the loop in
// scanAutostartPlaces with no other change.
const size_t kAutostartPlaceCount = std::size(kAutostartPlaces);

namespace {

// Archive prefix for every string this scan removes or rewrites, whether it is a deleted value, a
// restored value or the command of a deleted key.
const wchar_t kArchivePrefix[] = L"autostart_cmd";
// Argument tail of the non-legacy mshta default in placeDefault; it begins with a space because it
// is appended directly to the unquoted program path.
const wchar_t kHtaArguments[] =
    L" \"%1\" {1E460BD7-F1C3-4B2E-88BF-4E770A288AF5}%U{1E460BD7-F1C3-4B2E-88BF-4E770A288AF5} %*";
// Flag bit in an image's GlobalFlag value that putCompanionRight clears once that image's
// SilentProcessExit key is removed.
constexpr uint32_t kSilentExitMonitoring = 0x200;
// Same number as kSilentExitMonitoring but unrelated: this bit is tested in a key's access mask,
// and on a WOW64 machine it makes placeDefault answer the SysWOW64 mshta path.
constexpr uint32_t kWow64_32 = 0x200;

// Only space and tab count here; a line break or other whitespace is kept as part of the text.
bool isSpace(wchar_t c) { return c == L' ' || c == L'\t'; }

std::wstring trimmed(const std::wstring& text)
{
    size_t begin = 0, end = text.size();
    while (begin < end && isSpace(text[begin])) ++begin;
    while (end > begin && isSpace(text[end - 1])) --end;
    // Text made only of spaces and tabs gives an empty string, which the list handling in
    // withoutFamilyPart reads as a blank entry.
    return text.substr(begin, end - begin);
}

// What stands before `start` without the separators that joined it to the
// threat's command.
std::wstring genuinePrefix(const std::wstring& text, size_t start)
{
    size_t end = start;
    // Walks back over every separator that may join a genuine command to the threat's. For
    // "userinit.exe, mshta x" with start 14, end stops at 12, giving "userinit.exe".
    while (end > 0 && (isSpace(text[end - 1]) || text[end - 1] == L',' || text[end - 1] == L';' ||
                       text[end - 1] == L'&' || text[end - 1] == L'|'))
        --end;
    return text.substr(0, end);
}

// A program path with nothing after it: a drive path of a program file,
// quoted or not, without the characters a script needs.
bool isPlainProgramPath(const std::wstring& item)
{
    // Accepts, for example, "C:\Program Files\x.exe" or the same path quoted, but refuses
    // "C:\x.exe /s", because the text must end in the program's extension.
    std::wstring path = trimmed(item);
    // Only one enclosing pair of quotes is removed; a quote left inside is one of the refused
    // characters below.
    if (path.size() >= 2 && path.front() == L'"' && path.back() == L'"') path = path.substr(1, path.size() - 2);
    const wchar_t drive = asciiLower(path.empty() ? L'\0' : path[0]);
    // Seven characters is the shortest drive path with a four-character extension, such as
    // "c:\.exe"; the check also guards the indexing of path[1] and path[2].
    if (path.size() < 7 || drive < L'a' || drive > L'z' || path[1] != L':' || path[2] != L'\\') return false;
    // Refuses the quoting, redirection, grouping, variable and list characters that a script line
    // needs; spaces stay allowed, so paths under Program Files pass.
    const std::wstring refused = L"\"<>|;&()=%,'";
    for (wchar_t c : path)
        if (c < 0x20 || refused.find(c) != std::wstring::npos) return false;
    // The size check above guarantees at least four characters for this substring.
    const std::wstring extension = asciiLower(path.substr(path.size() - 4));
    return extension == L".exe" || extension == L".com" || extension == L".bat" || extension == L".cmd";
}

bool readDword(NativeRegistry& key, const wchar_t* name, uint32_t& value)
{
    uint32_t type = 0;
    std::vector<uint8_t> data;
    // Any failure, a type other than a DWORD, or data not exactly four bytes long leaves value
    // untouched and answers false.
    if (key.queryValue(name, type, data).failed() || type != regDword || data.size() != 4) return false;
    // Little-endian assembly: bytes 00 02 00 00 give 0x200. The top byte is widened before its
    // shift so that it cannot land in the sign bit of an int.
    value = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<uint32_t>(data[3]) << 24);
    return true;
}

std::vector<uint8_t> dwordBytes(uint32_t value)
{
    // Inverse of readDword, least significant byte first: 0x200 becomes 00 02 00 00.
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
}

std::wstring hexOf(uint32_t value)
{
    wchar_t text[16];
    // Always ten characters, so 2 becomes "0x00000002"; the buffer of 16 holds them and the
    // terminator.
    swprintf(text, 16, L"0x%08X", value);
    return text;
}

}  // namespace

// Answers the text Windows keeps in a place by default, or an empty string when the default is
// empty or cannot be known.
std::wstring placeDefault(const TargetMachine& machine, PlaceDefault which, uint32_t access)
{
    const bool legacy = machine.legacyProfileLayout();
    const std::wstring windows = machine.ownWindowsFolder();
    switch (which) {
    case D::None:
    case D::EmptyText: return std::wstring();
    // Empty when the installation's Windows folder is not known; checkString then reports the
    // restore as impossible instead of writing a path. The trailing comma belongs to the default
    // list form.
    case D::Userinit: return windows.empty() ? std::wstring() : windows + L"\\system32\\userinit.exe,";
    case D::Shell: return legacy ? L"Explorer.exe" : L"explorer.exe";
    case D::VmApplet:
        return legacy ? L"rundll32 shell32,Control_RunDLL \"sysdm.cpl\"" : L"SystemPropertiesPerformance.exe /pagefile";
    case D::AlternateShell: return L"cmd.exe";
    case D::OpenTemplate: return L"\"%1\" %*";
    case D::HtaCommand: {
        if (windows.empty()) return std::wstring();
        // The view follows the key being repaired: a key opened with the 32-bit access bit on a
        // WOW64 machine gets the SysWOW64 copy of mshta.
        const std::wstring system = windows + (machine.wow64() && (access & kWow64_32) ? L"\\SysWOW64" : L"\\System32");
        // The legacy layout quotes the program path and passes only the file and the remaining
        // arguments.
        if (legacy) return L"\"" + system + L"\\mshta.exe\" \"%1\" %*";
        return system + L"\\mshta.exe" + kHtaArguments;
    }
    }
    // Reached only by a value none of the cases above names.
    return std::wstring();
}

// Answers the value with the threat's command removed, and sets found to whether a command was
// there. With no separator, what precedes the command is all that stays.
std::wstring withoutFamilyPart(ScanContext& context, const std::wstring& text, wchar_t separator, bool& found,
                               XswKeyNames& xswKeyNames)
{
    // Reset first so that the early return below reports nothing found.
    found = false;
    // The threat's command runs to the end of the text as the content test
    // reads it; a script has separators of its own inside.
    const size_t start = familyCommandStart(context.patterns, context.records.log(), text);
    if (start == std::wstring::npos) return text;
    found = true;
    // The verdict is discarded; the call is made for the key names it may add to xswKeyNames.
    static_cast<void>(isMaliciousContent(context, text.substr(start), xswKeyNames));
    std::wstring genuine = genuinePrefix(text, start);
    // Without a list separator, everything from start to the end of the text goes.
    if (separator == 0) return genuine;
    // Entries of a list after the threat's command stay when each is a plain
    // program path and the command is still the threat's without them.
    std::vector<std::wstring> pieces;
    // Splits from the command's start on the separator; pieces[0] begins with the threat's
    // command, and a trailing separator yields an empty last piece.
    for (size_t from = start;;) {
        const size_t cut = text.find(separator, from);
        pieces.push_back(text.substr(from, cut == std::wstring::npos ? std::wstring::npos : cut - from));
        if (cut == std::wstring::npos) break;
        from = cut + 1;
    }
    std::vector<std::wstring> after;
    // Peels entries from the end while each is blank or a plain program path and the rest is still
    // the threat's command. For "mshta x,C:\t\a.exe," the empty piece and then "C:\t\a.exe" are
    // peeled, and the latter is kept.
    while (pieces.size() > 1 && (trimmed(pieces.back()).empty() || isPlainProgramPath(pieces.back()))) {
        std::wstring command = pieces.front();
        // Rebuilds the command from every piece but the last, joined with the separator that split
        // them.
        for (size_t i = 1; i + 1 < pieces.size(); ++i) command += separator + pieces[i];
        // When the command needs the last piece to stay the threat's, that piece is part of the
        // script: it and every piece before it are dropped.
        if (!isFamilyCommandLine(context.patterns, context.records.log(), command)) break;
        // Inserted at the front because pieces are peeled from the end, so kept entries keep their
        // order; blank entries are not kept.
        if (!trimmed(pieces.back()).empty()) after.insert(after.begin(), pieces.back());
        pieces.pop_back();
    }
    std::wstring list = genuine.empty() ? std::wstring() : genuine + separator;
    for (const std::wstring& item : after) list += item + separator;
    return list;
}

XswKeyNames AutostartScan::scanAutostartPlaces()
{
    // One record for the table: its findings name their place.
    records.info(L"Processing the other autostart places (" + std::to_wstring(kAutostartPlaceCount) +
                 L" places of the table)...");
    // The table comes first: checkOwnKey fills activeSetupComponents_, which
    // removeActiveSetupMarkers reads next.
    for (size_t i = 0; i < kAutostartPlaceCount; ++i) scanPlace(kAutostartPlaces[i]);
    removeActiveSetupMarkers();
    scanPolicyScripts();
    // Cleared so that records after this scan are not attributed to its last place.
    records.report().setCurrentPlace(std::wstring());
    // The names are moved out to the caller, leaving the member in a valid but unspecified state.
    return std::move(xswKeyNames_);
}

void AutostartScan::scanPlace(const AutostartPlace& place)
{
    // Every record made while this row is scanned carries the row's name as its place.
    records.report().setCurrentPlace(place.name);
    std::vector<std::wstring> subpaths;
    // A control-set row is scanned once per control set that controlSetsOf lists, each under
    // SYSTEM.
    if (place.controlSets) {
        for (const ControlSet& set : controlSetsOf(machine, records))
            subpaths.push_back(L"SYSTEM\\" + set.name + L"\\" + place.subpath);
    } else {
        subpaths.push_back(place.subpath);
    }
    for (const std::wstring& subpath : subpaths) {
        // The native view first: a key both views share (the classes of
        // Windows 7 and later) is repaired with the native default. A 32-bit
        // Windows has one view; its 64-bit mask opens the same key.
        visitKey(place, subpath, scanAccess64);
        // Only rows for both views get the second pass, and only on a WOW64 machine.
        if (place.views == V::Both && machine.wow64()) visitKey(place, subpath, scanAccess32);
    }
}

// Chooses how to reach the row's key: by subkey walk when the row names subkeys, else by opening
// the one key, in the machine hive or in each loaded user hive.
void AutostartScan::visitKey(const AutostartPlace& place, const std::wstring& subpath, uint32_t access)
{
    auto subkey = [this, &place](RegistryKey& child, const std::wstring& parentPath, const std::wstring& name) {
        return checkSubkey(place, child, parentPath, name);
    };
    if (place.hive == H::Machine) {
        if (place.subkeys != nullptr) {
            static_cast<void>(forEachMachineSubkey(machine, changes, access, subpath, subkey));
            return;
        }
        RegistryKey key;
        if (openMachineKey(machine, records, key, access, subpath)) static_cast<void>(checkValues(place, key));
        return;
    }
    if (place.subkeys != nullptr) {
        forEachUserSubkey(machine, changes, access, subpath, subkey);
        return;
    }
    for (const std::wstring& hive : loadedUserHives(machine, records)) {
        RegistryKey key;
        if (openUserKey(records, key, access, hive, subpath)) static_cast<void>(checkValues(place, key));
    }
}

namespace {

// Opens `below` under `parent` one step at a time, each step as itself: a
// step that is a registry link is not followed (a record says so).
bool openBelow(scanlog::Records& records, RegistryKey& parent, const std::wstring& below, RegistryKey& key)
{
    // The chain keeps every opened step alive, so the handle the next step opens under is still
    // open; only the last step is moved out to key.
    std::vector<NativeRegistryEx> chain(1);
    std::wstring path = parent.fullPath;
    HANDLE at = parent.key.handle();
    size_t from = 0;
    while (from < below.size()) {
        size_t end = below.find(L'\\', from);
        if (end == std::wstring::npos) end = below.size();
        const std::wstring step = below.substr(from, end - from);
        NativeRegistryEx next;
        next.setTakeOvers(&records.takeOvers);
        path += L"\\" + step;
        // Each step opens with the parent's access, so the whole walk stays in the view the parent
        // was opened in; a step that cannot be opened ends the walk.
        if (next.open(at, step, parent.key.access, openLinkItself).failed()) return false;
        std::wstring target;
        // A step that reads as a link is left unvisited; the caller then keeps the parent key
        // unchanged.
        if (next.linkTarget(target).ok()) {
            records.info(L"Not following registry link [" + path + L"] to [" + target + L"]");
            return false;
        }
        chain.push_back(std::move(next));
        at = chain.back().handle();
        from = end + 1;
    }
    key.key = std::move(chain.back());
    key.fullPath = path;
    key.opened = true;
    return true;
}

}  // namespace

VisitResult AutostartScan::checkSubkey(const AutostartPlace& place, RegistryKey& child, const std::wstring& parentPath,
                                       const std::wstring& name)
{
    // A row's subkey name other than "*" selects exactly one subkey, compared ASCII
    // case-insensitively, such as BootVerificationProgram under Control.
    if (std::wstring(place.subkeys) != L"*" && !asciiEqualIgnoringCase(name, place.subkeys)) return Keep;
    const std::wstring keyPath = parentPath + L"\\" + name;
    // Rows that delete their own key judge the subkey as a whole, reading one value, instead of
    // checking values one by one.
    if (place.repair == R::DeleteOwnKey) return checkOwnKey(place, child, keyPath, name);
    // Rows with a below path judge the values of the key under each subkey; the subkey itself
    // always stays.
    if (place.below != nullptr) {
        RegistryKey key;
        if (openBelow(records, child, place.below, key)) static_cast<void>(checkValues(place, key));
        return Keep;
    }
    // Read before the values are checked, so only a key this cleaning emptied is dropped; a key
    // that was empty already stays.
    const bool hadValues = !child.key.isEmpty();
    static_cast<void>(checkValues(place, child));
    // A section the cleaning emptied has nothing left to run.
    if (!place.dropEmptied || executor.mode() != FindingExecutor::Mode::Cleaning || !hadValues ||
        !child.key.isEmpty())
        return Keep;
    // Example: a RunOnceEx section whose one infected value was deleted has nothing left and is
    // removed with it.
    return executor.removeKey({Scan::AutostartPlaces, Verdict::Infected, L"", Claim::Info,
                               L"Deleted emptied key [" + keyPath + L"]"},
                              child);
}

VisitResult AutostartScan::checkOwnKey(const AutostartPlace& place, RegistryKey& child, const std::wstring& keyPath,
                                       const std::wstring& name)
{
    RegistryKey below;
    RegistryKey* holder = &child;
    // The judged value may sit below the subkey, as in a user class's shell\open\command, but the
    // whole subkey is what gets removed.
    if (place.below != nullptr) {
        if (!openBelow(records, child, place.below, below)) return Keep;
        holder = &below;
    }
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (holder->key.queryValue(place.value, type, data).failed()) return Keep;
    // Only string and expandable-string values are judged; any other type leaves the key as it is.
    if (type != regSz && type != regExpandSz) return Keep;
    const std::wstring text = textUpToNul(data);
    // A user class whose command runs mshta is kept here; the association scan deals with it,
    // together with its extensions.
    if (place.leftToAssociations && isMshtaCommand(context.patterns, records.log(), text)) return Keep;
    if (familyPart(place, text) == std::wstring::npos) return Keep;
    const std::wstring shown = L"[" + std::wstring(place.value) + L"] = '" + text + L"'";
    const Finding finding{Scan::AutostartPlaces, Verdict::Infected,
                          L"Found infected key [" + keyPath + L"] (" + place.name + L"): value " + shown,
                          Claim::Info, L"Deleted infected key [" + keyPath + L"] (" + place.name + L")"};
    // Only a cleaning archives the command and adjusts the companion value; a scan without
    // cleaning just reports the finding.
    if (executor.mode() == FindingExecutor::Mode::Cleaning) {
        // The key goes whole: its command is kept in the archive as every removed string is.
        static_cast<void>(findings.copyToArchive(kArchivePrefix, text));
        putCompanionRight(place, child, name);
    }
    // Stored in ASCII lower case so that removeActiveSetupMarkers can match the users' marker keys
    // case-insensitively.
    if (place.companion == C::ActiveSetupMarker) activeSetupComponents_.insert(asciiLower(name));
    return executor.removeKey(finding, child);
}

VisitResult AutostartScan::checkValues(const AutostartPlace& place, RegistryKey& key)
{
    auto check = [this, &place](RegistryKey& k, const std::wstring& valueName, std::wstring& text,
                                const std::wstring& stored) { return checkString(place, k, valueName, text, stored); };
    // A row without a value name judges every value of the key, as for the Run-style keys.
    if (place.value == nullptr) return forEachValue(changes, key, check);
    // The value editor reads only a key that has values.
    if (key.key.isEmpty()) return Keep;
    // Judges only the named value; an empty name is the key's default value, as the open-command
    // rows use.
    const VisitResult result = processValueStrings(changes, key, place.value, check);
    // Once Setup CmdLine has been changed, the SetupType value beside it is put right as well.
    if (result == Modified && place.companion == C::SetupType) putCompanionRight(place, key, std::wstring());
    return result;
}

// Answers where the threat's command begins in text, or npos when none does; every row shares the
// same test.
size_t AutostartScan::familyPart(const AutostartPlace& place, const std::wstring& text)
{
    static_cast<void>(place);
    return familyCommandPart(context, text, xswKeyNames_);
}

VisitResult AutostartScan::checkString(const AutostartPlace& place, RegistryKey& key, const std::wstring& valueName,
                                       std::wstring& text, const std::wstring& stored)
{
    // Judged and repaired as stored: the genuine part is written back byte for byte.
    const std::wstring shown = L"value [" + valueName + L"] = '" + stored + L"'";
    const std::wstring found = L"Found infected " + shown + L" (" + place.name + L")";
    std::wstring repaired;
    bool infected = false;
    // A strip row keeps the genuine part before the threat's command; any other row only decides
    // whether the value is infected.
    if (place.repair == R::StripPart) {
        repaired = withoutFamilyPart(context, stored, place.listSeparator, infected, xswKeyNames_);
    } else {
        infected = familyPart(place, stored) != std::wstring::npos;
    }
    if (!infected) return Keep;

    // Restoring applies to rows that always restore, and to strip rows that have nothing genuine
    // left but have a Windows default; Winlogon Shell holding only the threat's command is
    // restored to "explorer.exe".
    const bool restoring = place.repair == R::RestoreDefault || (place.repair == R::StripPart && repaired.empty() &&
                                                                  place.windowsDefault != D::None);
    // Deleted outright when the row says so, or when nothing genuine is left and no default
    // exists, such as AppSetup holding only the threat's command.
    if (place.repair == R::DeleteValue || (!restoring && repaired.empty()))
        return executor.removeValue({Scan::AutostartPlaces, Verdict::Infected, found, Claim::Info,
                                     L"Deleted infected " + shown + L" (" + place.name + L")",
                                     {kArchivePrefix, L""}},
                                    key, valueName, stored, stored);
    std::wstring original = repaired;
    // The default depends on the key's access, so the 32-bit view of htafile gets the SysWOW64
    // mshta path.
    if (restoring) original = placeDefault(machine, place.windowsDefault, key.key.access);
    // An empty default is written only for rows whose default is the empty text; Userinit with an
    // unknown Windows folder gets the could-not-restore record instead.
    const bool known = !original.empty() || place.windowsDefault == D::EmptyText;
    // Reset to the stored form so the executor receives the value exactly as it was judged, beside
    // the text that replaces it.
    text = stored;
    return executor.restoreValue({Scan::AutostartPlaces, Verdict::Infected, found, Claim::Info,
                                  L"Restored infected value [" + valueName + L"] to '" + original + L"' (" +
                                      place.name + L")",
                                  {kArchivePrefix, L""}},
                                 key, valueName, text, stored, original,
                                 L"Could not restore value [" + valueName + L"] (" + place.name +
                                     L"): the Windows folder of the installation is not known",
                                 known);
}

void AutostartScan::putCompanionRight(const AutostartPlace& place, RegistryKey& key, const std::wstring& name)
{
    // Companion values change only in a cleaning, whichever caller reaches here.
    if (executor.mode() != FindingExecutor::Mode::Cleaning) return;
    NativeRegistryEx other;
    NativeRegistryEx* target = &key.key;
    std::wstring path = key.fullPath;
    const wchar_t* valueName = nullptr;
    uint32_t mask = 0;
    switch (place.companion) {
    case C::None:
    case C::ActiveSetupMarker: return;
    case C::SetupType:
        valueName = L"SetupType";
        // The whole value counts: any nonzero SetupType is rewritten, so 2 becomes 0 with the
        // record "from 0x00000002 to 0x00000000".
        mask = 0xFFFFFFFFu;
        break;
    case C::SilentExitFlag: {
        // The image's own options key, in the same view.
        const std::wstring options = key.fullPath.substr(0, key.fullPath.size() - name.size() - 1);
        const size_t cut = options.rfind(L'\\');
        if (cut == std::wstring::npos) return;
        path = options.substr(0, cut) + L"\\Image File Execution Options\\" + name;
        other.setTakeOvers(&records.takeOvers);
        // Opened by full path with the SilentProcessExit key's access; a key that is missing or is
        // a link leaves GlobalFlag untouched.
        if (other.open(nullptr, path, key.key.access, openLinkItself).failed()) return;
        std::wstring linkTo;
        if (other.linkTarget(linkTo).ok()) return;
        target = &other;
        valueName = L"GlobalFlag";
        mask = kSilentExitMonitoring;
        break;
    }
    }
    uint32_t value = 0;
    // A missing or non-DWORD value, or one without the companion's bits, needs nothing.
    if (!readDword(*target, valueName, value) || (value & mask) == 0) return;
    // Clears only the companion's bits: a GlobalFlag of 0x202 becomes 0x002, and the other flags
    // keep working.
    const uint32_t left = value & ~mask;
    scanlog::ChangeClaims claims(records);
    // SetupType never takes this path: with its full mask it is rewritten to zero, not deleted.
    if (left == 0 && place.companion == C::SilentExitFlag) {
        records.claimedInfo(L"Deleted value [" + path + L"\\" + valueName + L"] = " + hexOf(value) +
                            L": the silent-exit monitoring was all it turned on");
        static_cast<void>(changes.deleteValue(*target, path, path, valueName, claims));
        return;
    }
    records.claimedInfo(L"Restored value [" + path + L"\\" + valueName + L"] from " + hexOf(value) + L" to " +
                        hexOf(left));
    static_cast<void>(changes.rewriteValue(*target, path, path, valueName, regDword, dwordBytes(left), claims));
}

void AutostartScan::removeActiveSetupMarkers()
{
    // Only components whose machine key this run removed have markers to look for in the users'
    // hives.
    if (activeSetupComponents_.empty()) return;
    const wchar_t* const markers = L"SOFTWARE\\Microsoft\\Active Setup\\Installed Components";
    records.report().setCurrentPlace(L"Active Setup StubPath");
    // The users' markers are looked for in the 64-bit view only.
    forEachUserSubkey(machine, changes, scanAccess64, markers,
                      [this](RegistryKey& child, const std::wstring& parentPath, const std::wstring& name) {
                          if (activeSetupComponents_.count(asciiLower(name)) == 0) return Keep;
                          const std::wstring keyPath = parentPath + L"\\" + name;
                          return executor.removeKey(
                              {Scan::AutostartPlaces, Verdict::Infected,
                               L"Found infected key [" + keyPath + L"] (Active Setup StubPath): the user's marker "
                                                                   L"of the threat's component",
                               Claim::Info, L"Deleted infected key [" + keyPath + L"] (Active Setup StubPath)"},
                              child);
                      });
}

// A Group Policy script is kept twice: in the policy's scripts.ini (and
// psscripts.ini) below the Windows folder's GroupPolicy folder, and in the
// registry copy Windows makes of it at every policy refresh. A copy removed
// alone comes back at the next refresh, and the policy file is no value the
// change path can rewrite: the threat's entry is named with where to remove
// it, and the cleaning does not end as a success while it is there.
void AutostartScan::scanPolicyScripts()
{
    static const wchar_t* const kPlace = L"Group Policy script";
    const std::wstring scripts = CV L"\\Group Policy\\Scripts";
    records.report().setCurrentPlace(kPlace);
    auto kind = [this](RegistryKey& kindKey, const std::wstring& kindPath, const std::wstring& kindName) {
        static_cast<void>(kindName);
        static_cast<void>(kindPath);
        // Walks three levels below Scripts: the script kind, then each policy, then each numbered
        // script key, which checkPolicyScript judges.
        forEachSubkey(changes, kindKey, [this](RegistryKey& gpo, const std::wstring& gpoPath, const std::wstring& name) {
            const std::wstring path = gpoPath + L"\\" + name;
            forEachSubkey(changes, gpo, [this, &path](RegistryKey& script, const std::wstring&, const std::wstring& n) {
                checkPolicyScript(script, path + L"\\" + n);
                return Keep;
            });
            return Keep;
        });
        return Keep;
    };
    // Machine and loaded user hives are both walked, in the 64-bit view only.
    static_cast<void>(forEachMachineSubkey(machine, changes, scanAccess64, scripts, kind));
    forEachUserSubkey(machine, changes, scanAccess64, scripts, kind);
}

void AutostartScan::checkPolicyScript(RegistryKey& key, const std::wstring& keyPath)
{
    uint32_t type = 0;
    std::vector<uint8_t> data;
    // A script key without a string Script value is not judged.
    if (key.key.queryValue(L"Script", type, data).failed() || (type != regSz && type != regExpandSz)) return;
    std::wstring command = textUpToNul(data);
    // The parameters are appended after a space so that a command split between the two values is
    // judged as one line.
    if (key.key.queryValue(L"Parameters", type, data).ok() && (type == regSz || type == regExpandSz)) {
        const std::wstring parameters = textUpToNul(data);
        if (!parameters.empty()) command += L" " + parameters;
    }
    // Either test suffices; the first one can also add XSW key names.
    if (isMaliciousContent(context, command, xswKeyNames_) == false &&
        familyCommandStart(context.patterns, records.log(), command) == std::wstring::npos)
        return;
    const std::wstring found = L"Found infected key [" + keyPath + L"] (Group Policy script): '" + command + L"'";
    // A scan without cleaning reports the key as found, like any other finding.
    if (executor.mode() != FindingExecutor::Mode::Cleaning) {
        findings.foundKey(Scan::AutostartPlaces, Verdict::Infected, found, key);
        return;
    }
    records.error(L"Not removing the Group Policy script [" + keyPath + L"] = '" + command +
                  L"': the policy's scripts.ini puts it back at the next refresh; remove it with the Group Policy "
                  L"editor (gpedit.msc, Scripts), then run the cleaning again");
    // Reported as kept, with the access the key was read with, alongside the error record above.
    records.report().noteFinding(report::RunReport::keyFinding(Scan::AutostartPlaces, report::Action::Kept, keyPath,
                                                               key.key.access));
    findings.removalFailed = true;
}
