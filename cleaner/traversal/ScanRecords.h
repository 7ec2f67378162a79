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

inline void info(const std::wstring& message)
{
    startInfo(fileLogger) << message << L"\r\n";
}

inline void warning(const std::wstring& message)
{
    startWarning(fileLogger) << message << L"\r\n";
}

inline void error(const std::wstring& message)
{
    startError(fileLogger) << message << L"\r\n";
}

// Records that claim a change ("Deleted ...", "Restored ...") which a scan
// decided but the traversal has yet to make. While a ChangeClaims object is
// the innermost one alive, claimed() keeps the records in it instead of
// writing them; the traversal settles it once it has tried the change: the
// records are written when the change took effect (or none was needed) and
// dropped when it failed (the failure writes its own ERROR record). With no
// ChangeClaims alive a claim is written at once.
class ChangeClaims {
public:
    ChangeClaims() : outer_(innermost()) { innermost() = this; }
    ~ChangeClaims() { innermost() = outer_; }
    ChangeClaims(const ChangeClaims&) = delete;
    ChangeClaims& operator=(const ChangeClaims&) = delete;

    // Writes the kept records (in the order claimed) when `changed`, else
    // drops them; either way the object is empty afterwards.
    void settle(bool changed)
    {
        std::vector<std::wstring> records;
        records.swap(records_);
        if (!changed) return;
        for (const std::wstring& record : records)
            startRecord(fileLogger) << record << L"\r\n";
    }

    static ChangeClaims*& innermost()
    {
        static ChangeClaims* current = nullptr;
        return current;
    }
    void keep(std::wstring record) { records_.push_back(std::move(record)); }

private:
    ChangeClaims* outer_;
    std::vector<std::wstring> records_;
};

// A record claiming a change ("INFO: " or "WARNING: " level word included).
inline void claimed(const std::wstring& levelAndMessage)
{
    if (ChangeClaims* claims = ChangeClaims::innermost()) {
        claims->keep(levelAndMessage);
        return;
    }
    startRecord(fileLogger) << levelAndMessage << L"\r\n";
}

// The INFO and WARNING forms.
inline void claimedInfo(const std::wstring& message) { claimed(L"INFO: " + message); }
inline void claimedWarning(const std::wstring& message) { claimed(L"WARNING: " + message); }

// Written when a string could not be copied into the quarantine archive; the
// message itself ends with a line feed.
inline void backupFailed() { error(L"ERR_PCCR1...\n"); }

}  // namespace scanlog
