#pragma once
// Log-file records of the registry sub-scans: "[" time "] - " level word,
// the message and "\r\n", written to fileLogger. A refused write throws
// LoggerException out of the scan (the run then ends on its fatal path).
#include "log/Globals.h"

#include <string>

namespace scanlog {

inline void info(const std::wstring& message)
{
    fileLogger << L"[" << logDateTime << L"] - " << L"INFO: " << message << L"\r\n";
}

inline void warning(const std::wstring& message)
{
    fileLogger << L"[" << logDateTime << L"] - " << L"WARNING: " << message << L"\r\n";
}

inline void error(const std::wstring& message)
{
    fileLogger << L"[" << logDateTime << L"] - " << L"ERROR: " << message << L"\r\n";
}

// Written when a string could not be copied into the quarantine archive; the
// message itself ends with a line feed.
inline void backupFailed() { error(L"ERR_PCCR1...\n"); }

}  // namespace scanlog
