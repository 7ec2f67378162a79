#pragma once
// The cleaner for Win32/Drevanix and Win32/Ombrek. Detection and cleaning run
// the same six sub-scans in a fixed order; `detectOnly` tells every sub-scan
// whether to report (WARNING record, infectionFound set for an Infected
// verdict) or to remove (INFO record, a copy into the quarantine archive,
// then the removal). See foundValue and removedValue below.
#include "cleaner/ICleaner.h"
#include "cleaner/profiles/ProfileHives.h"
#include "cleaner/traversal/ChangePath.h"
#include "report/RunReport.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct RegistryKey;
struct RegReadPath;
enum VisitResult : int;

class DrevanixCleaner : public ICleaner {
public:
    // Points the directory walks' records and the registry layer's security
    // records at the log.
    DrevanixCleaner();

    // ICustomArgumentParser
    bool parseArguments(const std::vector<std::wstring>& arguments) override;
    void printUsage() override;
    // IUsermodeCleaner
    int detect() override;
    int clean(StatusRow* progress) override;
    std::wstring threatNames() override;
    std::wstring versionString() override;

    bool detectOnly = true;
    bool infectionFound = false;
    std::vector<std::wstring> archivedDigests;
    std::vector<std::wstring> xswKeyNames;
    std::vector<std::wstring> profiles;
    std::set<std::wstring> associatedExtensions;
    // Set when cleaning had to leave a piece of the threat in place (a
    // hijacked command without a known original, for example); the
    // cleaning then ends as failed.
    bool removalFailed = false;
    // The hives of profiles whose owners are not signed in, mounted for the
    // run's scans and unloaded when the cleaner goes.
    ProfileHives profileHives;
    // Every change the scans decide is made through here.
    ChangePath changes;
    // Where a cleaning keeps what it changes, to be put back by an undo run
    // (created with the first change); empty: no journal is kept.
    std::wstring undoJournalPath;

    // ---- quarantine archive --------------------------------------------------
    // The name of the archive entry holding the content (stored now or
    // earlier); empty when it could not be stored.
    std::wstring backupToArchive(const std::wstring& prefix, const std::wstring& content);
    std::vector<std::wstring> archivedEntries;  // the entry of each of archivedDigests

    // ---- findings: the record, the report entry and the verdict in one place ----
    // What a finding of detection says about the machine: Infected makes
    // detection answer that the threat is present (infectionFound);
    // Suspicious is reported (WARNING record, Found entry) without deciding
    // that on its own.
    enum class Verdict { Infected, Suspicious };
    // The level word of a record that claims a change.
    enum class Claim { Info, Warning };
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

    // Cleaning, for a change the traversal makes once the callback answers:
    // claims `record` (scanlog::claimedInfo or claimedWarning, by `claim`),
    // copies `text` as the value stores it into the archive when `copy`
    // names a prefix (a failed copy writes its ERROR record and the entry
    // stays empty), then notes a Removed entry for the value or key with
    // the archive entry. A change that fails later is settled by the
    // traversal (the claim dropped, the entry marked failed).
    void removedValue(report::Scan scan, Claim claim, const std::wstring& record, const RegistryKey& key,
                      const std::wstring& valueName, const std::wstring& text,
                      const ArchiveCopy& copy = ArchiveCopy());
    void removedKey(report::Scan scan, Claim claim, const std::wstring& record, const RegistryKey& key);
    // The same for a value set back to its original: `record` claimed as
    // INFO, `found` (the replaced string) copied and noted as Restored.
    void restoredValue(report::Scan scan, const std::wstring& record, const RegistryKey& key,
                       const std::wstring& valueName, const std::wstring& found, const ArchiveCopy& copy);
    // A file or directory the cleaning has tried to delete itself:
    // `record` as INFO when it went (or goes at the next restart), as ERROR
    // when not; a Removed entry either way, failed when it did not go.
    void removedFile(report::Scan scan, const std::wstring& path, bool succeeded, const std::wstring& record);
    // backupToArchive, with the "ERR_PCCR1..." record when the copy failed.
    std::wstring copyToArchive(const std::wstring& prefix, const std::wstring& content);

    // ---- content patterns ------------------------------------------------------
    bool isMaliciousContent(const std::wstring& text);
    void collectXswKeyName(const std::wstring& text);

    // ---- sub-scans, in the order detect and clean run them ---------------------
    void scanAutorunValues();
    void scanUserClsids();
    void scanLocalServer32();
    void scanClsidRegistration();
    void scanXswVariant();
    bool scanAssociationsAndStartup();
    void stopHostProcesses();

    // ---- autorun values ----------------------------------------------------------
    VisitResult checkAutorunString(RegistryKey& key, const std::wstring& valueName, std::wstring& text);

    // ---- CLSID hijack --------------------------------------------------------------
    VisitResult checkUserClsid(RegistryKey& child, const std::wstring& parentPath, const std::wstring& name);
    VisitResult restoreLocalServer32(RegistryKey& key, const std::wstring& valueName, std::wstring& text);
    VisitResult checkEncodedScriptValue(RegistryKey& key, const std::wstring& valueName, std::wstring& text);
    VisitResult checkInvalidSubkey(RegistryKey& child, const std::wstring& parentPath, const std::wstring& name);
    VisitResult checkLocalServerSubkey(RegistryKey& child, const std::wstring& parentPath, const std::wstring& name);
    VisitResult processMachineLocalServer32(uint32_t access, const std::wstring& tag);

    // ---- XSW variant ------------------------------------------------------------------
    VisitResult checkXswSubkey(uint32_t view, RegistryKey& child, const std::wstring& parentPath,
                               const std::wstring& name);
    VisitResult backupXswValue(RegistryKey& key, const std::wstring& valueName, std::wstring& text);
    VisitResult checkXswValue(RegistryKey& key, const std::wstring& valueName, std::wstring& text);

    // ---- associations and startup records ------------------------------------------------
    VisitResult checkClassesSubkey(uint32_t view, RegistryKey& child, const std::wstring& parentPath,
                                   const std::wstring& name);
    VisitResult checkShellOpenCommand(uint32_t view, RegistryKey& key, const std::wstring& valueName,
                                      std::wstring& text);
    VisitResult checkAssociatedExtension(RegistryKey& key, const std::wstring& valueName, std::wstring& text);
    // Deletes the binding value of an extension the system defines (settling
    // `claims` by it), and the extension key when nothing else is left in
    // it. True when the binding value went.
    bool removeExtensionBinding(RegistryKey& key, const std::wstring& valueName, scanlog::ChangeClaims& claims);
    VisitResult checkInfectedKey(RegistryKey& key, const std::wstring& keyPath);
    // The values an infected command reads with RegRead, in every user hive
    // below SOFTWARE and SOFTWARE\wow6432node: reported in detection; in
    // cleaning the values go (copied into the archive first), then the key
    // when nothing but links is left in it, then its emptied parents.
    void checkScriptReads(uint32_t view, const std::wstring& text);
    void checkScriptRead(uint32_t view, const std::wstring& hive, const std::wstring& base,
                         const RegReadPath& read);
    VisitResult checkStartupFolderRecord(RegistryKey& child, const std::wstring& parentPath,
                                         const std::wstring& name);
    // Deletes a file a startup record names, with its record, when it is a
    // regular file inside one of `folders` (see StartupRecordFiles.h); any
    // other file that exists stays, with an INFO record saying so. A missing
    // path or a directory gives no record. A failed deletion is recorded
    // (ERROR) and changes nothing else.
    void deleteInfectedFile(const std::wstring& path, const std::vector<std::wstring>& folders);

    // ---- user profiles and paths ------------------------------------------------------------
    bool expandForProfiles(const std::vector<std::wstring>& templates, std::set<std::wstring>& into);

    // ---- startup folders ------------------------------------------------------------------------
    bool scanFolder(const std::wstring& folder);
    bool deleteInfectedDirectory(const std::wstring& directory);
    // In a folder that is not the threat's own: deletes only the files
    // directly in it whose extension is an associated one. False when one
    // could be neither deleted nor scheduled for deletion.
    bool deleteInfectedFiles(const std::wstring& directory);
    // Deletes the files directly in `directory` (only those with an
    // associated extension when `onlyAssociated`), each with its record.
    // False at the first file that can be neither deleted nor scheduled.
    bool deleteFilesIn(const std::wstring& directory, bool onlyAssociated);
    // One file, with its "Deleted file" or "Failed to deleted file" record.
    bool deleteFileWithRecords(const std::wstring& path);

private:
    // The cleaning's scans with `keeper` (may be null) keeping each change.
    int cleanWith(class UndoKeeper* keeper);
    void changedValue(report::Scan scan, report::Action action, Claim claim, const std::wstring& record,
                      const RegistryKey& key, const std::wstring& valueName, const std::wstring& text,
                      const ArchiveCopy& copy);

    // Put-backs of key security that had failed when the cleaner was made.
    unsigned securityFailuresAtStart_ = 0;
    // Full native paths of the class shell\open\command keys whose command
    // was removed during this cleaning, in any hive.
    std::set<std::wstring> removedClassCommands;
};
