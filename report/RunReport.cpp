/*
 * Builds the run's report records. It holds the report's lower-case names for each enum, factories
 * that make findings for values, keys and files (texts bounded by boundedText, the registry view
 * taken from access bits), and note methods that append findings, stopped processes, unreadable
 * keys, places not read, key security changes and profiles to the report's lists.
 * completeValueFinding adds a value's type to an earlier finding only when it names the same key,
 * view and value, and counts tallies the findings list.
 */
#include "report/RunReport.h"

#include "base/CaseFolding.h"

#include <utility>

namespace report {

// Error 112 on "run.json" gives "Could not write run.json (error 112, the disk is full)".
std::wstring runFileFailureText(const RunFileFailure& failure)
{
    // ERROR_HANDLE_DISK_FULL, ERROR_DISK_FULL
    const bool full = failure.error == 39 || failure.error == 112;
    std::wstring text = L"Could not write " + failure.file;
    // A write cut short sets no error.
    if (failure.error == 0) return text + L" (the write did not complete)";
    return text + L" (error " + std::to_wstring(failure.error) + (full ? L", the disk is full)" : L")");
}

const char* scanName(Scan scan)
{
    switch (scan) {
    case Scan::Autorun: return "autorun";
    case Scan::UserClsid: return "user_clsid";
    case Scan::LocalServer32: return "local_server32";
    case Scan::ClsidRegistration: return "clsid_registration";
    case Scan::Xsw: return "xsw";
    case Scan::Associations: return "associations";
    case Scan::StartupRecords: return "startup_records";
    case Scan::StartupFolders: return "startup_folders";
    case Scan::Processes: return "processes";
    case Scan::AutostartPlaces: return "autostart_places";
    }
    // A value outside the enumerators falls through to this default, as it does in each name
    // function below.
    return "autorun";
}

const char* actionName(Action action)
{
    switch (action) {
    case Action::Found: return "found";
    case Action::Removed: return "removed";
    case Action::Rewritten: return "rewritten";
    case Action::Restored: return "restored";
    case Action::Kept: return "kept";
    case Action::RemovedAtRestart: return "removed_at_restart";
    }
    return "found";
}

const char* profileStateName(ProfileState state)
{
    switch (state) {
    case ProfileState::SignedIn: return "signed_in";
    case ProfileState::Loaded: return "loaded";
    case ProfileState::Skipped: return "skipped";
    }
    return "skipped";
}

const char* placeKindName(PlaceKind kind)
{
    switch (kind) {
    case PlaceKind::UserHive: return "user_hive";
    case PlaceKind::ClassHive: return "class_hive";
    case PlaceKind::Key: return "key";
    case PlaceKind::Folder: return "folder";
    case PlaceKind::Process: return "process";
    }
    return "key";
}

const char* resultName(Result result)
{
    switch (result) {
    case Result::Clean: return "clean";
    case Result::Infected: return "infected";
    case Result::Removed: return "removed";
    case Result::Failed: return "failed";
    case Result::Declined: return "declined";
    case Result::Usage: return "usage";
    case Result::Unsupported: return "unsupported";
    case Result::AlreadyRunning: return "already_running";
    case Result::Crashed: return "crashed";
    case Result::Restored: return "restored";
    }
    return "failed";
}

// The 32-bit bit is tested first, so an access carrying both bits answers 32; 0 means neither view
// was asked for.
uint32_t viewOfAccess(uint32_t access)
{
    if (access & 0x200) return 32;  // KEY_WOW64_32KEY
    if (access & 0x100) return 64;  // KEY_WOW64_64KEY
    return 0;
}

// Found and Kept leave the machine unchanged; every other action counts as a change.
bool RunReport::isChange(Action action)
{
    return action == Action::Removed || action == Action::Rewritten || action == Action::Restored ||
           action == Action::RemovedAtRestart;
}

namespace {

// Registry key names compare ignoring the case of ASCII letters.
bool sameKey(const std::wstring& a, const std::wstring& b) { return asciiEqualIgnoringCase(a, b); }

// A kept text against a whole name: equal when nothing was cut off.
bool sameText(const Text& kept, const std::wstring& whole)
{
    // A kept text of 4096 units with length 5000 matches a 5000-unit name that starts with those
    // units, so a cut text can still be matched.
    return kept.length == whole.size() && whole.compare(0, kept.text.size(), kept.text) == 0;
}

}  // namespace

void RunReport::noteFinding(Finding finding)
{
    // An AutostartPlaces finding with no place takes currentPlace_, so that place must be set
    // before such findings are noted.
    if (finding.scan == Scan::AutostartPlaces && finding.place.empty()) finding.place = currentPlace_;
    findings_.push_back(std::move(finding));
}

const char* stopReasonName(StopReason reason)
{
    return reason == StopReason::Content ? "content" : "host image";
}

void RunReport::noteProcess(const std::wstring& name, uint32_t pid, uint32_t parentPid, bool terminated,
                            StopReason reason, const std::wstring& commandLine)
{
    StoppedProcess process{name, pid, parentPid, terminated, reason, commandLine, false};
    // A longer command line is cut at kCommandLineLimit, one unit earlier when the last kept unit
    // is a high surrogate, and commandLineCut records the cut.
    if (process.commandLine.size() > kCommandLineLimit) {
        // A cut never separates the two halves of a surrogate pair.
        size_t keep = kCommandLineLimit;
        if (process.commandLine[keep - 1] >= 0xD800 && process.commandLine[keep - 1] <= 0xDBFF) --keep;
        process.commandLine.resize(keep);
        process.commandLineCut = true;
    }
    processes_.push_back(std::move(process));
}

void RunReport::noteUnreadableKey(const std::wstring& key, uint32_t status)
{
    unreadableKeys_.push_back(UnreadableKey{key, status});
}

void RunReport::notePlaceNotRead(PlaceNotRead place) { placesNotRead_.push_back(std::move(place)); }

void RunReport::noteKeySecurity(KeySecurityChange change) { keySecurity_.push_back(std::move(change)); }

const char* keySecurityActionName(KeySecurityAction action)
{
    switch (action) {
    case KeySecurityAction::TakenOver: return "taken_over";
    case KeySecurityAction::Restored: return "restored";
    case KeySecurityAction::Inherited: return "inherited";
    }
    return "taken_over";
}

void RunReport::noteProfile(const std::wstring& sid, const std::wstring& profilePath, ProfileState state,
                            const std::wstring& reason)
{
    profiles.push_back(Profile{sid, profilePath, state, reason});
}

Finding RunReport::valueFinding(Scan scan, Action action, const std::wstring& key, uint32_t access,
                                const std::wstring& valueName, const std::wstring& data,
                                const std::wstring& archiveEntry, bool succeeded)
{
    Finding finding;
    finding.scan = scan;
    finding.key = key;
    finding.view = viewOfAccess(access);
    finding.hasValueName = true;
    finding.valueName = boundedText(valueName);
    finding.hasData = true;
    // boundedText keeps the archive entry on the data text only when the data was cut, while
    // finding.archiveEntry below always carries it.
    finding.data = boundedText(data, archiveEntry);
    finding.action = action;
    finding.succeeded = succeeded;
    finding.archiveEntry = archiveEntry;
    return finding;
}

Finding RunReport::keyFinding(Scan scan, Action action, const std::wstring& key, uint32_t access, bool succeeded)
{
    Finding finding;
    finding.scan = scan;
    finding.key = key;
    finding.view = viewOfAccess(access);
    finding.action = action;
    finding.succeeded = succeeded;
    return finding;
}

// A file finding carries its path as data and leaves the key empty, with view 0.
Finding RunReport::fileFinding(Scan scan, Action action, const std::wstring& path, bool succeeded)
{
    Finding finding;
    finding.scan = scan;
    finding.hasData = true;
    finding.data = boundedText(path);
    finding.action = action;
    finding.succeeded = succeeded;
    return finding;
}

void RunReport::noteFile(Scan scan, Action action, const std::wstring& path, bool succeeded)
{
    noteFinding(fileFinding(scan, action, path, succeeded));
}

void RunReport::completeValueFinding(Finding& finding, const std::wstring& key, uint32_t access,
                                     const std::wstring& valueName, uint32_t type, bool rewritten)
{
    // Key names compare ignoring ASCII case; a finding of another key, view or value, or one
    // without a value name, is left unchanged.
    if (!finding.hasValueName || finding.view != viewOfAccess(access) || !sameKey(finding.key, key) ||
        !sameText(finding.valueName, valueName))
        return;
    finding.hasValueType = true;
    finding.valueType = type;
    // Only a Removed finding turns into Rewritten; every other action keeps its own.
    if (rewritten && finding.action == Action::Removed) finding.action = Action::Rewritten;
}

// Recorded as a failed Removed so that counts tallies it as failed; a null valueName gives a
// finding for the key alone.
Finding RunReport::failedChangeFinding(Scan scan, const std::wstring& key, uint32_t access,
                                       const std::wstring* valueName)
{
    Finding finding;
    finding.scan = scan;
    finding.key = key;
    finding.view = viewOfAccess(access);
    if (valueName) {
        finding.hasValueName = true;
        finding.valueName = boundedText(*valueName);
    }
    finding.action = Action::Removed;
    finding.succeeded = false;
    return finding;
}

Counts RunReport::counts() const
{
    Counts counts;
    for (const Finding& finding : findings_) {
        // Found counts as a finding, a change counts as removed or failed by its success, and Kept
        // counts in neither.
        if (finding.action == Action::Found) ++counts.findings;
        if (isChange(finding.action)) {
            if (finding.succeeded)
                ++counts.removed;
            else
                ++counts.failed;
        }
    }
    return counts;
}

}  // namespace report
