#pragma once
// What one run found, changed and ended with, collected while it runs and
// written as the machine-readable report when it ends (the writer lives with
// the entry point). The scans and the cleaning run note facts here; nothing
// is written to disk before the end of the run. Noting never fails (short of
// memory) and never throws anything but std::bad_alloc.
//
// Texts taken from the registry or the file system are kept bounded (see
// ReportText.h): a megabyte value costs the report a few kilobytes.
#include "report/ReportText.h"

#include <cstdint>
#include <string>
#include <vector>

namespace report {

// The sub-scan a finding comes from.
enum class Scan {
    Autorun,            // Run, RunOnce and the Explorer Run policy values
    UserClsid,          // the hijacked class keys in the users' classes
    LocalServer32,      // the hijacked LocalServer32 command, its values and subkeys
    ClsidRegistration,  // the registration's LocalServer32 subkey
    Xsw,                // the XSW variant's keys and values
    Associations,       // file classes, extensions and the keys their scripts read
    StartupRecords,     // the system configuration tool's startup-folder records
    StartupFolders,     // files and directories in the profiles' folders
    Processes,          // running processes of the threat, found by their command lines
    AutostartPlaces,    // the other places Windows starts a command line from (Finding::place names it)
};

// What became of a finding.
enum class Action {
    Found,      // detection saw it
    Removed,    // a value string, value, key, file or directory deleted
    Rewritten,  // a value rewritten without the item
    Restored,   // a hijacked value set back to its original
    Kept,       // seen and deliberately left in place
    RemovedAtRestart,  // a file registered for deletion at the next restart (still there now)
};

// A junction, symbolic link or mount point the file side did not follow.
struct LinkNotFollowed {
    std::wstring path;
    std::wstring target;  // where it points; empty when the system does not tell
};

const char* scanName(Scan scan);
const char* actionName(Action action);

struct Finding {
    Scan scan = Scan::Autorun;
    std::wstring key;           // full native path of the registry key; empty when the item is a file
    uint32_t view = 0;          // registry view: 32 or 64, 0 when none applies
    bool hasValueName = false;  // the item is a value (or a string of one)
    Text valueName;
    bool hasValueType = false;
    uint32_t valueType = 0;     // REG_* type of the value
    bool hasData = false;       // the string concerned, or the path of a file
    Text data;
    Action action = Action::Found;
    bool succeeded = true;      // false: the change was attempted and failed
    std::wstring archiveEntry;  // the quarantine entry holding the removed data; empty when none
    std::wstring place;         // the autostart place it was found at ("Winlogon Userinit"); empty for the others
};

// Why the cleaning stopped a process.
enum class StopReason {
    HostImage,  // a COM surrogate or registration host (by its image name)
    Content,    // its command line is the threat's
};
const char* stopReasonName(StopReason reason);

// A process the cleaning tried to stop.
struct StoppedProcess {
    std::wstring name;
    uint32_t pid = 0;
    uint32_t parentPid = 0;
    bool terminated = false;
    StopReason reason = StopReason::HostImage;
    // Its command line, cut at kCommandLineLimit units (`cut` then set);
    // empty when the system does not tell.
    std::wstring commandLine;
    bool commandLineCut = false;
};
// The longest command line a process entry keeps.
constexpr size_t kCommandLineLimit = 1024;

// A key that a scan could not open or read.
struct UnreadableKey {
    std::wstring key;
    uint32_t status = 0;  // the system's status code
};

// What kind of place a run had to read and could not.
enum class PlaceKind {
    UserHive,   // a profile's NTUSER.DAT that could not be loaded
    ClassHive,  // a profile's UsrClass.dat that could not be loaded
    Key,        // a registry key that stayed unreadable, or whose subkeys or values could not be listed
    Folder,     // a folder of the file side that could not be opened or listed
    Process,    // a running process whose command line could not be read
};
const char* placeKindName(PlaceKind kind);

// A place the run had to read and could not: what lies there is not known,
// so a run that found nothing elsewhere cannot call the machine clean.
struct PlaceNotRead {
    PlaceKind kind = PlaceKind::Key;
    std::wstring place;   // the hive file, the key's full native name, or the folder
    std::wstring sid;     // the profile a hive belongs to; empty for keys and folders
    std::wstring reason;  // why, as the place's ERROR record says it ("error 32", "status 0xC0000022")
};

// A registry key whose security the run took over or put back.
enum class KeySecurityAction {
    TakenOver,  // owner Administrators, access list Administrators and SYSTEM
    Restored,   // the owner and access list found were put back
    Inherited,  // a lock against the administrators was replaced by what the parent passes down
};
const char* keySecurityActionName(KeySecurityAction action);

struct KeySecurityChange {
    std::wstring key;  // the key's full native name
    KeySecurityAction action = KeySecurityAction::TakenOver;
    std::wstring ownerBefore;       // SDDL of the owner found ("O:BA"); empty when unknown
    std::wstring accessListBefore;  // SDDL of the access list found ("D:P(A;;KR;;;SY)")
    bool succeeded = true;
    uint32_t status = 0;  // the system's status code of a failure; 0 on success
};

enum class ProfileState { SignedIn, Loaded, Skipped };
const char* profileStateName(ProfileState state);

// A user profile the run looked at.
struct Profile {
    std::wstring sid;
    std::wstring profilePath;
    ProfileState state = ProfileState::SignedIn;
    std::wstring reason;  // why it was skipped; empty otherwise
};

// How the run ended, in words a fleet can sort by.
enum class Result {
    Clean,           // the threat is not present
    Infected,        // found and, by the run's modes, left in place (silent, list only)
    Removed,         // found and removed
    Failed,          // detection or cleaning failed, or the run could not log
    Declined,        // found, and the person answered no
    Usage,           // the usage text was shown
    Unsupported,     // the Windows version is not supported
    AlreadyRunning,  // another instance holds the instance mutex
    Crashed,         // an unexpected error ended the run
    Restored,        // an undo run: every record of the journal is in place
};
const char* resultName(Result result);

struct HostFacts {
    std::wstring name;
    std::wstring machineGuid;
    uint32_t osMajor = 0;
    uint32_t osMinor = 0;
    uint32_t osBuild = 0;
    uint32_t productType = 0;  // 1 workstation, 2 domain controller, 3 server
    bool wow64 = false;
};

// The machine the run cleaned (or put back into): the live one, or an
// installation of Windows that was not running, named by its Windows folder
// as the run reached it and by what its own hives say.
struct TargetFacts {
    bool offline = false;
    std::wstring windowsFolder;  // offline only
    std::wstring computerName;
    std::wstring machineGuid;
    std::wstring version;  // "6.1.7601"; empty when not known
    std::wstring productName;
    bool wow64 = false;  // a 64-bit Windows
};

struct AccountFacts {
    std::wstring name;  // DOMAIN\user
    std::wstring sid;   // S-1-5-...
};

struct Modes {
    bool silent = false;
    bool forced = false;
    bool debug = false;
    bool listOnly = false;
    bool leaveRestart = false;
    bool undo = false;  // /u: the run put back what a cleaning changed
};

// What an undo run did with the records of its journal.
struct UndoCounts {
    uint64_t records = 0;        // whole records read
    uint64_t restored = 0;       // put back by this run
    uint64_t inPlace = 0;        // already held what the journal holds
    uint64_t conflicts = 0;      // changed since the cleaning: kept as they are
    uint64_t failed = 0;         // could not be put back
    uint64_t notRestorable = 0;  // recorded only (stopped processes, files not kept)
};

struct Counts {
    uint64_t findings = 0;  // findings of detection (action Found)
    uint64_t removed = 0;   // changes that took effect (Removed, Rewritten, Restored, RemovedAtRestart)
    uint64_t failed = 0;    // changes that failed
};

// The first write to one of the run's own files (log, quarantine archive,
// undo journal, report) that failed: a full disk, a lost network folder.
// From then on the run makes no further change and ends failed.
struct RunFileFailure {
    std::wstring file;        // the file's name; empty while every write succeeded
    unsigned long error = 0;  // the system's error (0 when not known)

    bool happened() const { return !file.empty(); }
};

// "Could not write <file> (error N)", with what a full disk's error means;
// "(the write did not complete)" when no error is known.
std::wstring runFileFailureText(const RunFileFailure& failure);

class RunReport {
public:
    // ---- the run's facts, filled by the entry point and the cleaning run ----
    // Why the run refused to scan anything (/o given the running Windows or
    // a damaged installation); empty otherwise.
    std::wstring refusal;
    HostFacts host;
    // Offline only; a live run's target is the host.
    TargetFacts target;
    AccountFacts account;
    std::string startedUtc;  // ISO 8601, "2026-12-12T10:15:00Z"
    std::string endedUtc;
    std::vector<std::wstring> switches;  // the command-line arguments after the program name
    Modes modes;
    std::wstring logFile;
    std::wstring archiveFile;
    // The undo journal: the one this cleaning wrote (empty when it changed
    // nothing), or the one an undo run read.
    std::wstring undoJournal;
    // Files the cleaning deleted whose content was too large for the journal.
    std::vector<std::wstring> undoFilesNotKept;
    // Links on the file side's way that were not followed, in the order met.
    std::vector<LinkNotFollowed> linksNotFollowed;
    UndoCounts undo;  // an undo run's outcome
    std::vector<Profile> profiles;  // filled through noteProfile
    bool restartNeeded = false;
    Result result = Result::Failed;
    int exitCode = 0;
    // Not part of the report file: the first failed write of a run file
    // (noteRunFileFailure). Later failures keep the first.
    RunFileFailure runFileFailure;
    void noteRunFileFailure(const std::wstring& file, unsigned long error)
    {
        if (runFileFailure.happened() || file.empty()) return;
        runFileFailure.file = file;
        runFileFailure.error = error;
    }

    // ---- noted by the scans ----
    void noteFinding(Finding finding);
    // The autostart place the findings noted from now on are of (their
    // Finding::place when they have none); empty: none.
    void setCurrentPlace(std::wstring place) { currentPlace_ = std::move(place); }
    void noteProcess(const std::wstring& name, uint32_t pid, uint32_t parentPid, bool terminated,
                     StopReason reason = StopReason::HostImage, const std::wstring& commandLine = std::wstring());
    // A piece of the threat that the cleaning removed and that was back when
    // the cleaning looked again, after its last round: as detection found it.
    void noteCameBack(Finding finding) { cameBack_.push_back(std::move(finding)); }
    void noteUnreadableKey(const std::wstring& key, uint32_t status);
    // Appended as given; the scans' records note each place once per run.
    void notePlaceNotRead(PlaceNotRead place);
    void noteKeySecurity(KeySecurityChange change);
    void noteProfile(const std::wstring& sid, const std::wstring& profilePath, ProfileState state,
                     const std::wstring& reason = std::wstring());

    // The findings of the scans, built here and noted (noteFinding) by
    // whoever knows their outcome. `access` is the mask the key was opened
    // with: its registry view bit (KEY_WOW64_32KEY 0x200, KEY_WOW64_64KEY
    // 0x100) gives the finding's view. `archiveEntry` names where the
    // removed text is kept (empty: nowhere).
    static Finding valueFinding(Scan scan, Action action, const std::wstring& key, uint32_t access,
                                const std::wstring& valueName, const std::wstring& data,
                                const std::wstring& archiveEntry = std::wstring(), bool succeeded = true);
    // A file or folder named by its path.
    static Finding fileFinding(Scan scan, Action action, const std::wstring& path, bool succeeded = true);
    static Finding keyFinding(Scan scan, Action action, const std::wstring& key, uint32_t access,
                              bool succeeded = true);
    // A file's finding, noted at once: its outcome is known when it is noted.
    void noteFile(Scan scan, Action action, const std::wstring& path, bool succeeded = true);
    // Whether a finding of `action` is a change (it counts as removed or
    // failed).
    static bool isChange(Action action);
    // The value editor's word on one value (key, view of `access`, name),
    // given to each finding held for it before it is noted: a finding of
    // that value gets its type and, when the value was rewritten with other
    // strings kept, a removed string counts as Rewritten.
    static void completeValueFinding(Finding& finding, const std::wstring& key, uint32_t access,
                                     const std::wstring& valueName, uint32_t type, bool rewritten);
    // A change that failed and that no finding named: a failed Removed
    // finding of `scan` for the key (in the view of `access`) or, when
    // `valueName` is given, its value.
    static Finding failedChangeFinding(Scan scan, const std::wstring& key, uint32_t access,
                                       const std::wstring* valueName);

    const std::vector<Finding>& findings() const { return findings_; }
    const std::vector<StoppedProcess>& processes() const { return processes_; }
    const std::vector<Finding>& cameBack() const { return cameBack_; }
    const std::vector<UnreadableKey>& unreadableKeys() const { return unreadableKeys_; }
    const std::vector<PlaceNotRead>& placesNotRead() const { return placesNotRead_; }
    const std::vector<KeySecurityChange>& keySecurity() const { return keySecurity_; }
    Counts counts() const;

    // Forgets everything (for tests).
    void clear() { *this = RunReport(); }

private:
    std::vector<Finding> findings_;
    std::wstring currentPlace_;
    std::vector<StoppedProcess> processes_;
    std::vector<Finding> cameBack_;
    std::vector<UnreadableKey> unreadableKeys_;
    std::vector<PlaceNotRead> placesNotRead_;
    std::vector<KeySecurityChange> keySecurity_;
};

// The registry view of an access mask: 32, 64 or 0.
uint32_t viewOfAccess(uint32_t access);

}  // namespace report
