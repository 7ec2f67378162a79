#pragma once
// The opening screen of a cleaning run: the banner (a logo with the threat
// name, version and build date beside it) and the four-line system
// description, each on the console and in the log. A refused write throws
// LoggerException.
#include "cleaner/RunSinks.h"
#include "platform/system/SystemFacts.h"

#include <string>

// The build date shown in the banner and in the version string.
extern const wchar_t* const kBuildDate;

// A blank line, then the logo; the threat name, "Version: " + version and
// "Built: " + the build date stand beside three of its lines.
void printBanner(RunSinks& sinks, const std::wstring& threatName, const std::wstring& version);

// "OS: ", "Product Type: ", "WoW64: " and "Machine guid: " lines on the
// console (bright white) and as INFO records.
void printSystemDescription(RunSinks& sinks, const OsVersionInfo& version);

// HKLM\Software\Microsoft\Cryptography "MachineGuid" (64-bit view) in upper
// case; empty when the key or value cannot be read or is not a string.
std::wstring machineGuid();

// The text of the description's first line, e.g. "OS: 10.0.19045 SP0".
std::wstring osLine(const OsVersionInfo& version);
