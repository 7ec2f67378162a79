#pragma once
// System functions that are called through slots filled at run time, one
// library at a time, instead of through the import table (so that the
// program loads on every Windows release from 2000 on, whatever that release
// lacks). A slot starts at a first-call stub: the first call through any slot
// of a library loads the library by its bare name, looks up every function of
// that library in the table and then calls through the slot with the
// caller's arguments. A function that the running Windows lacks (or whose
// library cannot be loaded) is replaced by a small fallback with the same
// arguments: a fixed failure-like value, or an emulation over older calls.
// kernel32.dll is resolved during static initialisation. Libraries are never
// loaded twice and never freed. Single-threaded use only.
#include <windows.h>

#include <aclapi.h>

#include <vector>

// Declared by the system headers that only the implementation includes.
struct addrinfo;
struct _MODULEINFO;
struct _PROCESS_MEMORY_COUNTERS;

namespace dyn {

// ---- advapi32.dll --------------------------------------------------------------
using InitiateSystemShutdownA_t = BOOL(WINAPI*)(LPSTR, LPSTR, DWORD, BOOL, BOOL);
using InitiateSystemShutdownW_t = BOOL(WINAPI*)(LPWSTR, LPWSTR, DWORD, BOOL, BOOL);
using ConvertStringSecurityDescriptorToSecurityDescriptorW_t = BOOL(WINAPI*)(LPCWSTR, DWORD, PSECURITY_DESCRIPTOR*,
                                                                             PULONG);
using DecryptFileW_t = BOOL(WINAPI*)(LPCWSTR, DWORD);
using LookupAccountSidW_t = BOOL(WINAPI*)(LPCWSTR, PSID, LPWSTR, LPDWORD, LPWSTR, LPDWORD, PSID_NAME_USE);
using ConvertSidToStringSidW_t = BOOL(WINAPI*)(PSID, LPWSTR*);
using RegQueryValueExW_t = LONG(WINAPI*)(HKEY, LPCWSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD);
using RegSetValueExW_t = LONG(WINAPI*)(HKEY, LPCWSTR, DWORD, DWORD, const BYTE*, DWORD);
using RegCreateKeyExW_t = LONG(WINAPI*)(HKEY, LPCWSTR, DWORD, LPWSTR, DWORD, REGSAM, LPSECURITY_ATTRIBUTES, PHKEY,
                                        LPDWORD);
using RegCloseKey_t = LONG(WINAPI*)(HKEY);
using InitiateSystemShutdownExW_t = BOOL(WINAPI*)(LPWSTR, LPWSTR, DWORD, BOOL, BOOL, DWORD);
using RegOpenKeyExW_t = LONG(WINAPI*)(HKEY, LPCWSTR, DWORD, REGSAM, PHKEY);
using SetEntriesInAclW_t = DWORD(WINAPI*)(ULONG, PEXPLICIT_ACCESS_W, PACL, PACL*);

extern InitiateSystemShutdownA_t InitiateSystemShutdownA;  // missing: FALSE
extern InitiateSystemShutdownW_t InitiateSystemShutdownW;  // missing: FALSE
extern ConvertStringSecurityDescriptorToSecurityDescriptorW_t
    ConvertStringSecurityDescriptorToSecurityDescriptorW;  // missing: FALSE
extern DecryptFileW_t DecryptFileW;                        // missing: FALSE
extern LookupAccountSidW_t LookupAccountSidW;              // missing: FALSE
extern ConvertSidToStringSidW_t ConvertSidToStringSidW;    // missing: FALSE
extern RegQueryValueExW_t RegQueryValueExW;                // missing: ERROR_INVALID_FUNCTION
extern RegSetValueExW_t RegSetValueExW;                    // missing: ERROR_INVALID_FUNCTION
extern RegCreateKeyExW_t RegCreateKeyExW;                  // missing: ERROR_INVALID_FUNCTION
extern RegCloseKey_t RegCloseKey;                          // missing: ERROR_INVALID_FUNCTION
// Missing: calls InitiateSystemShutdownW through its slot with the first five
// arguments (the reason is dropped).
extern InitiateSystemShutdownExW_t InitiateSystemShutdownExW;
extern RegOpenKeyExW_t RegOpenKeyExW;        // missing: ERROR_INVALID_FUNCTION
extern SetEntriesInAclW_t SetEntriesInAclW;  // missing: ERROR_INVALID_FUNCTION

// ---- ieframe.dll -----------------------------------------------------------------
using IEIsProtectedModeProcess_t = HRESULT(WINAPI*)(BOOL*);
extern IEIsProtectedModeProcess_t IEIsProtectedModeProcess;  // missing: E_NOTIMPL

// ---- kernel32.dll ----------------------------------------------------------------
using InitializeCriticalSectionAndSpinCount_t = BOOL(WINAPI*)(LPCRITICAL_SECTION, DWORD);
using CloseHandle_t = BOOL(WINAPI*)(HANDLE);
using GetLongPathNameW_t = DWORD(WINAPI*)(LPCWSTR, LPWSTR, DWORD);
using Wow64DisableWow64FsRedirection_t = BOOL(WINAPI*)(PVOID*);
using CreateFileW_t = HANDLE(WINAPI*)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
using Wow64RevertWow64FsRedirection_t = BOOL(WINAPI*)(PVOID);
using GetDiskFreeSpaceExW_t = BOOL(WINAPI*)(LPCWSTR, PULARGE_INTEGER, PULARGE_INTEGER, PULARGE_INTEGER);
using CreateFileMappingW_t = HANDLE(WINAPI*)(HANDLE, LPSECURITY_ATTRIBUTES, DWORD, DWORD, DWORD, LPCWSTR);
using DeviceIoControl_t = BOOL(WINAPI*)(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
using GetFinalPathNameByHandleW_t = DWORD(WINAPI*)(HANDLE, LPWSTR, DWORD, DWORD);
using CreateFileA_t = HANDLE(WINAPI*)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
using QueryDosDeviceW_t = DWORD(WINAPI*)(LPCWSTR, LPWSTR, DWORD);
using GetVolumePathNameW_t = BOOL(WINAPI*)(LPCWSTR, LPWSTR, DWORD);
using GetVolumeNameForVolumeMountPointW_t = BOOL(WINAPI*)(LPCWSTR, LPWSTR, DWORD);
using GetDriveTypeW_t = UINT(WINAPI*)(LPCWSTR);
using IsWow64Process_t = BOOL(WINAPI*)(HANDLE, PBOOL);
using OpenThread_t = HANDLE(WINAPI*)(DWORD, BOOL, DWORD);
using K32GetProcessImageFileNameW_t = DWORD(WINAPI*)(HANDLE, LPWSTR, DWORD);
using GetSystemWow64DirectoryW_t = UINT(WINAPI*)(LPWSTR, UINT);
using GetWindowsDirectoryW_t = UINT(WINAPI*)(LPWSTR, UINT);
using IsDebuggerPresent_t = BOOL(WINAPI*)();
using GetFileSizeEx_t = BOOL(WINAPI*)(HANDLE, PLARGE_INTEGER);
using SetFilePointerEx_t = BOOL(WINAPI*)(HANDLE, LARGE_INTEGER, PLARGE_INTEGER, DWORD);
using GetModuleHandleExW_t = BOOL(WINAPI*)(DWORD, LPCWSTR, HMODULE*);
using EncodePointer_t = PVOID(WINAPI*)(PVOID);
using DecodePointer_t = PVOID(WINAPI*)(PVOID);
using CreateEventW_t = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR);

// Missing: InitializeCriticalSection, then TRUE.
extern InitializeCriticalSectionAndSpinCount_t InitializeCriticalSectionAndSpinCount;
extern CloseHandle_t CloseHandle;  // missing: FALSE
// Missing: last error ERROR_NOT_SUPPORTED, returns 0.
extern GetLongPathNameW_t GetLongPathNameW;
extern Wow64DisableWow64FsRedirection_t Wow64DisableWow64FsRedirection;  // missing: FALSE
extern CreateFileW_t CreateFileW;                                        // missing: INVALID_HANDLE_VALUE
extern Wow64RevertWow64FsRedirection_t Wow64RevertWow64FsRedirection;    // missing: FALSE
extern GetDiskFreeSpaceExW_t GetDiskFreeSpaceExW;                        // missing: FALSE
extern CreateFileMappingW_t CreateFileMappingW;                          // missing: null
extern DeviceIoControl_t DeviceIoControl;                                // missing: FALSE
extern GetFinalPathNameByHandleW_t GetFinalPathNameByHandleW;            // missing: 0
extern CreateFileA_t CreateFileA;                                        // missing: INVALID_HANDLE_VALUE
extern QueryDosDeviceW_t QueryDosDeviceW;                                // missing: 0
extern GetVolumePathNameW_t GetVolumePathNameW;                          // missing: FALSE
extern GetVolumeNameForVolumeMountPointW_t GetVolumeNameForVolumeMountPointW;  // missing: FALSE
extern GetDriveTypeW_t GetDriveTypeW;                                    // missing: DRIVE_UNKNOWN (0)
extern IsWow64Process_t IsWow64Process;                                  // missing: FALSE
extern OpenThread_t OpenThread;                                          // missing: null
// Missing: psapi.dll's GetProcessImageFileNameW through its slot.
extern K32GetProcessImageFileNameW_t K32GetProcessImageFileNameW;
extern GetSystemWow64DirectoryW_t GetSystemWow64DirectoryW;  // missing: 0
extern GetWindowsDirectoryW_t GetWindowsDirectoryW;          // missing: 0
extern IsDebuggerPresent_t IsDebuggerPresent;                // missing: FALSE
extern GetFileSizeEx_t GetFileSizeEx;                        // missing: FALSE
extern SetFilePointerEx_t SetFilePointerEx;                  // missing: FALSE
// Missing: GetModuleHandleW of the name (or the module holding the address
// with GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) into the out argument; TRUE
// when that is not null.
extern GetModuleHandleExW_t GetModuleHandleExW;
extern EncodePointer_t EncodePointer;  // missing: returns its argument
extern DecodePointer_t DecodePointer;  // missing: returns its argument
extern CreateEventW_t CreateEventW;    // missing: null

// ---- netapi32.dll ----------------------------------------------------------------
using NetServerGetInfo_t = DWORD(WINAPI*)(LPWSTR, DWORD, LPBYTE*);
using NetApiBufferFree_t = DWORD(WINAPI*)(LPVOID);
extern NetServerGetInfo_t NetServerGetInfo;  // missing: ERROR_INVALID_FUNCTION
extern NetApiBufferFree_t NetApiBufferFree;  // missing: ERROR_INVALID_FUNCTION

// ---- ole32.dll -------------------------------------------------------------------
using CoInitializeEx_t = HRESULT(WINAPI*)(LPVOID, DWORD);
using CoCreateInstance_t = HRESULT(WINAPI*)(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID*);
extern CoInitializeEx_t CoInitializeEx;      // missing: S_FALSE
extern CoCreateInstance_t CoCreateInstance;  // missing: a failure HRESULT (all ones), out pointer null

// ---- psapi.dll -------------------------------------------------------------------
using EnumProcessModules_t = BOOL(WINAPI*)(HANDLE, HMODULE*, DWORD, LPDWORD);
using GetMappedFileNameW_t = DWORD(WINAPI*)(HANDLE, LPVOID, LPWSTR, DWORD);
using GetModuleBaseNameW_t = DWORD(WINAPI*)(HANDLE, HMODULE, LPWSTR, DWORD);
using GetProcessMemoryInfo_t = BOOL(WINAPI*)(HANDLE, _PROCESS_MEMORY_COUNTERS*, DWORD);
using GetModuleFileNameExA_t = DWORD(WINAPI*)(HANDLE, HMODULE, LPSTR, DWORD);
using GetModuleFileNameExW_t = DWORD(WINAPI*)(HANDLE, HMODULE, LPWSTR, DWORD);
using EnumProcesses_t = BOOL(WINAPI*)(DWORD*, DWORD, LPDWORD);
using GetProcessImageFileNameA_t = DWORD(WINAPI*)(HANDLE, LPSTR, DWORD);
using GetModuleInformation_t = BOOL(WINAPI*)(HANDLE, HMODULE, _MODULEINFO*, DWORD);
using GetModuleBaseNameA_t = DWORD(WINAPI*)(HANDLE, HMODULE, LPSTR, DWORD);
using GetProcessImageFileNameW_t = DWORD(WINAPI*)(HANDLE, LPWSTR, DWORD);
// All missing: FALSE or 0.
extern EnumProcessModules_t EnumProcessModules;
extern GetMappedFileNameW_t GetMappedFileNameW;
extern GetModuleBaseNameW_t GetModuleBaseNameW;
extern GetProcessMemoryInfo_t GetProcessMemoryInfo;
extern GetModuleFileNameExA_t GetModuleFileNameExA;
extern GetModuleFileNameExW_t GetModuleFileNameExW;
extern EnumProcesses_t EnumProcesses;
extern GetProcessImageFileNameA_t GetProcessImageFileNameA;
extern GetModuleInformation_t GetModuleInformation;
extern GetModuleBaseNameA_t GetModuleBaseNameA;
extern GetProcessImageFileNameW_t GetProcessImageFileNameW;

// ---- shell32.dll -----------------------------------------------------------------
using SHGetFolderPathW_t = HRESULT(WINAPI*)(HWND, int, HANDLE, DWORD, LPWSTR);
extern SHGetFolderPathW_t SHGetFolderPathW;  // missing: a failure HRESULT (all ones)

// ---- user32.dll ------------------------------------------------------------------
using DispatchMessageW_t = LRESULT(WINAPI*)(const MSG*);
extern DispatchMessageW_t DispatchMessageW;  // missing: 0

// ---- version.dll -----------------------------------------------------------------
using GetFileVersionInfoSizeW_t = DWORD(WINAPI*)(LPCWSTR, LPDWORD);
using VerQueryValueW_t = BOOL(WINAPI*)(LPCVOID, LPCWSTR, LPVOID*, PUINT);
using GetFileVersionInfoW_t = BOOL(WINAPI*)(LPCWSTR, DWORD, DWORD, LPVOID);
extern GetFileVersionInfoSizeW_t GetFileVersionInfoSizeW;  // missing: 0
extern VerQueryValueW_t VerQueryValueW;                    // missing: FALSE
extern GetFileVersionInfoW_t GetFileVersionInfoW;          // missing: FALSE

// ---- ws2_32.dll ------------------------------------------------------------------
using freeaddrinfo_t = void(WINAPI*)(addrinfo*);
using getaddrinfo_t = int(WINAPI*)(const char*, const char*, const addrinfo*, addrinfo**);
// Missing: an IPv4-only emulation over gethostbyname / getservbyname (and
// its matching release); EAI_FAIL when ws2_32.dll itself is unavailable.
extern freeaddrinfo_t freeaddrinfo;
extern getaddrinfo_t getaddrinfo;

// Resolves the libraries named in a space-separated list (for example
// "kernel32.dll"), case-insensitively; unknown names are ignored. A library
// already resolved is left as it is.
void registerLibraries(const wchar_t* names);

// One row of the table, for diagnostics and tests.
struct SlotInfo {
    const wchar_t* library;
    const char* function;
    void* current;      // what a call goes to now (a first-call stub before resolution)
    void* replacement;  // the fallback used when the function is missing
    bool resolved;      // the library has been resolved
};

// The whole table in its order: ten libraries, 63 functions.
std::vector<SlotInfo> describeSlots();

}  // namespace dyn
