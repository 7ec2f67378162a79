#pragma once
// Carries out what the scans find, by the pass's mode. A scan decides: it
// describes a finding (a value or key of the threat, the change it asks for
// and the records of both modes) and hands it here; it holds no mode of its
// own. Detection writes the finding's WARNING record and Found entry and
// settles the verdict; cleaning claims the record of the change, copies the
// strings it takes away into the quarantine archive, and answers the
// traversal the change to make (which the change path then keeps, makes
// and settles).
#include "base/FunctionRef.h"
#include "cleaner/execution/Findings.h"
#include "cleaner/traversal/ChangePath.h"
#include "cleaner/traversal/RegistryKey.h"
#include "report/RunReport.h"

#include <cstdint>
#include <string>

// What a scan found, with the records of both modes.
struct Finding {
    report::Scan scan;
    // Detection: what the finding says about the machine, and its WARNING
    // record (empty: detection records nothing and notes no entry).
    Findings::Verdict verdict = Findings::Verdict::Infected;
    std::wstring foundRecord;
    // Cleaning: the level of the record of the change, the record, and the
    // quarantine copy of the string the change takes away.
    Findings::Claim claim = Findings::Claim::Info;
    std::wstring changeRecord;
    Findings::ArchiveCopy copy = Findings::ArchiveCopy();
};

// A file or directory of the threat that the cleaning removes: the path
// its records and report entry name, and the record of each outcome.
struct FileFinding {
    report::Scan scan;
    std::wstring path;
    std::wstring removedRecord;    // INFO when it went
    std::wstring restartRecord;    // INFO when it goes at the next restart
    std::wstring failedRecord;     // ERROR when it stays
};

// A script host process the cleaning stops, and the record of each outcome.
struct ProcessFinding {
    std::wstring name;  // as the process list names it
    uint32_t pid = 0;
    uint32_t parentPid = 0;
    std::wstring image;  // the image the process runs, for the journal
    std::wstring stoppedRecord;  // INFO when it was terminated
    std::wstring failedRecord;   // ERROR when it was not
    report::StopReason reason = report::StopReason::HostImage;
    std::wstring commandLine;  // as it was read; empty when not
};

class FindingExecutor {
public:
    enum class Mode { Detection, Cleaning };

    FindingExecutor(Findings& findings, ChangePath& changes) : findings_(findings), changes_(changes) {}
    FindingExecutor(const FindingExecutor&) = delete;
    FindingExecutor& operator=(const FindingExecutor&) = delete;

    // Set by the cleaner before each pass of the scans.
    void setMode(Mode mode) { mode_ = mode; }
    Mode mode() const { return mode_; }

    // The value `valueName` of `key`, holding `text` (`stored` as the value
    // stores it: what the quarantine copy keeps), goes.
    VisitResult removeValue(const Finding& finding, RegistryKey& key, const std::wstring& valueName,
                            const std::wstring& text, const std::wstring& stored);
    // `key` goes with everything below it. `alongWith`, when given, removes
    // what goes with the key (files it names) first, in cleaning only; when
    // it answers false (something the key leads to stays), the key stays
    // too, with an ERROR record, and the cleaning fails: the next run still
    // finds the rest through it.
    VisitResult removeKey(const Finding& finding, RegistryKey& key, FunctionRef<bool()> alongWith = nullptr);
    // The value is set back to `original` (the finding's change record names
    // it); with no original known, `noOriginal` is the ERROR of the cleaning
    // and the value stays as it is. An empty original is known only when
    // `originalKnown` says so (a value whose Windows default is empty).
    VisitResult restoreValue(const Finding& finding, RegistryKey& key, const std::wstring& valueName,
                             std::wstring& text, const std::wstring& stored, const std::wstring& original,
                             const std::wstring& noOriginal, bool originalKnown = false);
    // Only the binding value of a key goes, and the key with it when that
    // value was all it held; `note` (INFO) follows the change record.
    // Detection reports the key.
    void removeBinding(const Finding& finding, RegistryKey& key, const std::wstring& valueName,
                       const std::wstring& text, const std::wstring& stored, const std::wstring& note);
    // A key of the threat (`keyPath` in the view of `access`) whose change
    // `change` makes itself, in cleaning only; detection reports the key.
    void changeKey(const Finding& finding, const std::wstring& keyPath, uint32_t access, FunctionRef<void()> change);
    // Cleaning only, within a changeKey: a value of a key the scan opened
    // itself (`path`: its full native path, in the view of `access`), of
    // registry type `type` and holding `text`, goes; the change record is
    // written once it went. True when it went.
    bool removeOpenValue(const Finding& finding, NativeRegistryEx& key, const std::wstring& path, uint32_t access,
                         const std::wstring& valueName, uint32_t type, const std::wstring& text);
    // The same for such a key, with everything below it or, when
    // `emptyOnly`, alone.
    bool removeOpenKey(const Finding& finding, NativeRegistryEx& key, const std::wstring& path, bool emptyOnly);
    // The same for a key with everything below it, `first` run between its
    // keeping and its deletion (ChangePath::deleteTreeAfter).
    bool removeOpenKeyAfter(const Finding& finding, NativeRegistryEx& key, const std::wstring& path,
                            FunctionRef<bool()> first);
    // A file of the threat: detection writes `record` (WARNING) and a Found
    // entry for `path`; cleaning writes nothing (its removal says what
    // became of the file).
    void reportFile(report::Scan scan, const std::wstring& record, const std::wstring& path);
    // A key a scan passes on its way to a finding: detection notes it as
    // found (INFO), cleaning only records it.
    void passKey(report::Scan scan, const std::wstring& record, const RegistryKey& key);

    // The calls below (and removeOpenValue, removeOpenKey) are the
    // cleaning's own: in detection they change nothing, write nothing and
    // answer a failure.
    // ---- the cleaning's files and processes --------------------------------
    // The file `name` of an open folder goes (kept first), and its record
    // and report entry say what became of it: removed, left to the restart
    // (a RemovedAtRestart entry), or failed. A link met instead is left with
    // no record: the answer's cause tells, and the scan says why it stays.
    ChangePath::FileChange removeFile(const FileFinding& finding, const Folder& folder, const std::wstring& name);
    // The same with `first` run between the keeping and the deletion
    // (ChangePath::removeFileAfter).
    ChangePath::FileChange removeFileAfter(const FileFinding& finding, const Folder& folder, const std::wstring& name,
                                           FunctionRef<bool()> first);
    // The same for an empty directory; one left to the restart counts as
    // removed.
    ChangePath::FileChange removeDirectory(const FileFinding& finding, const Folder& folder,
                                           const std::wstring& name);
    // Stops an open process still known to be the one found (kept first,
    // with its command line); its record and the report's process entry say
    // whether it was terminated. True when it was.
    bool stopProcess(const ProcessFinding& finding, HostProcess& process);

private:
    bool cleaning() const { return mode_ == Mode::Cleaning; }
    // The record and report entry of a file's or directory's removal, by
    // its outcome; answers `change`.
    ChangePath::FileChange recordRemoval(const FileFinding& finding, ChangePath::FileChange change, bool directory);
    // Detection's record and entry of a value or key finding.
    void reportValue(const Finding& finding, const RegistryKey& key, const std::wstring& valueName,
                     const std::wstring& text);
    void reportKey(const Finding& finding, const std::wstring& keyPath, uint32_t access);

    Findings& findings_;
    ChangePath& changes_;
    Mode mode_ = Mode::Detection;
};
