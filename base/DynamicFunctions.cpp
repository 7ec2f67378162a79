/*
 * Fills the slots declared in the header from per-library tables of function names, slot addresses
 * and fallbacks. Each slot starts at a FirstCall stub bound to its own slot and library. The first
 * call runs resolveLibrary, which loads the library at most once and writes into every slot of
 * that library either the address GetProcAddress returns or the table's fallback; the stub then
 * forwards the call. Fallbacks are Fixed stubs that return a constant or hand-written replacement
 * functions, one of them an IPv4 getaddrinfo emulation. One set of X-macro lists builds both the
 * Entry arrays and the slot definitions, and a static object resolves kernel32.dll during
 * initialisation.
 */
#include "base/DynamicFunctions.h"

#include "base/CaseFolding.h"
#include "base/TestSeams.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <type_traits>

namespace {

struct Entry {
    const char* name;  // null ends the list
    // Address of the dyn slot, written through as a plain data pointer by resolveLibrary.
    void** slot;
    // Written into the slot when the library failed to load or lacks the function.
    void* replacement;
};

struct Library {
    const wchar_t* name;
    HMODULE module;  // all ones: not tried yet; null: loading failed
    // Set once every entry's slot has been written; it stops later calls from overwriting slots
    // again.
    bool resolved;
    Entry* entries;
};

// Sentinel that cannot be a real module handle; it tells "never tried" apart from a failed load
// (null), so a failed LoadLibraryW is not retried.
HMODULE const kNotTried = reinterpret_cast<HMODULE>(~uintptr_t(0));

#ifdef DREVANIX_TEST_SEAMS
// The test build can pretend that libraries or functions are missing:
// DREVANIX_SEAM_MISSING is a comma-separated list of library and function
// names (for example "InitiateSystemShutdownExW,ole32.dll").
bool seamSaysMissing(const std::wstring& name)
{
    // Commas are added on both sides so only whole names match. For example, with the list
    // "a,ole32.dll" the search text becomes ",a,ole32.dll," and the item ",ole32.dll,", so "ole32"
    // alone would not match.
    std::wstring list = L"," + seams::value(L"MISSING") + L",";
    std::wstring item = L"," + name + L",";
    return asciiLower(list).find(asciiLower(item)) != std::wstring::npos;
}
bool seamSaysMissing(const char* name)
{
    std::wstring wide;
    // Widens byte by byte, which is only faithful for ASCII function names.
    for (const char* p = name; *p; ++p) wide += static_cast<wchar_t>(static_cast<unsigned char>(*p));
    return seamSaysMissing(wide);
}
#else
// Without seams nothing is ever reported missing, for either name type.
template <class T>
bool seamSaysMissing(const T&)
{
    return false;
}
#endif

void resolveLibrary(Library& lib)
{
    // The load is attempted once. After that, module stays at the handle or at null, and null
    // sends every entry of the library to its replacement.
    if (lib.module == kNotTried) lib.module = seamSaysMissing(std::wstring(lib.name)) ? nullptr : LoadLibraryW(lib.name);
    if (lib.resolved) return;
    for (Entry* e = lib.entries; e->name; ++e) {
        // Under seams a single function can be hidden while its library still loads.
        FARPROC address = lib.module && !seamSaysMissing(e->name) ? GetProcAddress(lib.module, e->name) : nullptr;
        *e->slot = address ? reinterpret_cast<void*>(address) : e->replacement;
    }
    lib.resolved = true;
}

// Declared ahead because getaddrinfo_replacement reads ws2_32Library.module before the table
// defines it.
extern Library advapi32Library, ieframeLibrary, kernel32Library, netapi32Library, ole32Library, psapiLibrary,
    shell32Library, user32Library, versionLibrary, ws2_32Library;

// ---- first-call stubs ----------------------------------------------------------
// The slot starts here; the first call resolves the slot's library (which
// overwrites the slot) and calls on with the arguments untouched.
template <class Fn>
struct FirstCall;
template <class R, class... A>
struct FirstCall<R(WINAPI*)(A...)> {
    // One instantiation per slot: Slot and Lib are template arguments, so the stub needs no state
    // to know which slot and library it serves.
    template <R(WINAPI** Slot)(A...), Library* Lib>
    static R WINAPI call(A... args)
    {
        resolveLibrary(*Lib);
        // resolveLibrary has just overwritten *Slot with the real function or its replacement,
        // never this stub, so the call does not recurse.
        return (*Slot)(args...);
    }
};

// ---- replacements ------------------------------------------------------------------
template <class R>
R fixedValue(intptr_t value)
{
    // Pointer results such as HANDLE need reinterpret_cast, so a value of -1 becomes
    // INVALID_HANDLE_VALUE. Integer results such as HRESULT, LONG or BOOL use static_cast.
    if constexpr (std::is_pointer_v<R>)
        return reinterpret_cast<R>(value);
    else
        return static_cast<R>(value);
}

// A replacement that does nothing and returns a fixed value.
template <class Fn>
struct Fixed;
template <class R, class... A>
struct Fixed<R(WINAPI*)(A...)> {
    // The value is a template argument, so each distinct constant yields its own stub with the
    // slot's exact signature.
    template <intptr_t Value>
    static R WINAPI call(A...)
    {
        return fixedValue<R>(Value);
    }
};

BOOL WINAPI InitiateSystemShutdownExW_replacement(LPWSTR machine, LPWSTR message, DWORD timeout, BOOL force,
                                                  BOOL reboot, DWORD)
{
    // Goes through the InitiateSystemShutdownW slot, which may itself fall back to FALSE. The
    // final (reason) argument is dropped.
    return dyn::InitiateSystemShutdownW(machine, message, timeout, force, reboot);
}

BOOL WINAPI InitializeCriticalSectionAndSpinCount_replacement(LPCRITICAL_SECTION section, DWORD)
{
    // Plain initialisation, so the spin count argument has no effect here.
    InitializeCriticalSection(section);
    return TRUE;
}

DWORD WINAPI GetLongPathNameW_replacement(LPCWSTR, LPWSTR, DWORD)
{
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
}

DWORD WINAPI K32GetProcessImageFileNameW_replacement(HANDLE process, LPWSTR name, DWORD size)
{
    // Forwards through the psapi.dll slot, whose first call loads psapi.dll if it has not been
    // loaded yet.
    return dyn::GetProcessImageFileNameW(process, name, size);
}

BOOL WINAPI GetModuleHandleExW_replacement(DWORD flags, LPCWSTR name, HMODULE* module)
{
    if (!module) return FALSE;
    HMODULE found = nullptr;
    if (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
        // The "name" is an address inside the module.
        MEMORY_BASIC_INFORMATION region;
        // AllocationBase of the region holding the address is taken as the module handle. A failed
        // query leaves found null, so the call returns FALSE.
        if (VirtualQuery(name, &region, sizeof region) == sizeof region)
            found = static_cast<HMODULE>(region.AllocationBase);
    } else {
        // Flags other than FROM_ADDRESS are not acted on.
        found = GetModuleHandleW(name);
    }
    *module = found;
    return found != nullptr;
}

PVOID WINAPI EncodePointer_replacement(PVOID pointer) { return pointer; }
PVOID WINAPI DecodePointer_replacement(PVOID pointer) { return pointer; }

HRESULT WINAPI CoCreateInstance_replacement(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID* object)
{
    if (object) *object = nullptr;
    // All bits set is a negative HRESULT, so FAILED() is true for callers.
    return static_cast<HRESULT>(-1);
}

// Name resolution for systems whose ws2_32.dll predates getaddrinfo: IPv4
// only, over gethostbyname and getservbyname taken from the loaded library.
// Every list element is one heap block (the addrinfo and its address).
struct EmulatedAddress {
    // info comes first so an addrinfo pointer to it is also a pointer to the whole block, which
    // lets freeaddrinfo_replacement free it directly.
    addrinfo info;
    sockaddr_in address;
};

void WINAPI freeaddrinfo_replacement(addrinfo* list)
{
    while (list) {
        addrinfo* next = list->ai_next;
        // Valid only for lists built by getaddrinfo_replacement, where each node is the start of
        // one calloc block.
        std::free(reinterpret_cast<EmulatedAddress*>(list));
        list = next;
    }
}

int WINAPI getaddrinfo_replacement(const char* node, const char* service, const addrinfo* hints, addrinfo** result)
{
    if (!result) return EAI_FAIL;
    *result = nullptr;
    if (!node && !service) return EAI_NONAME;
    if (hints && hints->ai_family != AF_UNSPEC && hints->ai_family != AF_INET) return EAI_FAMILY;
    // The replacement runs only after ws2_32.dll was resolved. The module is still checked because
    // a failed or seam-hidden load leaves it null.
    HMODULE ws2 = ws2_32Library.module;
    if (!ws2 || ws2 == kNotTried) return EAI_FAIL;
    // These three are looked up on every call rather than through slots.
    auto hostByName = reinterpret_cast<decltype(&::gethostbyname)>(GetProcAddress(ws2, "gethostbyname"));
    auto serviceByName = reinterpret_cast<decltype(&::getservbyname)>(GetProcAddress(ws2, "getservbyname"));
    auto parseAddress = reinterpret_cast<decltype(&::inet_addr)>(GetProcAddress(ws2, "inet_addr"));
    if (!hostByName || !serviceByName || !parseAddress) return EAI_FAIL;
    const int flags = hints ? hints->ai_flags : 0;
    const int socketType = hints ? hints->ai_socktype : 0;
    const int protocol = hints ? hints->ai_protocol : 0;

    // The port, in network byte order.
    u_short port = 0;
    if (service) {
        char* end = nullptr;
        unsigned long number = std::strtoul(service, &end, 10);
        // The service counts as numeric only if it is non-empty, all digits were consumed and the
        // number fits 16 bits. Otherwise it is looked up by name.
        if (*service && end && *end == 0 && number <= 0xFFFF) {
            // Byte swap to network order, for example "80" (0x0050) becomes 0x5000.
            port = static_cast<u_short>(((number & 0xFF) << 8) | ((number >> 8) & 0xFF));
        } else {
            // The protocol follows the hinted socket type: "udp" for SOCK_DGRAM, "tcp" for
            // anything else, including 0.
            servent* entry = serviceByName(service, socketType == SOCK_DGRAM ? "udp" : "tcp");
            if (!entry) return EAI_SERVICE;
            // s_port from getservbyname is already in network order.
            port = static_cast<u_short>(entry->s_port);
        }
    }

    // The addresses, in network byte order.
    u_long addresses[16];
    int count = 0;
    if (!node) {
        addresses[count++] = (flags & AI_PASSIVE) ? 0 : 0x0100007F;  // 0.0.0.0 or 127.0.0.1
    } else {
        u_long numeric = parseAddress(node);
        if (numeric != INADDR_NONE || std::strcmp(node, "255.255.255.255") == 0) {
            addresses[count++] = numeric;
        } else {
            // Only a host that is not a numeric literal is rejected here; numeric ones were
            // handled above.
            if (flags & AI_NUMERICHOST) return EAI_NONAME;
            hostent* host = hostByName(node);
            if (!host || host->h_addrtype != AF_INET || host->h_length != 4 || !host->h_addr_list) return EAI_NONAME;
            // At most 16 addresses are kept; any further ones in the host list are dropped.
            for (char** item = host->h_addr_list; *item && count < 16; ++item)
                std::memcpy(&addresses[count++], *item, 4);
            if (count == 0) return EAI_NONAME;
        }
    }

    addrinfo* head = nullptr;
    // tail points at the link to fill next, so nodes are appended in host-list order without a
    // special case for the first.
    addrinfo** tail = &head;
    for (int i = 0; i < count; ++i) {
        auto* block = static_cast<EmulatedAddress*>(std::calloc(1, sizeof(EmulatedAddress)));
        if (!block) {
            // Frees the nodes built so far; *result is still null.
            freeaddrinfo_replacement(head);
            return EAI_MEMORY;
        }
        block->address.sin_family = AF_INET;
        block->address.sin_port = port;
        block->address.sin_addr.s_addr = addresses[i];
        block->info.ai_family = AF_INET;
        block->info.ai_socktype = socketType;
        block->info.ai_protocol = protocol;
        // calloc has zeroed the other fields, so ai_flags, ai_canonname and ai_next start as zero
        // or null.
        block->info.ai_addrlen = sizeof(sockaddr_in);
        block->info.ai_addr = reinterpret_cast<sockaddr*>(&block->address);
        *tail = &block->info;
        tail = &block->info.ai_next;
    }
    *result = head;
    return 0;
}

// ---- the table -------------------------------------------------------------------------
// One row per function, in table order: X(library, function, kind, value).
// kind FIXED returns `value` and does nothing; kind OWN uses
// <function>_replacement above.
#define ADVAPI32_SLOTS(X)                                                    \
    X(advapi32, InitiateSystemShutdownA, FIXED, 0)                           \
    X(advapi32, InitiateSystemShutdownW, FIXED, 0)                           \
    X(advapi32, ConvertStringSecurityDescriptorToSecurityDescriptorW, FIXED, 0) \
    X(advapi32, DecryptFileW, FIXED, 0)                                      \
    X(advapi32, LookupAccountSidW, FIXED, 0)                                 \
    X(advapi32, ConvertSidToStringSidW, FIXED, 0)                            \
    X(advapi32, RegQueryValueExW, FIXED, ERROR_INVALID_FUNCTION)             \
    X(advapi32, RegSetValueExW, FIXED, ERROR_INVALID_FUNCTION)               \
    X(advapi32, RegCreateKeyExW, FIXED, ERROR_INVALID_FUNCTION)              \
    X(advapi32, RegCloseKey, FIXED, ERROR_INVALID_FUNCTION)                  \
    X(advapi32, InitiateSystemShutdownExW, OWN, 0)                           \
    X(advapi32, RegOpenKeyExW, FIXED, ERROR_INVALID_FUNCTION)                \
    X(advapi32, SetEntriesInAclW, FIXED, ERROR_INVALID_FUNCTION)
#define IEFRAME_SLOTS(X) X(ieframe, IEIsProtectedModeProcess, FIXED, E_NOTIMPL)
#define KERNEL32_SLOTS(X)                                          \
    X(kernel32, InitializeCriticalSectionAndSpinCount, OWN, 0)     \
    X(kernel32, CloseHandle, FIXED, 0)                             \
    X(kernel32, GetLongPathNameW, OWN, 0)                          \
    X(kernel32, Wow64DisableWow64FsRedirection, FIXED, 0)          \
    X(kernel32, CreateFileW, FIXED, -1)                            \
    X(kernel32, Wow64RevertWow64FsRedirection, FIXED, 0)           \
    X(kernel32, GetDiskFreeSpaceExW, FIXED, 0)                     \
    X(kernel32, CreateFileMappingW, FIXED, 0)                      \
    X(kernel32, DeviceIoControl, FIXED, 0)                         \
    X(kernel32, GetFinalPathNameByHandleW, FIXED, 0)               \
    X(kernel32, CreateFileA, FIXED, -1)                            \
    X(kernel32, QueryDosDeviceW, FIXED, 0)                         \
    X(kernel32, GetVolumePathNameW, FIXED, 0)                      \
    X(kernel32, GetVolumeNameForVolumeMountPointW, FIXED, 0)       \
    X(kernel32, GetDriveTypeW, FIXED, 0)                           \
    X(kernel32, IsWow64Process, FIXED, 0)                          \
    X(kernel32, OpenThread, FIXED, 0)                              \
    X(kernel32, K32GetProcessImageFileNameW, OWN, 0)               \
    X(kernel32, GetSystemWow64DirectoryW, FIXED, 0)                \
    X(kernel32, GetWindowsDirectoryW, FIXED, 0)                    \
    X(kernel32, IsDebuggerPresent, FIXED, 0)                       \
    X(kernel32, GetFileSizeEx, FIXED, 0)                           \
    X(kernel32, SetFilePointerEx, FIXED, 0)                        \
    X(kernel32, GetModuleHandleExW, OWN, 0)                        \
    X(kernel32, EncodePointer, OWN, 0)                             \
    X(kernel32, DecodePointer, OWN, 0)                             \
    X(kernel32, CreateEventW, FIXED, 0)
#define NETAPI32_SLOTS(X)                                         \
    X(netapi32, NetServerGetInfo, FIXED, ERROR_INVALID_FUNCTION)  \
    X(netapi32, NetApiBufferFree, FIXED, ERROR_INVALID_FUNCTION)
#define OLE32_SLOTS(X)                      \
    X(ole32, CoInitializeEx, FIXED, S_FALSE) \
    X(ole32, CoCreateInstance, OWN, 0)
#define PSAPI_SLOTS(X)                           \
    X(psapi, EnumProcessModules, FIXED, 0)       \
    X(psapi, GetMappedFileNameW, FIXED, 0)       \
    X(psapi, GetModuleBaseNameW, FIXED, 0)       \
    X(psapi, GetProcessMemoryInfo, FIXED, 0)     \
    X(psapi, GetModuleFileNameExA, FIXED, 0)     \
    X(psapi, GetModuleFileNameExW, FIXED, 0)     \
    X(psapi, EnumProcesses, FIXED, 0)            \
    X(psapi, GetProcessImageFileNameA, FIXED, 0) \
    X(psapi, GetModuleInformation, FIXED, 0)     \
    X(psapi, GetModuleBaseNameA, FIXED, 0)       \
    X(psapi, GetProcessImageFileNameW, FIXED, 0)
#define SHELL32_SLOTS(X) X(shell32, SHGetFolderPathW, FIXED, -1)
#define USER32_SLOTS(X) X(user32, DispatchMessageW, FIXED, 0)
#define VERSION_SLOTS(X)                          \
    X(version, GetFileVersionInfoSizeW, FIXED, 0) \
    X(version, VerQueryValueW, FIXED, 0)          \
    X(version, GetFileVersionInfoW, FIXED, 0)
#define WS2_32_SLOTS(X)               \
    X(ws2_32, freeaddrinfo, OWN, 0)   \
    X(ws2_32, getaddrinfo, OWN, 0)

// Each KIND name is passed as a bare token to ENTRY and then invoked as a macro, producing the
// fallback's address for that row.
#define FIXED(NAME, VALUE) (&Fixed<dyn::NAME##_t>::call<(VALUE)>)
#define OWN(NAME, VALUE) (&NAME##_replacement)
#define ENTRY(LIB, NAME, KIND, VALUE) \
    {#NAME, reinterpret_cast<void**>(&dyn::NAME), reinterpret_cast<void*>(KIND(NAME, VALUE))},
#define END_OF_LIST {nullptr, nullptr, nullptr}

// Entries follow the X-macro order, which is also the order describeSlots reports. END_OF_LIST
// supplies the null name that stops resolveLibrary.
Entry advapi32Entries[] = {ADVAPI32_SLOTS(ENTRY) END_OF_LIST};
Entry ieframeEntries[] = {IEFRAME_SLOTS(ENTRY) END_OF_LIST};
Entry kernel32Entries[] = {KERNEL32_SLOTS(ENTRY) END_OF_LIST};
Entry netapi32Entries[] = {NETAPI32_SLOTS(ENTRY) END_OF_LIST};
Entry ole32Entries[] = {OLE32_SLOTS(ENTRY) END_OF_LIST};
Entry psapiEntries[] = {PSAPI_SLOTS(ENTRY) END_OF_LIST};
Entry shell32Entries[] = {SHELL32_SLOTS(ENTRY) END_OF_LIST};
Entry user32Entries[] = {USER32_SLOTS(ENTRY) END_OF_LIST};
Entry versionEntries[] = {VERSION_SLOTS(ENTRY) END_OF_LIST};
Entry ws2_32Entries[] = {WS2_32_SLOTS(ENTRY) END_OF_LIST};

Library advapi32Library = {L"advapi32.dll", kNotTried, false, advapi32Entries};
Library ieframeLibrary = {L"ieframe.dll", kNotTried, false, ieframeEntries};
Library kernel32Library = {L"kernel32.dll", kNotTried, false, kernel32Entries};
Library netapi32Library = {L"netapi32.dll", kNotTried, false, netapi32Entries};
Library ole32Library = {L"ole32.dll", kNotTried, false, ole32Entries};
Library psapiLibrary = {L"psapi.dll", kNotTried, false, psapiEntries};
Library shell32Library = {L"shell32.dll", kNotTried, false, shell32Entries};
Library user32Library = {L"user32.dll", kNotTried, false, user32Entries};
Library versionLibrary = {L"version.dll", kNotTried, false, versionEntries};
Library ws2_32Library = {L"ws2_32.dll", kNotTried, false, ws2_32Entries};

// Fixes the library order for registerLibraries matching and for describeSlots.
Library* const libraries[] = {&advapi32Library, &ieframeLibrary, &kernel32Library, &netapi32Library,
                              &ole32Library,    &psapiLibrary,   &shell32Library,  &user32Library,
                              &versionLibrary,  &ws2_32Library};

}  // namespace

namespace dyn {

// Every slot starts at its first-call stub.
#define DEFINE_SLOT(LIB, NAME, KIND, VALUE) NAME##_t NAME = &FirstCall<NAME##_t>::call<&NAME, &LIB##Library>;
// These initialisers are address constants, so slots hold their stubs by constant initialisation,
// before any dynamic initialiser runs, including ones in other files.
ADVAPI32_SLOTS(DEFINE_SLOT)
IEFRAME_SLOTS(DEFINE_SLOT)
KERNEL32_SLOTS(DEFINE_SLOT)
NETAPI32_SLOTS(DEFINE_SLOT)
OLE32_SLOTS(DEFINE_SLOT)
PSAPI_SLOTS(DEFINE_SLOT)
SHELL32_SLOTS(DEFINE_SLOT)
USER32_SLOTS(DEFINE_SLOT)
VERSION_SLOTS(DEFINE_SLOT)
WS2_32_SLOTS(DEFINE_SLOT)

void registerLibraries(const wchar_t* names)
{
    std::wstring list = names ? names : L"";
    size_t pos = 0;
    while (pos < list.size()) {
        // Splits on single spaces. Two spaces in a row yield an empty name, which the check below
        // skips.
        size_t end = list.find(L' ', pos);
        if (end == std::wstring::npos) end = list.size();
        std::wstring name = list.substr(pos, end - pos);
        // Names are compared to each library's whole file name, so "kernel32" without ".dll"
        // matches nothing.
        for (Library* lib : libraries)
            if (!name.empty() && asciiEqualIgnoringCase(lib->name, name)) resolveLibrary(*lib);
        // Moving past the final name makes pos exceed the size, which ends the loop.
        pos = end + 1;
    }
}

std::vector<SlotInfo> describeSlots()
{
    std::vector<SlotInfo> rows;
    for (Library* lib : libraries)
        for (Entry* e = lib->entries; e->name; ++e)
            rows.push_back({lib->name, e->name, *e->slot, e->replacement, lib->resolved});
    return rows;
}

}  // namespace dyn

namespace {
// kernel32.dll is resolved before the entry point runs.
struct EagerResolution {
    // Runs during this file's dynamic initialisation, after the tables above are in place, so
    // kernel32 slots point at real functions or replacements from then on.
    EagerResolution() { dyn::registerLibraries(L"kernel32.dll"); }
} eagerResolution;
}  // namespace
