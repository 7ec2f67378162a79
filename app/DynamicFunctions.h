#pragma once
// System functions that are called through slots filled at run time, one
// library at a time, instead of through the import table. A slot starts at a
// first-call stub that loads its library, looks up every function of that
// library in the table and then calls through the slot. A function that the
// running Windows lacks is replaced by a small fallback with the same
// arguments (a fixed failure-like value, or an emulation over older calls).
// kernel32.dll is resolved during static initialisation.
#include <windows.h>

#include <aclapi.h>

namespace dyn {

using CloseHandle_t = BOOL(WINAPI*)(HANDLE);
using CreateFileW_t = HANDLE(WINAPI*)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
using IsWow64Process_t = BOOL(WINAPI*)(HANDLE, PBOOL);
using Wow64DisableWow64FsRedirection_t = BOOL(WINAPI*)(PVOID*);
using Wow64RevertWow64FsRedirection_t = BOOL(WINAPI*)(PVOID);
using GetSystemWow64DirectoryW_t = UINT(WINAPI*)(LPWSTR, UINT);
using CoInitializeEx_t = HRESULT(WINAPI*)(LPVOID, DWORD);
using RegOpenKeyExW_t = LONG(WINAPI*)(HKEY, LPCWSTR, DWORD, REGSAM, PHKEY);
using RegQueryValueExW_t = LONG(WINAPI*)(HKEY, LPCWSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD);
using RegCloseKey_t = LONG(WINAPI*)(HKEY);
using SetEntriesInAclW_t = DWORD(WINAPI*)(ULONG, PEXPLICIT_ACCESS_W, PACL, PACL*);
using InitiateSystemShutdownW_t = BOOL(WINAPI*)(LPWSTR, LPWSTR, DWORD, BOOL, BOOL);
using InitiateSystemShutdownExW_t = BOOL(WINAPI*)(LPWSTR, LPWSTR, DWORD, BOOL, BOOL, DWORD);

extern CloseHandle_t CloseHandle;
extern CreateFileW_t CreateFileW;
extern IsWow64Process_t IsWow64Process;
extern Wow64DisableWow64FsRedirection_t Wow64DisableWow64FsRedirection;
extern Wow64RevertWow64FsRedirection_t Wow64RevertWow64FsRedirection;
extern GetSystemWow64DirectoryW_t GetSystemWow64DirectoryW;
extern CoInitializeEx_t CoInitializeEx;
extern RegOpenKeyExW_t RegOpenKeyExW;
extern RegQueryValueExW_t RegQueryValueExW;
extern RegCloseKey_t RegCloseKey;
extern SetEntriesInAclW_t SetEntriesInAclW;
extern InitiateSystemShutdownW_t InitiateSystemShutdownW;
extern InitiateSystemShutdownExW_t InitiateSystemShutdownExW;

// Resolves the libraries named in a space-separated list (for example
// "kernel32.dll"); unknown names are ignored.
void registerLibraries(const wchar_t* names);

}  // namespace dyn
