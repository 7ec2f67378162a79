#pragma once
// The one way a cleaning changes the machine. Scans decide (and claim the
// records of their decision, scanlog::ChangeClaims); every change is then
// carried out here, always in this order:
//   1. the strings the change takes away are copied into the quarantine
//      archive (the copies the scan's decision left pending) and the item
//      is kept as it is now by the attached ChangeKeeper (the undo
//      journal); an item that could not be kept is not changed, and the
//      change counts as failed;
//   2. the change is made;
//   3. what happened is recorded: the claims pending for it are written when
//      it took effect and dropped when not, and its report findings noted,
//      failed when it did not take effect; a failed registry change gets
//      its ERROR record (RegistryFailures.h).
// Without a keeper step 1 is skipped (detection changes nothing; unit tests
// of the walks).
#include "base/FunctionRef.h"
#include "platform/registry/NativeRegistryEx.h"
#include "cleaner/traversal/ScanRecords.h"
#include "platform/fs/Folder.h"
#include "platform/process/HostProcess.h"

#include <cstdint>
#include <string>
#include <vector>

// What became of a file or directory the cleaning removed.
enum class RemovalOutcome {
    Removed,             // gone now
    ScheduledAtRestart,  // still there, registered for deletion at the next restart
    Failed,              // neither removed nor registered
};

// One value of a key that a scan decided to change, as it was read when
// the decision was made (the one read of it: the journal keeps these bytes),
// with what it becomes, the quarantine copies of the strings it loses
// (written right before the change) and the records of the decision
// (written once the change was tried).
struct ValueChange {
    std::wstring valueName;
    uint32_t type = 0;
    std::vector<uint8_t> data;   // the value as read
    bool deleted = true;         // deleted, or rewritten with `newData` of the same type
    std::vector<uint8_t> newData;
    // A value that is gone since the decision, or holds other bytes than
    // `data`: neither kept nor changed (the change path sets it).
    bool gone = false;
    scanlog::HeldChange held;
};

// Keeps an item as it is, before the change path changes it. Each call
// answers true once what it kept is durable (on disk); false means the item
// is not kept and the change must not be made. Failures write their own
// records.
class ChangeKeeper {
public:
    virtual ~ChangeKeeper() = default;
    // One value of an open key (`fullPath` is the key's full native path,
    // `key.access` holds the registry view it was opened in), and what the
    // change will leave: `newData` of `newType`, or nothing (null: deleted).
    virtual bool keepValue(NativeRegistryEx& key, const std::wstring& fullPath, const std::wstring& valueName,
                           const std::vector<uint8_t>* newData, uint32_t newType) = 0;
    // Values of one open key decided together, as they were read: kept all
    // at once (one durable write), or none of them. Values marked `gone`
    // are left out.
    virtual bool keepValues(NativeRegistryEx& key, const std::wstring& fullPath, const ValueChange* values,
                            size_t count) = 0;
    // An open key with everything below it, its security (as it was before
    // a take-over) included.
    virtual bool keepKeyTree(NativeRegistryEx& key, const std::wstring& fullPath) = 0;
    // The file or directory `name` of an open folder as it is (a directory
    // is removed only when empty).
    virtual bool keepFile(const Folder& folder, const std::wstring& name) = 0;
    virtual bool keepDirectory(const Folder& folder, const std::wstring& name) = 0;
    // An entry the run is about to add to the restart's pending deletions.
    virtual bool keepPendingDeletion(const std::wstring& path) = 0;
    // A process about to be stopped (kept for the record; it cannot come back).
    virtual bool keepProcess(const std::wstring& image, uint32_t pid, const std::wstring& commandLine) = 0;
};

class ChangePath {
public:
    explicit ChangePath(scanlog::Records& records, ChangeKeeper* keeper = nullptr) : records_(records), keeper_(keeper)
    {
    }

    // Where the changes and everything the scans find are recorded.
    scanlog::Records& records() { return records_; }

    void attach(ChangeKeeper* keeper) { keeper_ = keeper; }
    ChangeKeeper* keeper() const { return keeper_; }

    // ---- registry -------------------------------------------------------------
    // Each settles `claims` by the outcome. On failure the ERROR record names
    // `shownPath` (the key as the log shows it) and the report entries of
    // `fullPath` (the full native path of `key`) in its view are marked failed.
    // Rewrites a value with `data` of `type`.
    RegistryResult rewriteValue(NativeRegistryEx& key, const std::wstring& fullPath, const std::wstring& shownPath,
                                const std::wstring& valueName, uint32_t type, const std::vector<uint8_t>& data,
                                scanlog::ChangeClaims& claims);
    RegistryResult deleteValue(NativeRegistryEx& key, const std::wstring& fullPath, const std::wstring& shownPath,
                               const std::wstring& valueName, scanlog::ChangeClaims& claims);
    // A group of values kept together holds at most this many values and,
    // past its first value, this many bytes of their data (read and new).
    static constexpr size_t kValuesKeptTogether = 64;
    static constexpr size_t kBytesKeptTogether = 4 << 20;
    // The bytes of data a decided value holds.
    static size_t bytesOf(const ValueChange& value) { return value.data.size() + value.newData.size(); }
    // Values of one key decided together: kept in groups (one durable
    // write of the keeper per group), then changed one by one, each right
    // after its quarantine copies were written; each value's held records
    // are settled by its outcome, and a failure is recorded as for
    // rewriteValue/deleteValue.
    void changeValues(NativeRegistryEx& key, const std::wstring& fullPath, const std::wstring& shownPath,
                      std::vector<ValueChange>& values);
    // The key with everything below it (a link goes as a link).
    RegistryResult deleteTree(NativeRegistryEx& key, const std::wstring& fullPath, const std::wstring& shownPath,
                              scanlog::ChangeClaims& claims);
    // The same, with `first` run once the key was kept and before it is
    // deleted: what goes with the key, or another owner's own removal of it
    // (a service manager deletes its service's key itself). A key that
    // `first` left deleted, or that is gone, counts as deleted; when `first`
    // answers false the key is not deleted (a change not tried).
    RegistryResult deleteTreeAfter(NativeRegistryEx& key, const std::wstring& fullPath, const std::wstring& shownPath,
                                   scanlog::ChangeClaims& claims, FunctionRef<bool()> first);
    // The key alone; it must hold nothing.
    RegistryResult deleteEmptyKey(NativeRegistryEx& key, const std::wstring& fullPath, const std::wstring& shownPath,
                                  scanlog::ChangeClaims& claims);

    // ---- files and processes ----------------------------------------------------
    // What became of a file or directory: removed, left to the next restart
    // (held by another process, or a directory still holding entries), or
    // failed; `cause` names why it did not go now.
    struct FileChange {
        RemovalOutcome outcome = RemovalOutcome::Failed;
        FileResult cause;
        LinkMet link;  // the link, when `cause` is one
    };
    // Removes the file or the empty directory `name` of an open folder, kept
    // first. An item that cannot go now is kept as a deletion left to the
    // restart and registered for it, exactly as it is named; a link, or an
    // item that is not there, is never registered. Records are the
    // caller's (they differ by outcome), but for a file whose other names
    // could not get its attributes back (a WARNING here).
    FileChange removeFile(const Folder& folder, const std::wstring& name);
    // The same with `first` run once the file was kept and before it is
    // deleted (as for deleteTreeAfter): a file `first` left deleted counts
    // as removed; when `first` answers false the file stays (Failed).
    FileChange removeFileAfter(const Folder& folder, const std::wstring& name, FunctionRef<bool()> first);
    // False while cleaning a Windows that is not running: no restart of this
    // machine finishes its deletions, so nothing is left to the restart (an
    // item that cannot go now fails).
    void allowRestartDeletions(bool allowed) { restartDeletions_ = allowed; }
    FileChange removeDirectory(const Folder& folder, const std::wstring& name);
    // Stops an open process (`image` and `pid` name it for the keeper):
    // kept first, with its command line, then terminated. True when it was
    // terminated; a process that could not be kept is left running.
    bool stopProcess(HostProcess& process, const std::wstring& image, uint32_t pid);

private:
    // Step 1 and 3 around a registry change.
    RegistryResult settle(RegistryResult status, NativeRegistryEx& key, const std::wstring& fullPath,
                          const std::wstring& shownPath, const std::wstring* valueName, scanlog::ChangeClaims& claims);
    // Step 3 without the records: records a failure (`found`: a finding of
    // the change was noted, failed, with its records).
    void recordFailure(const RegistryResult& status, NativeRegistryEx& key, const std::wstring& fullPath,
                       const std::wstring& shownPath, const std::wstring* valueName, bool found);
    FileChange removeItem(const Folder& folder, const std::wstring& name, bool directory,
                          FunctionRef<bool()> first = nullptr);

    scanlog::Records& records_;
    ChangeKeeper* keeper_;
    bool restartDeletions_ = true;
};
