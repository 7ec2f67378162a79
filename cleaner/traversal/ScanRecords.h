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
    bool failed = false;  // set by the writer when it could not be stored
};

// Writes pending copies into the quarantine archive (the cleaner's
// findings), marking each one it could not store as failed. False when the
// change they cover must not be made (the writer records why).
class CopyWriter {
public:
    virtual ~CopyWriter() = default;
    virtual bool storeCopies(std::vector<PendingCopy>& copies) = 0;
};

// What is held for a change decided now and made later: its records and
// its report findings, written once the change was tried and its outcome
// is known, and its pending copies, written just before it. A ChangeClaims
// holds one while it is alive; a change made after the decisions of other
// items (the values of one key are kept and changed together) takes it out
// (ChangeClaims::take) and has it settled by Records::settleHeld.
struct HeldRecord {
    std::wstring text;
    bool claim;
};
// A finding held with its change (`open`), or passed on by an inner change
// already settled, whose outcome it keeps.
struct HeldFinding {
    report::Finding finding;
    bool open;
};
struct HeldChange {
    std::vector<HeldRecord> records;
    std::vector<PendingCopy> copies;
    std::vector<HeldFinding> findings;
};

// What a pass run to look again keeps instead of writing: its INFO and
// WARNING records and its report findings (its ERROR records are written:
// a place it could not read is one all the same).
struct CapturedPass {
    std::vector<std::wstring> records;
    std::vector<report::Finding> findings;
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
    // Notes a finding in the run report, or keeps it in the innermost
    // ChangeClaims: a finding of a change is noted once that change was
    // tried, failed when it did not take effect.
    inline void note(report::Finding finding);
    // A change that failed with no finding of its own: a failed finding for
    // it (RunReport::failedChangeFinding), of the scan whose finding came
    // last, noted or kept as one whose outcome is known.
    inline void noteFailedChange(const std::wstring& key, uint32_t access, const std::wstring* valueName);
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
    // only when the change took effect, the findings always (those of a
    // change failed when it did not take effect); written, or kept by the
    // innermost ChangeClaims alive now. Copies still pending are written
    // when the change took effect, dropped when not. `held` is empty
    // afterwards. True when a finding of a change was among them.
    inline bool settleHeld(HeldChange& held, bool changed);

    // Who writes the quarantine copies (none: copies are dropped).
    void attachCopyWriter(CopyWriter* writer) { copyWriter_ = writer; }
    // While a change is pending (a ChangeClaims alive), a copy waits for it.
    bool defersCopies() const { return innermost_ != nullptr; }
    inline void deferCopy(PendingCopy copy);
    // Writes the held copies (emptied); a copy that could not be stored is
    // named by none of the held findings. False when the change must not be
    // made.
    bool writeCopies(HeldChange& held)
    {
        if (held.copies.empty()) return true;
        const bool written = copyWriter_ == nullptr || copyWriter_->storeCopies(held.copies);
        for (const PendingCopy& copy : held.copies) {
            if (!copy.failed) continue;
            for (HeldFinding& entry : held.findings) {
                if (entry.finding.archiveEntry != copy.entry) continue;
                entry.finding.archiveEntry.clear();
                // A text cut short for the report points at the entry too.
                entry.finding.data.archiveEntry.clear();
            }
        }
        held.copies.clear();
        return written;
    }

    // A run file could not be written: the run changes nothing more.
    bool stopping() const { return report_.runFileFailure.happened(); }

    // While `capture` is set (not null), records other than ERROR ones and
    // report findings go into it instead of the log and the report.
    void captureInto(CapturedPass* capture) { capture_ = capture; }
    // While one lives, records are written (or held) as ever, captured or
    // not: what a pass changes on the machine (a key taken over and put
    // back) is said in the log whatever the pass.
    class Uncaptured {
    public:
        explicit Uncaptured(Records& records) : records_(records), before_(records.passThrough_)
        {
            records.passThrough_ = true;
        }
        ~Uncaptured() { records_.passThrough_ = before_; }
        Uncaptured(const Uncaptured&) = delete;
        Uncaptured& operator=(const Uncaptured&) = delete;

    private:
        Records& records_;
        bool before_;
    };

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
    // Passes on `held` as settled (settleHeld), to `outer` or, when null,
    // to the log and the report.
    inline bool passOn(HeldChange& held, bool changed, ChangeClaims* outer);

    LogFile& log_;
    report::RunReport& report_;
    ChangeClaims* innermost_ = nullptr;
    CopyWriter* copyWriter_ = nullptr;
    CapturedPass* capture_ = nullptr;
    bool passThrough_ = false;
    // Notes a finding in the report, or in the capture while there is one.
    void noteInReport(report::Finding finding)
    {
        if (capture_ != nullptr) return capture_->findings.push_back(std::move(finding));
        report_.noteFinding(std::move(finding));
    }
    std::vector<std::pair<report::PlaceKind, std::wstring>> placesNotRead_;
};

// Records that claim a change ("Deleted ...", "Restored ...") which a scan
// decided but the traversal has yet to make. While a ChangeClaims object is
// the innermost one alive, every record of its Records (claims and plain
// records alike) is kept in it, in order, instead of being written, and so
// is every report finding; the traversal settles it once it has tried the
// change: the plain records are passed on whatever happened, the claims
// only when the change took effect (or none was needed), the findings with
// the outcome of the change; a failed change writes its own ERROR record. Passed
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
    // order they were made, and the findings (those of a change failed when
    // not `changed`); copies still pending are written when `changed` (no
    // change was needed, or the change path did not take them), dropped
    // when not. The object is empty afterwards. True when a finding of a
    // change was among them.
    bool settle(bool changed)
    {
        HeldChange held;
        std::swap(held, held_);
        if (changed) static_cast<void>(records_.writeCopies(held));
        return records_.passOn(held, changed, outer_);
    }
    // Gives every record, claims still pending, every finding and every
    // pending copy to the next outer ChangeClaims, whose change decides
    // about them (settled as settle(true) when there is none).
    void handOver()
    {
        if (outer_ == nullptr) {
            settle(true);
            return;
        }
        HeldChange& outer = outer_->held_;
        for (HeldRecord& record : held_.records) outer.records.push_back(std::move(record));
        for (PendingCopy& copy : held_.copies) outer.copies.push_back(std::move(copy));
        for (HeldFinding& finding : held_.findings) outer.findings.push_back(std::move(finding));
        held_ = HeldChange();
    }
    // What is held for the change about to be made: the change path writes
    // its copies right before it.
    HeldChange& held() { return held_; }

    // Takes everything out, claims still pending, for a change made after
    // this object is gone (Records::settleHeld settles them then).
    HeldChange take()
    {
        HeldChange held;
        std::swap(held, held_);
        return held;
    }

private:
    friend class Records;

    Records& records_;
    ChangeClaims* outer_;
    HeldChange held_;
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

bool Records::settleHeld(HeldChange& held, bool changed)
{
    HeldChange taken;
    std::swap(taken, held);
    if (changed) static_cast<void>(writeCopies(taken));
    return passOn(taken, changed, innermost_);
}

bool Records::passOn(HeldChange& held, bool changed, ChangeClaims* outer)
{
    for (HeldRecord& record : held.records) {
        if (record.claim && !changed) continue;
        if (outer != nullptr)
            outer->held_.records.push_back(HeldRecord{std::move(record.text), false});
        else
            write(record.text);
    }
    bool anyChange = false;
    for (HeldFinding& entry : held.findings) {
        if (entry.open && report::RunReport::isChange(entry.finding.action)) {
            anyChange = true;
            if (!changed) entry.finding.succeeded = false;
        }
        if (outer != nullptr)
            outer->held_.findings.push_back(HeldFinding{std::move(entry.finding), false});
        else
            noteInReport(std::move(entry.finding));
    }
    held = HeldChange();
    return anyChange;
}

void Records::note(report::Finding finding)
{
    if (innermost_ != nullptr) return innermost_->held_.findings.push_back(HeldFinding{std::move(finding), true});
    noteInReport(std::move(finding));
}

void Records::noteFailedChange(const std::wstring& key, uint32_t access, const std::wstring* valueName)
{
    // The scan of the finding that came last: held by the innermost change
    // that holds one, else noted last.
    report::Scan scan = report_.findings().empty() ? report::Scan::Autorun : report_.findings().back().scan;
    for (const ChangeClaims* claims = innermost_; claims != nullptr; claims = claims->outer_) {
        if (claims->held_.findings.empty()) continue;
        scan = claims->held_.findings.back().finding.scan;
        break;
    }
    report::Finding finding = report::RunReport::failedChangeFinding(scan, key, access, valueName);
    if (innermost_ != nullptr) return innermost_->held_.findings.push_back(HeldFinding{std::move(finding), false});
    noteInReport(std::move(finding));
}

void Records::deferCopy(PendingCopy copy)
{
    if (innermost_ != nullptr) innermost_->held_.copies.push_back(std::move(copy));
}

void Records::record(std::wstring text, bool claim)
{
    if (capture_ != nullptr && !passThrough_ && text.compare(0, 7, L"ERROR: ") != 0)
        return capture_->records.push_back(std::move(text));
    if (innermost_ != nullptr) return innermost_->held_.records.push_back(HeldRecord{std::move(text), claim});
    write(text);
}

}  // namespace scanlog
