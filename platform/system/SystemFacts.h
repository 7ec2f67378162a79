#pragma once
// The operating-system version record and the facts that the scans read.
#include <windows.h>

#include <cstdint>
#include <string>

struct OsVersionInfo {
    uint32_t size;
    uint32_t major;  // 0 when the query was unavailable
    uint32_t minor;
    uint32_t build;
    uint32_t platform;
    wchar_t servicePackText[128];
    uint16_t servicePackMajor;
    uint16_t servicePackMinor;
    uint16_t suiteMask;
    uint8_t productType;  // 1 workstation, anything else server
    uint8_t reserved;
    uint32_t versionClass;  // one bit per supported release, 0 unsupported
};

// One bit per supported release (0 when the version is not supported).
uint32_t versionClassOf(uint32_t major, uint32_t minor, uint8_t productType);

// Asks RtlGetVersion; major stays 0 and the class 0 when it is missing.
OsVersionInfo queryOsVersion();

// What a run needs to know of the system the program runs on. The entry
// point reads it once (querySystemFacts) and passes it down: a live
// TargetMachine holds it, and the value editor reads its WoW64 part.
struct SystemFacts {
    uint32_t versionClass = 0;   // versionClassOf the running release; 0 when not supported
    bool registryWow64 = false;  // a 32-bit process under WoW64: the registry has a 32-bit view
    bool classesWow64 = false;   // ... and so have the classes
    std::wstring systemDirectory;       // GetSystemDirectoryW; empty when it does not tell
    std::wstring wow64SystemDirectory;  // GetSystemWow64DirectoryW; empty on 32-bit Windows
};

// Asks the system (RtlGetVersion, IsWow64Process, the system directories);
// what it cannot tell stays as a default SystemFacts has it.
SystemFacts querySystemFacts();

// The system's Windows folder as the system names it ("C:\\WINDOWS"; the
// shared one, not a Terminal Services user's own), without a trailing
// backslash; empty when the system does not tell.
std::wstring systemWindowsFolder();

// True for a 32-bit process under WoW64 (IsWow64Process looked up by name).
bool isWow64();
