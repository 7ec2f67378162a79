#pragma once
// The kinds of system handle the program owns, one owner alias per kind (see
// UniqueHandle.h). Kinds whose failure value is null and kinds whose failure
// value is INVALID_HANDLE_VALUE are kept apart, so that each owner starts
// empty with the value its own functions return on failure.
#include "base/DynamicFunctions.h"
#include "base/NtApi.h"
#include "base/UniqueHandle.h"

#include <windows.h>

#include <wincrypt.h>

#include <cstdint>

namespace handlekinds {

// Kernel objects whose functions return null on failure (OpenProcessToken,
// CreateMutexW, OpenProcess, ...).
struct Kernel {
    using type = HANDLE;
    static type empty() noexcept { return nullptr; }
    static bool valid(type value) noexcept { return value != nullptr; }
    static void close(type value) noexcept { dyn::CloseHandle(value); }
};

// Kernel objects whose functions return INVALID_HANDLE_VALUE on failure
// (CreateFileW, CreateToolhelp32Snapshot).
struct InvalidEmpty {
    using type = HANDLE;
    static type empty() noexcept { return INVALID_HANDLE_VALUE; }
    static bool valid(type value) noexcept { return value != INVALID_HANDLE_VALUE && value != nullptr; }
    static void close(type value) noexcept { dyn::CloseHandle(value); }
};

// Directory searches (FindFirstFileW).
struct Find {
    using type = HANDLE;
    static type empty() noexcept { return INVALID_HANDLE_VALUE; }
    static bool valid(type value) noexcept { return value != INVALID_HANDLE_VALUE && value != nullptr; }
    static void close(type value) noexcept { FindClose(value); }
};

// Keys of the native key services (ZwOpenKey, ZwCreateKey) and other
// objects opened through ntdll (ZwOpenProcess).
struct Native {
    using type = HANDLE;
    static type empty() noexcept { return nullptr; }
    static bool valid(type value) noexcept { return value != nullptr; }
    static void close(type value) noexcept { ZwClose(value); }
};

// Keys of the documented registry functions. The predefined roots
// (HKEY_LOCAL_MACHINE, HKEY_USERS, ...) are never closed.
struct RegKey {
    using type = HKEY;
    static type empty() noexcept { return nullptr; }
    static bool valid(type value) noexcept
    {
        return value != nullptr && (reinterpret_cast<uintptr_t>(value) & 0x80000000u) == 0;
    }
    static void close(type value) noexcept { dyn::RegCloseKey(value); }
};

// Security identifiers built by AllocateAndInitializeSid.
struct Sid {
    using type = PSID;
    static type empty() noexcept { return nullptr; }
    static bool valid(type value) noexcept { return value != nullptr; }
    static void close(type value) noexcept { FreeSid(value); }
};

// CryptoAPI providers and hashes.
struct CryptProvider {
    using type = HCRYPTPROV;
    static type empty() noexcept { return 0; }
    static bool valid(type value) noexcept { return value != 0; }
    static void close(type value) noexcept { CryptReleaseContext(value, 0); }
};

struct CryptHash {
    using type = HCRYPTHASH;
    static type empty() noexcept { return 0; }
    static bool valid(type value) noexcept { return value != 0; }
    static void close(type value) noexcept { CryptDestroyHash(value); }
};

// Handles of the service manager and its services (OpenSCManagerW,
// OpenServiceW).
struct Service {
    using type = SC_HANDLE;
    static type empty() noexcept { return nullptr; }
    static bool valid(type value) noexcept { return value != nullptr; }
    static void close(type value) noexcept { CloseServiceHandle(value); }
};

}  // namespace handlekinds

using UniqueKernelHandle = UniqueHandle<handlekinds::Kernel>;
using UniqueFileHandle = UniqueHandle<handlekinds::InvalidEmpty>;
using UniqueSnapshot = UniqueHandle<handlekinds::InvalidEmpty>;
using UniqueFindHandle = UniqueHandle<handlekinds::Find>;
using UniqueNativeHandle = UniqueHandle<handlekinds::Native>;
using UniqueRegKey = UniqueHandle<handlekinds::RegKey>;
using UniqueSid = UniqueHandle<handlekinds::Sid>;
using UniqueCryptProvider = UniqueHandle<handlekinds::CryptProvider>;
using UniqueCryptHash = UniqueHandle<handlekinds::CryptHash>;
using UniqueServiceHandle = UniqueHandle<handlekinds::Service>;
