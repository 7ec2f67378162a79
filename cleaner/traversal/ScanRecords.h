#pragma once
// Log-file records of the scans and the undo run, and the run report they
// feed. A record is the record start of log/Records.h ("[" time "] - " and
// the level word), the message and "\r\n", written to the run's log file.
// A write the log file refuses because the file could not be written (a
// full disk, a lost network folder) is not thrown: the run notes the failed
// run file and stops at the next change a scan is about to decide
// (RunStopped). Any other refused write throws LoggerException out of the
// scan (the run then ends on its fatal path).
#include "base/CaseFolding.h"
#include "log/LogFile.h"
#include "log/Manipulators.h"
#include "log/Records.h"
#include "platform/registry/KeySecurityEvents.h"
#include "platform/system/SystemFacts.h"
#include "report/RunReport.h"

#include <string>
#include <utility>
#include <vector>

namespace scanlog {

class ChangeClaims;

// A string a change is to take away, copied into the quarantine archive
// only when that change is about to be made: right before it, together with
// its undo journal record. `entry` is the archive entry's name, already in
// the decision's report entry.
struct PendingCopy {
    std::wstring entry;
    std::wstring digest;
    std::wstring content;
};

// Writes pending copies into the quarantine archive (the cleaner's
// findings). False when one could not be written: the change they cover is
// then not made (the writer records why).
class CopyWriter {
public:
    virtual ~CopyWriter() = default;
    virtual bool storeCopies(std::vector<PendingCopy>& copies) = 0;
};

// What a ChangeClaims held for a change decided now and made later, after
// the decisions of other items (the values of one key are kept and changed
// together): its records, settled by Records::settleHeld once the change
// was tried, and its pending copies, written just before it.
struct HeldRecord {
    std::wstring text;
    bool claim;
};
struct HeldChange {
    std::vector<HeldRecord> records;
    std::vector<PendingCopy> copies;
};

// Thrown once one of the run's own files could not be written, where the
// run can stop without a change half made: before a scan decides its next
// change (ChangeClaims), or before a change whose quarantine copy could not
// be written. The entry point ends the run as failed.
class RunStopped {};

// Thrown by the test build's interruption (DREVANIX_SEAM_INTERRUPT_AFTER_
// CHANGES=N) right after the N-th change: the run ends at once, as one
// interrupted from outside, except that its archive is finished.
class RunInterrupted {};

// Where one run's scans write what they found and did: the log file and the
// run report, both owned by whoever runs the scans, with the claims pending
// while a change is made and the run's failure counts; and what the run's
// registry work shares: its key take-overs and the facts of the system the
// program runs on. One object per run, built by whoever runs the scans (the
// cleaner, the undo run) and passed to everything that records.
class Records {
public:
    Records(LogFile& log, report::RunReport& report) : log_(log), report_(report) {}
    Records(const Records&) = delete;
    Records& operator=(const Records&) = delete;

    LogFile& log() { return log_; }
    report::RunReport& report() { return report_; }

    // Writes "LEVEL: message", or keeps it in the innermost ChangeClaims.
    void info(const std::wstring& message) { record(L"INFO: " + message, false); }
    void warning(const std::wstring& message) { record(L"WARNING: " + message, false); }
    void error(const std::wstring& message) { record(L"ERROR: " + message, false); }
    // A record claiming a change ("INFO: " or "WARNING: " level word included).
    void claimed(const std::wstring& levelAndMessage) { record(levelAndMessage, true); }
    void claimedInfo(const std::wstring& message) { claimed(L"INFO: " + message); }
    void claimedWarning(const std::wstring& message) { claimed(L"WARNING: " + message); }
    // Written when a string could not be copied into the quarantine archive;
    // the message itself ends with a line feed.
    void backupFailed() { error(L"ERR_PCCR1...\n"); }

    // A write to one of the run's own files failed: the first is noted in
    // the report (RunFileFailure) with an ERROR record naming the file and
    // the error (written while the log can still be written). No change is
    // made after it: the undo keeper keeps nothing more, and the next
    // change a scan is about to decide throws RunStopped.
    inline void runFileFailed(const std::wstring& file, unsigned long error);
    // Passes on what was taken from a ChangeClaims (ChangeClaims::take) as
    // its settle(changed) would have: the plain records always, the claims
    // only when the change took effect; written, or kept by the innermost
    // ChangeClaims alive now. Copies still pending are written when the
    // change took effect, dropped when not. `held` is empty afterwards.
    inline void settleHeld(HeldChange& held, bool changed);

    // Who writes the quarantine copies (none: copies are dropped).
    void attachCopyWriter(CopyWriter* writer) { copyWriter_ = writer; }
    // While a change is pending (a ChangeClaims alive), a copy waits for it.
    bool defersCopies() const { return innermost_ != nullptr; }
    inline void deferCopy(PendingCopy copy);
    // Writes the copies (emptied); true when there were none or all went.
    bool writeCopies(std::vector<PendingCopy>& copies)
    {
        if (copies.empty()) return true;
        const bool written = copyWriter_ == nullptr || copyWriter_->storeCopies(copies);
        copies.clear();
        return written;
    }

    // A run file could not be written: the run changes nothing more.
    bool stopping() const { return report_.runFileFailure.happened(); }

    // Registry changes that failed in this run (RegistryFailures.h), and
    // put-backs of key security that failed (KeySecurityRecords.h).
    unsigned changeFailures = 0;
    unsigned securityFailures = 0;

    // The run's take-overs of locked keys (KeySecurityEvents.h): every key
    // object the run's registry work opens is given it, so that its
    // take-overs are kept first (the run's keeper, the undo journal) and
    // heard (KeySecurityRecords).
    KeyTakeOvers takeOvers;
    // The system the program runs on, as the entry point read it (the value
    // editor's WoW64 translation); a default SystemFacts until the run sets it.
    SystemFacts system;

    // A place this run had to read and could not: a profile's hive that
    // could not be loaded, a key that stayed unreadable, a folder that could
    // not be listed (never one that is simply not there). The caller writes
    // the ERROR record that names it and says why; the place is noted in the
    // run report the first time it is met, and only then. While one is
    // noted, neither detection nor cleaning ends as a success.
    inline void placeNotRead(report::PlaceKind kind, const std::wstring& place, const std::wstring& reason,
                             const std::wstring& sid = std::wstring());
    // How many different places this run could not read.
    size_t placesNotRead() const { return placesNotRead_.size(); }

private:
    friend class ChangeClaims;
    inline void record(std::wstring text, bool claim);
    inline void write(const std::wstring& text);

    LogFile& log_;
    report::RunReport& report_;
    ChangeClaims* innermost_ = nullptr;
    CopyWriter* copyWriter_ = nullptr;
    std::vector<std::pair<report::PlaceKind, std::wstring>> placesNotRead_;
};

// Records that claim a change ("Deleted ...", "Restored ...") which a scan
// decided but the traversal has yet to make. While a ChangeClaims object is
// the innermost one alive, every record of its Records (claims and plain
// records alike) is kept in it, in order, instead of being written; the
// traversal settles it once it has tried the change: the plain records are
// passed on whatever happened, the claims only when the change took effect
// (or none was needed); a failed change writes its own ERROR record. Passed
// on means written, or kept by the next outer ChangeClaims, so the log shows
// the records in the order they were made. With no ChangeClaims alive a
// record is written at once.
class ChangeClaims {
public:
    // Throws RunStopped when a run file could not be written: no further
    // change is decided.
    explicit ChangeClaims(Records& records) : records_(records), outer_(records.innermost_)
    {
        if (records.stopping()) throw RunStopped();
        records.innermost_ = this;
    }
    // Unsettled records are passed on as after a failed change; a refused
    // log write is not thrown out of here (the next record meets it again).
    ~ChangeClaims()
    {
        try {
            settle(false);
        } catch (...) {
        }
        records_.innermost_ = outer_;
    }
    ChangeClaims(const ChangeClaims&) = delete;
    ChangeClaims& operator=(const ChangeClaims&) = delete;

    // Passes on the plain records and, when `changed`, the claims, in the
    // order they were made; copies still pending are written when
    // `changed` (no change was needed, or the change path did not take
    // them), dropped when not. The object is empty afterwards.
    void settle(bool changed)
    {
        std::vector<Record> records;
        records.swap(pending_);
        std::vector<PendingCopy> copies;
        copies.swap(copies_);
        if (changed) static_cast<void>(records_.writeCopies(copies));
        for (Record& record : records)
            if (!record.claim || changed) passOn(std::move(record.text), false);
    }
    // Gives every record, claims still pending, and every pending copy to
    // the next outer ChangeClaims, whose change decides about them (settled
    // as settle(true) when there is none).
    void handOver()
    {
        if (outer_ == nullptr) return settle(true);
        for (Record& record : pending_) outer_->pending_.push_back(std::move(record));
        for (PendingCopy& copy : copies_) outer_->copies_.push_back(std::move(copy));
        pending_.clear();
        copies_.clear();
    }
    // The copies the change about to be made takes away: the change path
    // writes them right before it.
    std::vector<PendingCopy>& pendingCopies() { return copies_; }

    // Takes every record out, claims still pending, for a change made
    // after this object is gone (Records::settleHeld settles them then).
    HeldChange take()
    {
        HeldChange held;
        held.records.swap(pending_);
        held.copies.swap(copies_);
        return held;
    }
    void keepCopy(PendingCopy copy) { copies_.push_back(std::move(copy)); }
    // A record ("LEVEL: message") made while this is the innermost object.
    void keep(std::wstring text, bool claim) { pending_.push_back(Record{std::move(text), claim}); }

private:
    using Record = HeldRecord;
    void passOn(std::wstring text, bool claim)
    {
        if (outer_ != nullptr) return outer_->keep(std::move(text), claim);
        records_.write(text);
    }

    Records& records_;
    ChangeClaims* outer_;
    std::vector<Record> pending_;
    std::vector<PendingCopy> copies_;
};

void Records::placeNotRead(report::PlaceKind kind, const std::wstring& place, const std::wstring& reason,
                           const std::wstring& sid)
{
    // Keys and paths name the same place in any letter case.
    for (const auto& known : placesNotRead_)
        if (known.first == kind && asciiEqualIgnoringCase(known.second, place)) return;
    placesNotRead_.emplace_back(kind, place);
    report_.notePlaceNotRead(report::PlaceNotRead{kind, place, sid, reason});
}

void Records::runFileFailed(const std::wstring& file, unsigned long error)
{
    if (stopping()) return;
    report_.noteRunFileFailure(file, error);
    this->error(report::runFileFailureText(report_.runFileFailure) + L": the run stops, nothing more is changed");
}

void Records::write(const std::wstring& text)
{
    try {
        // The whole record in one write: a record never reaches the file in
        // pieces.
        log_ << (L"[" + LogDateTime().text() + L"] - " + text + L"\r\n");
    } catch (const LoggerException&) {
        if (!log_.writeFailed()) throw;
        // The log cannot be written any more: the run stops as after any
        // failed write of its files, and the console tells why at its end.
        report_.noteRunFileFailure(report_.logFile.empty() ? std::wstring(L"the log file") : report_.logFile,
                                   log_.writeError());
    }
}

void Records::settleHeld(HeldChange& held, bool changed)
{
    HeldChange taken;
    std::swap(taken, held);
    if (changed) static_cast<void>(writeCopies(taken.copies));
    for (HeldRecord& record : taken.records)
        if (!record.claim || changed) this->record(std::move(record.text), false);
}

void Records::deferCopy(PendingCopy copy)
{
    if (innermost_ != nullptr) innermost_->keepCopy(std::move(copy));
}

void Records::record(std::wstring text, bool claim)
{
    if (innermost_ != nullptr) return innermost_->keep(std::move(text), claim);
    write(text);
}

}  // namespace scanlog
