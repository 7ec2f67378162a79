/*
 * Each start writes the bracketed time and separator through the throwing insertion operators; the
 * level forms append their word.
 */
#include "log/Records.h"

#include "log/Manipulators.h"

ILogger& startRecord(ILogger& sink) { return sink << L"[" << LogDateTime() << L"] - "; }

ILogger& startInfo(ILogger& sink) { return startRecord(sink) << L"INFO: "; }

ILogger& startWarning(ILogger& sink) { return startRecord(sink) << L"WARNING: "; }

ILogger& startError(ILogger& sink) { return startRecord(sink) << L"ERROR: "; }
