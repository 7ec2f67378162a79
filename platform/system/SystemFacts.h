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

// Fills osVersionClass, registryWow64 and classesWow64 once at start.
void initSystemFacts();

// The system's Windows folder as the system names it ("C:\\WINDOWS"; the
// shared one, not a Terminal Services user's own), without a trailing
// backslash; empty when the system does not tell.
std::wstring systemWindowsFolder();

// True for a 32-bit process under WoW64 (IsWow64Process looked up by name).
bool isWow64();

extern uint32_t osVersionClass;
extern bool registryWow64;
extern bool classesWow64;
