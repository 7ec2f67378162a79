#pragma once
// The end of a run as machines read it: the report file (UTF-8 JSON beside
// the log, same base name with ".json") and the one-line summary that is the
// last thing a run prints on standard output.
#include "report/RunReport.h"

#include <string>

// The report's format version; raised when a field changes meaning or goes.
constexpr int kReportSchemaVersion = 1;

// The host name, machine identifier, Windows version and the account of the
// own process into the report. What cannot be read stays empty.
void collectRunFacts(report::RunReport& report);

// The current UTC time as ISO 8601, "2026-12-12T10:15:00Z".
std::string utcNow();

// The report as JSON text (UTF-8, ends with a line feed). Throws only
// std::bad_alloc.
std::string reportJson(const report::RunReport& report);

// Creates (replaces) the file and writes the report into it. False when the
// file could not be created or not every byte was written, or when memory
// ran out; never throws. A report that could not be written whole leaves
// the file empty (0 bytes), never a part of it; `error` (when given) gets
// the system's error (0 when not known).
bool writeReportFile(const std::wstring& path, const report::RunReport& report, unsigned long* error = nullptr);

// "DrevanixCleaner result=removed findings=12 removed=12 failed=0 restart=yes
// exit=3010 report=<file name>": printable ASCII only and shorter than 2,048
// characters. The file name is percent-encoded (see percentEncoded) and cut
// when it would make the line too long; an empty name prints as "none".
std::string summaryLine(const report::RunReport& report, const std::wstring& reportName);
