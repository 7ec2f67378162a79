/*
 * Reads the running system's version, WoW64 state and system folders. queryOsVersion fills a
 * version record through RtlGetVersion, found by name in ntdll, and maps it with versionClassOf to
 * one bit per supported release. querySystemFacts gathers that class, the WoW64 flag and both
 * system directories into one value, while systemWindowsFolder and isWow64 each answer a single
 * question on their own.
 */
#include "platform/system/SystemFacts.h"

#include "base/DynamicFunctions.h"
#include "base/HandleKinds.h"
#include "base/TestSeams.h"

#include <cstring>
#include <cwchar>

uint32_t versionClassOf(uint32_t major, uint32_t minor, uint8_t productType)
{
    // Product type 1 is a workstation; any other value takes the server bit wherever the two
    // differ.
    const bool workstation = productType == 1;
    if (major == 5) {
        if (minor == 0) return 0x1;
        if (minor == 1) return 0x2;
        if (minor == 2) return workstation ? 0x4 : 0x8;
    } else if (major == 6) {
        switch (minor) {
        case 0: return workstation ? 0x20 : 0x40;
        case 1: return workstation ? 0x100 : 0x80;
        case 2: return workstation ? 0x400 : 0x200;
        case 3: return workstation ? 0x1000 : 0x800;
        case 4: return workstation ? 0x4000 : 0x2000;
        }
    } else if (major == 10 && minor == 0) {
        // 10.0 shares the 6.4 bits, so a 10.0 workstation gives 0x4000, the same as a 6.4
        // workstation.
        return workstation ? 0x4000 : 0x2000;
    }
    return 0;
}

OsVersionInfo queryOsVersion()
{
    OsVersionInfo info;
    // Zeroed so that a missing RtlGetVersion leaves major 0 and a class of 0.
    std::memset(&info, 0, sizeof info);
    info.size = 284;
    using RtlGetVersion_t = LONG(WINAPI*)(OsVersionInfo*);
    HMODULE ntdll = GetModuleHandleW(L"ntdll");
    auto rtlGetVersion =
        ntdll ? reinterpret_cast<RtlGetVersion_t>(GetProcAddress(ntdll, "RtlGetVersion")) : nullptr;
    if (!rtlGetVersion) return info;
    rtlGetVersion(&info);
#ifdef DREVANIX_TEST_SEAMS
    // "major.minor" replaces what the system reports (versions Wine cannot
    // report, such as 6.5 or 11.0).
    std::wstring forced = seams::value(L"OS_VERSION");
    if (!forced.empty()) {
        unsigned major = 0, minor = 0;
        // Only a full pair applies: "6.5" sets both numbers, while "11" leaves the reported ones;
        // the class is computed afterwards, so it follows the forced version.
        if (swscanf(forced.c_str(), L"%u.%u", &major, &minor) == 2) {
            info.major = major;
            info.minor = minor;
        }
    }
#endif
    info.versionClass = versionClassOf(info.major, info.minor, info.productType);
    return info;
}

namespace {

std::wstring systemDirectory()
{
    wchar_t buffer[260] = {};
    const UINT length = GetSystemDirectoryW(buffer, 260);
    // A return of 260 or more is the size it needs, so that too gives empty rather than a cut
    // path.
    return length > 0 && length < 260 ? std::wstring(buffer, length) : std::wstring();
}

std::wstring wow64SystemDirectory()
{
    wchar_t buffer[260] = {};
    const UINT length = dyn::GetSystemWow64DirectoryW(buffer, 260);
    return length > 0 && length < 260 ? std::wstring(buffer, length) : std::wstring();
}

}  // namespace

SystemFacts querySystemFacts()
{
    SystemFacts facts;
    facts.versionClass = queryOsVersion().versionClass;
    BOOL wow64 = FALSE;
    const bool ok = dyn::IsWow64Process(GetCurrentProcess(), &wow64) != FALSE;
    // A failed call counts as not WoW64; the classes flag simply copies the registry one.
    facts.registryWow64 = ok && wow64;
    facts.classesWow64 = facts.registryWow64;
    facts.systemDirectory = systemDirectory();
    facts.wow64SystemDirectory = wow64SystemDirectory();
    return facts;
}

std::wstring systemWindowsFolder()
{
    std::wstring folder(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        const UINT length = GetSystemWindowsDirectoryW(&folder[0], static_cast<UINT>(folder.size()));
        if (length == 0) return std::wstring();
        // A length below the buffer size is the count written; otherwise it is the size needed,
        // and the second pass retries with that.
        if (length < folder.size()) {
            folder.resize(length);
            while (!folder.empty() && folder.back() == L'\\') folder.pop_back();
            return folder;
        }
        folder.assign(length, L'\0');  // the size it needs, its NUL included
    }
    return std::wstring();
}

bool isWow64()
{
    using IsWow64Process_t = BOOL(WINAPI*)(HANDLE, PBOOL);
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    auto isWow64Process =
        kernel32 ? reinterpret_cast<IsWow64Process_t>(GetProcAddress(kernel32, "IsWow64Process")) : nullptr;
    if (!isWow64Process) return false;
    UniqueKernelHandle process(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, GetCurrentProcessId()));
    if (!process.valid()) return false;
    BOOL wow64 = FALSE;
    return isWow64Process(process.get(), &wow64) && wow64;
}
