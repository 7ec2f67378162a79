#pragma once
// The cleaning's side of the undo journal: before the change path changes
// anything, the item is appended to the journal exactly as it is, and the
// journal is on disk before the change is made. The journal file is created
// with the first item, so a run that changes nothing leaves none. A take-over
// of a locked key is kept the same way, with the security found.
//
// An item that cannot be kept (the journal cannot be created or written, the
// item cannot be read whole) gets an ERROR record and is not changed. After
// the first failed write every later item fails too: a journal with a gap
// could not put the machine back in order.
#include "archive/UndoJournal.h"
#include "cleaner/profiles/ProfileHives.h"
#include "platform/system/TargetMachine.h"
#include "cleaner/traversal/ChangePath.h"
#include "cleaner/traversal/ScanRecords.h"

#include <cstdint>
#include <map>
#include <string>

class UndoKeeper : public ChangeKeeper {
public:
    // Bounds on file contents kept: each file up to kMaxFileBytes, all files
    // of a run up to kMaxRunFileBytes; a file over either, or one that cannot
    // be read (held shut by another process), is kept without its content
    // (recorded as not kept, named in the report), and its deletion goes on.
    static constexpr uint64_t kMaxFileBytes = 64ull << 20;
    static constexpr uint64_t kMaxRunFileBytes = 512ull << 20;
    // Named streams of one file are kept up to this many bytes in all (they
    // count towards the run's bound too); a file with more is kept without
    // the streams over it, with a WARNING record.
    static constexpr uint64_t kMaxStreamBytes = 16ull << 20;

    // `path`: the journal file to create with the first item; `hives` tells
    // which user hives the run loaded from profile files; what could not be
    // kept goes to `records`.
    // With `reserved`, the run holds the journal's name (ReservedName.h):
    // its empty file is written instead of a new one.
    UndoKeeper(scanlog::Records& records, std::wstring path, const ProfileHives& hives, bool reserved = false);
    ~UndoKeeper() override;
    UndoKeeper(const UndoKeeper&) = delete;
    UndoKeeper& operator=(const UndoKeeper&) = delete;

    // The machine being cleaned (set before the first change): an offline
    // installation's journal says so in its header and names the
    // installation (UndoJournalHeader::offline).
    void setMachine(const TargetMachine& machine) { machine_ = &machine; }

    bool keepValue(NativeRegistryEx& key, const std::wstring& fullPath, const std::wstring& valueName,
                   const std::vector<uint8_t>* newData, uint32_t newType) override;
    bool keepValues(NativeRegistryEx& key, const std::wstring& fullPath, const ValueChange* values,
                    size_t count) override;
    bool keepKeyTree(NativeRegistryEx& key, const std::wstring& fullPath) override;
    bool keepFile(const Folder& folder, const std::wstring& name) override;
    bool keepDirectory(const Folder& folder, const std::wstring& name) override;
    bool keepPendingDeletion(const std::wstring& path) override;
    bool keepProcess(const std::wstring& image, uint32_t pid, const std::wstring& commandLine) override;
    // A key about to be taken over (`key` its full native name).
    bool keepKeySecurity(const std::wstring& key, const SecurityBytes& before);

    // The journal's file name once it was created; empty before.
    const std::wstring& journalWritten() const { return created_ ? path_ : empty_; }
    // Files kept without their content (over the bounds).
    unsigned filesNotKept() const { return filesNotKept_; }

private:
    bool append(const UndoRecord& record, const std::wstring& what) { return append(&record, 1, &what, 1); }
    bool append(const UndoRecord* records, size_t count, const std::wstring& what)
    {
        return append(records, count, &what, 1);
    }
    // Records that belong together, written and flushed at once; `whats`
    // name the items they keep (each gets its ERROR record when they could
    // not be kept).
    bool append(const UndoRecord* records, size_t count, const std::wstring* whats, size_t whatCount);
    UndoKeyLocation locate(const std::wstring& fullPath, uint32_t access) const;
    UndoKeyLocation locateKey(NativeRegistry& key, const std::wstring& fullPath) const;

    scanlog::Records& records_;
    std::wstring path_;
    const std::wstring empty_;
    const ProfileHives& hives_;
    const TargetMachine* machine_ = nullptr;  // set by setMachine before the first change
    UndoJournalWriter writer_;
    bool reserved_ = false;
    bool created_ = false;
    bool failed_ = false;
    uint64_t fileBytes_ = 0;
    std::map<std::wstring, UndoFileTimes> folderTimes_;  // by folded path: times before the first file went
    unsigned filesNotKept_ = 0;
};
