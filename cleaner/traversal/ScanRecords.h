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
#include "log/Records.h"
#include "platform/registry/KeySecurityEvents.h"
#include "platform/system/SystemFacts.h"
#include "report/RunReport.h"

#include <string>
#include <utility>
#include <vector>

namespace scanlog {

class ChangeClaims;

// Thrown once one of the run's own files could not be written, where the
// run can stop without a change half made: before a scan decides its next
// change (ChangeClaims), or before a change whose quarantine copy could not
// be written. The entry point ends the run as failed.
class RunStopped {};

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
    // order they were made; the object is empty afterwards.
    void settle(bool changed)
    {
        std::vector<Record> records;
        records.swap(pending_);
        for (Record& record : records)
            if (!record.claim || changed) passOn(std::move(record.text), false);
    }
    // Gives every record, claims still pending, to the next outer
    // ChangeClaims, whose change decides about them (written as settle(true)
    // when there is none).
    void handOver()
    {
        if (outer_ == nullptr) return settle(true);
        for (Record& record : pending_) outer_->pending_.push_back(std::move(record));
        pending_.clear();
    }

    // A record ("LEVEL: message") made while this is the innermost object.
    void keep(std::wstring text, bool claim) { pending_.push_back(Record{std::move(text), claim}); }

private:
    struct Record {
        std::wstring text;
        bool claim;
    };
    void passOn(std::wstring text, bool claim)
    {
        if (outer_ != nullptr) return outer_->keep(std::move(text), claim);
        records_.write(text);
    }

    Records& records_;
    ChangeClaims* outer_;
    std::vector<Record> pending_;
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
        startRecord(log_) << text << L"\r\n";
    } catch (const LoggerException&) {
        if (!log_.writeFailed()) throw;
        // The log cannot be written any more: the run stops as after any
        // failed write of its files, and the console tells why at its end.
        report_.noteRunFileFailure(report_.logFile.empty() ? std::wstring(L"the log file") : report_.logFile,
                                   log_.writeError());
    }
}

void Records::record(std::wstring text, bool claim)
{
    if (innermost_ != nullptr) return innermost_->keep(std::move(text), claim);
    write(text);
}

}  // namespace scanlog
