#pragma once
// Log-file records of the registry sub-scans: the record start of
// log/Records.h ("[" time "] - " and the level word), the message and
// "\r\n", written to fileLogger. A refused write throws
// LoggerException out of the scan (the run then ends on its fatal path).
#include "log/Globals.h"
#include "log/Records.h"

#include <string>
#include <vector>

namespace scanlog {

// Records that claim a change ("Deleted ...", "Restored ...") which a scan
// decided but the traversal has yet to make. While a ChangeClaims object is
// the innermost one alive, every record of this unit (claims and plain
// records alike) is kept in it, in order, instead of being written; the
// traversal settles it once it has tried the change: the plain records are
// passed on whatever happened, the claims only when the change took effect
// (or none was needed); a failed change writes its own ERROR record. Passed
// on means written, or kept by the next outer ChangeClaims, so the log shows
// the records in the order they were made. With no ChangeClaims alive a
// record is written at once.
class ChangeClaims {
public:
    ChangeClaims() : outer_(innermost()) { innermost() = this; }
    // Unsettled records are passed on as after a failed change; a refused
    // log write is not thrown out of here (the next record meets it again).
    ~ChangeClaims()
    {
        try {
            settle(false);
        } catch (...) {
        }
        innermost() = outer_;
    }
    ChangeClaims(const ChangeClaims&) = delete;
    ChangeClaims& operator=(const ChangeClaims&) = delete;

    // Passes on the plain records and, when `changed`, the claims, in the
    // order they were made; the object is empty afterwards.
    void settle(bool changed)
    {
        std::vector<Record> records;
        records.swap(records_);
        for (Record& record : records)
            if (!record.claim || changed) passOn(std::move(record.text), false);
    }
    // Gives every record, claims still pending, to the next outer
    // ChangeClaims, whose change decides about them (written as settle(true)
    // when there is none).
    void handOver()
    {
        if (outer_ == nullptr) return settle(true);
        for (Record& record : records_) outer_->records_.push_back(std::move(record));
        records_.clear();
    }

    static ChangeClaims*& innermost()
    {
        static ChangeClaims* current = nullptr;
        return current;
    }
    // A record ("LEVEL: message") made while this is the innermost object.
    void keep(std::wstring text, bool claim) { records_.push_back(Record{std::move(text), claim}); }

    // Writes a record, or keeps it in the innermost ChangeClaims.
    static void record(std::wstring text, bool claim)
    {
        if (ChangeClaims* claims = innermost()) return claims->keep(std::move(text), claim);
        startRecord(fileLogger) << text << L"\r\n";
    }

private:
    struct Record {
        std::wstring text;
        bool claim;
    };
    void passOn(std::wstring text, bool claim)
    {
        if (outer_ != nullptr) return outer_->keep(std::move(text), claim);
        startRecord(fileLogger) << text << L"\r\n";
    }

    ChangeClaims* outer_;
    std::vector<Record> records_;
};

inline void info(const std::wstring& message) { ChangeClaims::record(L"INFO: " + message, false); }
inline void warning(const std::wstring& message) { ChangeClaims::record(L"WARNING: " + message, false); }
inline void error(const std::wstring& message) { ChangeClaims::record(L"ERROR: " + message, false); }

// A record claiming a change ("INFO: " or "WARNING: " level word included).
inline void claimed(const std::wstring& levelAndMessage) { ChangeClaims::record(levelAndMessage, true); }

// The INFO and WARNING forms.
inline void claimedInfo(const std::wstring& message) { claimed(L"INFO: " + message); }
inline void claimedWarning(const std::wstring& message) { claimed(L"WARNING: " + message); }

// Written when a string could not be copied into the quarantine archive; the
// message itself ends with a line feed.
inline void backupFailed() { error(L"ERR_PCCR1...\n"); }

}  // namespace scanlog
