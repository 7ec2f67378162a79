#pragma once
// The start of a log-file record. Every record has one shape:
//   "[" <local time "YYYY.MM.DD hh:mm:ss.mmm"> "] - " [<LEVEL> ": "] <text> "\r\n"
// These functions write it up to and including the level word and return
// the sink, so that the text and the line end chain on with operator<< in
// the same expression:
//   startInfo(log) << L"Cleaning status: " << code << L"\r\n";
// The time is taken when the start is written. A refused write throws
// LoggerException, as every insertion does; what was written before stays.
#include "log/ILogger.h"

// "[" <time> "] - ": the start of a record without level word (run markers,
// banner, blank and rule lines).
ILogger& startRecord(ILogger& sink);

// The start followed by the level word: "INFO: ", "WARNING: ", "ERROR: ".
ILogger& startInfo(ILogger& sink);
ILogger& startWarning(ILogger& sink);
ILogger& startError(ILogger& sink);
