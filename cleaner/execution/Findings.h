#pragma once
// What the sub-scans found and claimed, in one place: each finding's log
// record, its report entry and the run's verdict are written together here,
// and a removed string is copied into the quarantine archive first: at once
// when no change is pending, else right before that change is made (the
// change path writes the copies its decision left pending, through this
// object as the records' CopyWriter). Whether
// the threat was found, and whether the cleaning had to leave part of it in
// place, follow from what passed through here (and from the change path's
// failure counts, Records::changeFailures).
#include "archive/Zipper.h"
#include "cleaner/traversal/RegistryKey.h"
#include "cleaner/traversal/ScanRecords.h"
#include "report/RunReport.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class Findings : public scanlog::CopyWriter {
public:
    // Records go to `records`, copies of removed strings to `archive`; the
    // records' pending copies are written through this object while it
    // lives.
    Findings(scanlog::Records& records, utils::IZipper& archive) : records_(records), archive_(archive)
    {
        records_.attachCopyWriter(this);
    }
    ~Findings() override { records_.attachCopyWriter(nullptr); }
    Findings(const Findings&) = delete;
    Findings& operator=(const Findings&) = delete;

    // What a finding of detection says about the machine: Infected makes
    // detection answer that the threat is present (infectionFound);
    // Suspicious is reported (WARNING record, Found entry) without deciding
    // that on its own.
    enum class Verdict { Infected, Suspicious };
    // The level word of a record that is no finding of detection, and of one
    // that claims a change (Claim).
    enum class Level { Info, Warning };
    using Claim = Level;
    // The copy of a removed or replaced string kept in the quarantine
    // archive: the entry's prefix (empty: no copy) and an INFO record written
    // just before the copy (empty: none).
    struct ArchiveCopy {
        std::wstring prefix;
        std::wstring notice;
    };

    // Detection: writes `record` as a WARNING, notes a Found entry of `scan`
    // for the value (for the key: `keyPath` in the view of `access`), and
    // sets infectionFound when `verdict` is Infected.
    void foundValue(report::Scan scan, Verdict verdict, const std::wstring& record, const RegistryKey& key,
                    const std::wstring& valueName, const std::wstring& text);
    void foundKey(report::Scan scan, Verdict verdict, const std::wstring& record, const RegistryKey& key);
    void foundKey(report::Scan scan, Verdict verdict, const std::wstring& record, const std::wstring& keyPath,
                  uint32_t access);
    // The same for a file named by its path.
    void foundFile(report::Scan scan, Verdict verdict, const std::wstring& record, const std::wstring& path);
    // What a scan notes on its way without a verdict or a change of its own
    // (a key it keeps, a file or key it found in an infected place): `record`
    // at `level` and an entry of `action`.
    void notedKey(report::Scan scan, Level level, const std::wstring& record, report::Action action,
                  const std::wstring& keyPath, uint32_t access);
    void notedFile(report::Scan scan, const std::wstring& record, report::Action action, const std::wstring& path);

    // Cleaning, for a change the traversal makes once the callback answers:
    // claims `record` (Records::claimedInfo or claimedWarning, by `claim`),
    // copies `text` as the value stores it into the archive when `copy`
    // names a prefix (a failed copy writes its ERROR record and the entry
    // stays empty), then notes a Removed entry for the value or key with
    // the archive entry. A change that fails later is settled by the change
    // path (the claim dropped, the entry marked failed).
    // `text` is the string as the scan saw it (the report's), `stored` the
    // same string as the value stores it (the archive's).
    void removedValue(report::Scan scan, Claim claim, const std::wstring& record, const RegistryKey& key,
                      const std::wstring& valueName, const std::wstring& text, const std::wstring& stored,
                      const ArchiveCopy& copy = ArchiveCopy());
    // The same for a value the scan read itself: named by the full native
    // path of its key and the view of `access`, of registry type `type`;
    // `text` is what the copy keeps.
    void removedValue(report::Scan scan, Claim claim, const std::wstring& record, const std::wstring& keyPath,
                      uint32_t access, const std::wstring& valueName, uint32_t type, const std::wstring& text,
                      const ArchiveCopy& copy);
    void removedKey(report::Scan scan, Claim claim, const std::wstring& record, const RegistryKey& key);
    void removedKey(report::Scan scan, Claim claim, const std::wstring& record, const std::wstring& keyPath,
                    uint32_t access);
    // The same for a value set back to its original: `record` claimed as
    // INFO, `found` (the replaced string) noted as Restored and copied as
    // the value stores it (`stored`).
    void restoredValue(report::Scan scan, const std::wstring& record, const RegistryKey& key,
                       const std::wstring& valueName, const std::wstring& found, const std::wstring& stored,
                       const ArchiveCopy& copy);
    // A value that should have been set back to its original but has no
    // known original here: `record` as ERROR, a failed Restored entry, and
    // the cleaning ends as failed (the threat's command stays in place).
    void notRestored(report::Scan scan, const std::wstring& record, const RegistryKey& key,
                     const std::wstring& valueName, const std::wstring& found);
    // A file or directory the cleaning has tried to delete itself:
    // `record` as INFO when it went (or goes at the next restart), as ERROR
    // when not; a Removed entry either way, failed when it did not go.
    void removedFile(report::Scan scan, const std::wstring& path, bool succeeded, const std::wstring& record);
    // A file the cleaning could only register for deletion at the next
    // restart: `record` as INFO, a RemovedAtRestart entry.
    void fileLeftToRestart(report::Scan scan, const std::wstring& path, const std::wstring& record);
    // A script host process the cleaning stopped (`stopped`) or could not
    // stop: `record` as INFO or ERROR, and the report's process entry.
    // `reason` and `commandLine` go to the report's entry.
    void stoppedProcess(const std::wstring& name, uint32_t pid, uint32_t parentPid, bool stopped,
                        const std::wstring& record, report::StopReason reason = report::StopReason::HostImage,
                        const std::wstring& commandLine = std::wstring());
    // Detection: a running process of the threat, `record` as a WARNING,
    // a Found entry holding its command line, and infectionFound set.
    void foundProcess(const std::wstring& record, const std::wstring& commandLine);
    // A script host process that ended before it could be stopped (its id
    // now names another process): `record` as WARNING, and the report's
    // process entry (not stopped).
    void processGone(const std::wstring& name, uint32_t pid, uint32_t parentPid, const std::wstring& record);

    // ---- quarantine archive ----------------------------------------------------
    // The name of the archive entry holding the content (stored now or
    // earlier); empty when it could not be stored.
    std::wstring backupToArchive(const std::wstring& prefix, const std::wstring& content);
    // backupToArchive, with the "ERR_PCCR1..." record when the copy failed.
    // When the run's archive (the report's archiveFile) could not be
    // written, the run stops here, before the change the copy was to cover:
    // the failure is noted (Records::runFileFailed) and RunStopped thrown.
    // While a change is pending the copy waits for it (Records::deferCopy):
    // the entry's name is answered now, the content written by storeCopies().
    std::wstring copyToArchive(const std::wstring& prefix, const std::wstring& content);
    // Writes pending copies (a content already stored is not stored again);
    // one that fails gets the "ERR_PCCR1..." record. False when the run's
    // archive could not be written: that is the run's failed write
    // (Records::runFileFailed), and the change is not made.
    bool storeCopies(std::vector<scanlog::PendingCopy>& copies) override;

    // Detection found the threat (an Infected finding).
    bool infectionFound = false;
    // The cleaning had to leave a piece of the threat in place.
    bool removalFailed = false;
    // The command lines of the threat's processes the cleaning named and
    // left running (the run itself, its ancestors, a critical process): a
    // later look that finds them again finds nothing new.
    std::vector<std::wstring> processesLeft;
    // The digests of the contents stored in the archive, and the entry of each.
    std::vector<std::wstring> archivedDigests;
    std::vector<std::wstring> archivedEntries;
    // The archive refused an entry (backupToArchive), and the system's error
    // then.
    bool archiveWriteFailed = false;
    unsigned long archiveWriteError = 0;

private:
    // Claims `record`, copies `stored` (when `copy` names a prefix) and
    // answers the value's finding of `action` with `text`, to be noted.
    report::Finding changedValue(report::Scan scan, report::Action action, Claim claim, const std::wstring& record,
                      const std::wstring& keyPath, uint32_t access, const std::wstring& valueName,
                      const std::wstring& text, const std::wstring& stored, const ArchiveCopy& copy);

    // The entry that names `content` (its digest in `digest`): the one it
    // was first given, else a new one under `prefix`. Empty when it cannot
    // be named (no digest, too long).
    std::wstring entryFor(const std::wstring& prefix, const std::wstring& content, std::wstring& digest);
    // Stores one copy unless its content is stored already.
    bool store(const scanlog::PendingCopy& copy);

    scanlog::Records& records_;
    utils::IZipper& archive_;
    // The entry each content digest was named with (stored, or waiting for
    // its change), and the digests stored.
    std::unordered_map<std::wstring, std::wstring> entryOfDigest_;
    std::unordered_set<std::wstring> storedDigests_;
};
