/*
 * Binds each dyn:: function pointer to the named export of kernel32, advapi32 or ole32 on first
 * use. If the library or export is missing, it binds a local replacement that reports failure
 * instead. Every pointer starts at a stub. The first call of any stub loads its library once and
 * fills all of that library's pointers from its Entry table. It then forwards the call through the
 * pointer just set. registerLibraries() does the same resolution ahead of time for the libraries
 * it names, and a static object resolves kernel32 during start-up.
 */
#include "app/DynamicFunctions.h"

#include <cstring>
#include <cwchar>
#include <string>

namespace {

// One row of a library's table: the export name passed to GetProcAddress, the dyn:: pointer to
// fill, and what to store when the export cannot be found.
struct Entry {
    const char* name;  // null ends the list
    void** slot;
    void* replacement;
};

// resolved makes the table walk happen at most once per library, and module records whether
// loading was already attempted.
struct Library {
    const wchar_t* name;
    HMODULE module;  // all ones: not tried yet; null: loading failed
    bool resolved;
    Entry* entries;
};

void resolveLibrary(Library& lib)
{
    // LoadLibraryW is tried only while module still holds the all-ones mark. After a failed load,
    // module is null and the load is not retried.
    if (lib.module == reinterpret_cast<HMODULE>(~uintptr_t(0))) lib.module = LoadLibraryW(lib.name);
    if (lib.resolved) return;
    for (Entry* e = lib.entries; e->name; ++e) {
        // With no module every entry gets its replacement, so after this walk no pointer of the
        // library still points at its stub.
        FARPROC address = lib.module ? GetProcAddress(lib.module, e->name) : nullptr;
        *e->slot = address ? reinterpret_cast<void*>(address) : e->replacement;
    }
    lib.resolved = true;
}

// Declared here because the stubs below name these objects, which are defined after the Entry
// tables.
extern Library kernel32Library, advapi32Library, ole32Library;

// ---- replacements used when a function is missing --------------------------
BOOL WINAPI CloseHandle_fallback(HANDLE) { return FALSE; }
HANDLE WINAPI CreateFileW_fallback(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE)
{
    return INVALID_HANDLE_VALUE;
}
BOOL WINAPI IsWow64Process_fallback(HANDLE, PBOOL) { return FALSE; }
BOOL WINAPI Wow64DisableWow64FsRedirection_fallback(PVOID*) { return FALSE; }
BOOL WINAPI Wow64RevertWow64FsRedirection_fallback(PVOID) { return FALSE; }
UINT WINAPI GetSystemWow64DirectoryW_fallback(LPWSTR, UINT) { return 0; }
// S_FALSE is a success code for SUCCEEDED(), so a caller proceeds as if COM were already
// initialised on the thread.
HRESULT WINAPI CoInitializeEx_fallback(LPVOID, DWORD) { return S_FALSE; }
LONG WINAPI RegOpenKeyExW_fallback(HKEY, LPCWSTR, DWORD, REGSAM, PHKEY) { return ERROR_INVALID_FUNCTION; }
LONG WINAPI RegQueryValueExW_fallback(HKEY, LPCWSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD)
{
    return ERROR_INVALID_FUNCTION;
}
LONG WINAPI RegCloseKey_fallback(HKEY) { return ERROR_INVALID_FUNCTION; }
DWORD WINAPI SetEntriesInAclW_fallback(ULONG, PEXPLICIT_ACCESS_W, PACL, PACL*) { return ERROR_INVALID_FUNCTION; }
BOOL WINAPI InitiateSystemShutdownW_fallback(LPWSTR, LPWSTR, DWORD, BOOL, BOOL) { return FALSE; }
// Drops the reason argument and forwards to the older call. advapi32 is resolved by then, so this
// reaches the real InitiateSystemShutdownW, or its FALSE replacement if that export is missing
// too.
BOOL WINAPI InitiateSystemShutdownExW_fallback(LPWSTR machine, LPWSTR message, DWORD timeout, BOOL force,
                                               BOOL reboot, DWORD)
{
    return dyn::InitiateSystemShutdownW(machine, message, timeout, force, reboot);
}

// ---- first-call stubs --------------------------------------------------------
#define DYN_STUB(LIB, NAME, RET, PARAMS, ARGS)   \
    RET WINAPI NAME##_stub PARAMS                \
    {                                            \
        resolveLibrary(LIB);                     \
        return dyn::NAME ARGS;                   \
    }

// Each stub resolves its whole library and then calls through dyn::NAME again. That pointer now
// holds the real export or the replacement, so later calls never pass through the stub.
DYN_STUB(kernel32Library, CloseHandle, BOOL, (HANDLE h), (h))
DYN_STUB(kernel32Library, CreateFileW, HANDLE,
         (LPCWSTR a, DWORD b, DWORD c, LPSECURITY_ATTRIBUTES d, DWORD e, DWORD f, HANDLE g), (a, b, c, d, e, f, g))
DYN_STUB(kernel32Library, IsWow64Process, BOOL, (HANDLE a, PBOOL b), (a, b))
DYN_STUB(kernel32Library, Wow64DisableWow64FsRedirection, BOOL, (PVOID * a), (a))
DYN_STUB(kernel32Library, Wow64RevertWow64FsRedirection, BOOL, (PVOID a), (a))
DYN_STUB(kernel32Library, GetSystemWow64DirectoryW, UINT, (LPWSTR a, UINT b), (a, b))
DYN_STUB(ole32Library, CoInitializeEx, HRESULT, (LPVOID a, DWORD b), (a, b))
DYN_STUB(advapi32Library, RegOpenKeyExW, LONG, (HKEY a, LPCWSTR b, DWORD c, REGSAM d, PHKEY e), (a, b, c, d, e))
DYN_STUB(advapi32Library, RegQueryValueExW, LONG, (HKEY a, LPCWSTR b, LPDWORD c, LPDWORD d, LPBYTE e, LPDWORD f),
         (a, b, c, d, e, f))
DYN_STUB(advapi32Library, RegCloseKey, LONG, (HKEY a), (a))
DYN_STUB(advapi32Library, SetEntriesInAclW, DWORD, (ULONG a, PEXPLICIT_ACCESS_W b, PACL c, PACL * d), (a, b, c, d))
DYN_STUB(advapi32Library, InitiateSystemShutdownW, BOOL, (LPWSTR a, LPWSTR b, DWORD c, BOOL d, BOOL e),
         (a, b, c, d, e))
DYN_STUB(advapi32Library, InitiateSystemShutdownExW, BOOL, (LPWSTR a, LPWSTR b, DWORD c, BOOL d, BOOL e, DWORD f),
         (a, b, c, d, e, f))

#define DYN_ENTRY(NAME) {#NAME, reinterpret_cast<void**>(&dyn::NAME), reinterpret_cast<void*>(&NAME##_fallback)}

Entry kernel32Entries[] = {
    DYN_ENTRY(CloseHandle),
    DYN_ENTRY(Wow64DisableWow64FsRedirection),
    DYN_ENTRY(CreateFileW),
    DYN_ENTRY(Wow64RevertWow64FsRedirection),
    DYN_ENTRY(IsWow64Process),
    DYN_ENTRY(GetSystemWow64DirectoryW),
    {nullptr, nullptr, nullptr},
};
// Row order within a table does not matter; the terminating null row ends the walk in
// resolveLibrary.
Entry advapi32Entries[] = {
    DYN_ENTRY(InitiateSystemShutdownW),
    DYN_ENTRY(RegQueryValueExW),
    DYN_ENTRY(RegCloseKey),
    DYN_ENTRY(InitiateSystemShutdownExW),
    DYN_ENTRY(RegOpenKeyExW),
    DYN_ENTRY(SetEntriesInAclW),
    {nullptr, nullptr, nullptr},
};
Entry ole32Entries[] = {
    DYN_ENTRY(CoInitializeEx),
    {nullptr, nullptr, nullptr},
};

// Must match the all-ones value resolveLibrary tests for "not tried yet".
#define NOT_TRIED reinterpret_cast<HMODULE>(~uintptr_t(0))
Library advapi32Library = {L"advapi32.dll", NOT_TRIED, false, advapi32Entries};
Library kernel32Library = {L"kernel32.dll", NOT_TRIED, false, kernel32Entries};
Library ole32Library = {L"ole32.dll", NOT_TRIED, false, ole32Entries};
// The libraries registerLibraries can match by name; a library absent here cannot be resolved
// early.
Library* const libraries[] = {&advapi32Library, &kernel32Library, &ole32Library};

// Running at static initialisation, it resolves kernel32 before main, so the first kernel32 call
// goes straight to the export.
struct EagerResolution {
    EagerResolution() { dyn::registerLibraries(L"kernel32.dll"); }
};

}  // namespace

namespace dyn {

CloseHandle_t CloseHandle = CloseHandle_stub;
CreateFileW_t CreateFileW = CreateFileW_stub;
IsWow64Process_t IsWow64Process = IsWow64Process_stub;
Wow64DisableWow64FsRedirection_t Wow64DisableWow64FsRedirection = Wow64DisableWow64FsRedirection_stub;
Wow64RevertWow64FsRedirection_t Wow64RevertWow64FsRedirection = Wow64RevertWow64FsRedirection_stub;
GetSystemWow64DirectoryW_t GetSystemWow64DirectoryW = GetSystemWow64DirectoryW_stub;
CoInitializeEx_t CoInitializeEx = CoInitializeEx_stub;
RegOpenKeyExW_t RegOpenKeyExW = RegOpenKeyExW_stub;
RegQueryValueExW_t RegQueryValueExW = RegQueryValueExW_stub;
RegCloseKey_t RegCloseKey = RegCloseKey_stub;
SetEntriesInAclW_t SetEntriesInAclW = SetEntriesInAclW_stub;
InitiateSystemShutdownW_t InitiateSystemShutdownW = InitiateSystemShutdownW_stub;
InitiateSystemShutdownExW_t InitiateSystemShutdownExW = InitiateSystemShutdownExW_stub;

void registerLibraries(const wchar_t* names)
{
    std::wstring list = names ? names : L"";
    size_t pos = 0;
    while (pos < list.size()) {
        size_t end = list.find(L' ', pos);
        if (end == std::wstring::npos) end = list.size();
        std::wstring name = list.substr(pos, end - pos);
        for (Library* lib : libraries)
            if (!name.empty() && _wcsicmp(lib->name, name.c_str()) == 0) resolveLibrary(*lib);
        // Stepping past the space: at the end, end equals size and pos becomes size + 1, which
        // ends the loop.
        pos = end + 1;
    }
}

}  // namespace dyn

namespace {
// Defined after the pointers and tables, so in this file's initialisation order they are set
// before the constructor resolves kernel32.
EagerResolution eagerResolution;
}
