#pragma once
// Getting into registry keys whose permissions lock the administrator out.
//
// The take-over makes Administrators the key's owner (with the
// take-ownership and restore privileges enabled for the duration), replaces
// its access list by full control for Administrators and SYSTEM and repeats
// the caller's request. Nothing is put back afterwards. Only the 64-bit view
// bit (KEY_WOW64_64KEY) of the caller's access mask is carried into the
// ownership and access-list steps; the final request uses the mask as given.
#include "platform/registry/NativeRegistry.h"

#include <windows.h>

#include <cstdint>
#include <string>

// These answer with the system's status (negative: failure): they serve
// NativeRegistryEx, which turns it into a RegistryResult.
//
// Take-over, then NativeRegistry::create on `key` with the caller's
// arguments. Returns the first failing step's status (the key is then left
// with whatever the steps already changed) or the final create's status.
// Both privileges are disabled again on every path.
[[nodiscard]] long takeOverAndCreate(NativeRegistry& key, HANDLE parent, const std::wstring& path, uint32_t* disposition,
                       uint32_t access, uint32_t options);
// Take-over, then NativeRegistry::open; failures as for takeOverAndCreate.
// `attributes` (openLinkItself or 0) applies to every request it makes, so a
// link is taken over as itself and never through to its target.
[[nodiscard]] long takeOverAndOpen(NativeRegistry& key, HANDLE parent, const std::wstring& path, uint32_t access,
                     uint32_t attributes = 0);
// Replaces the access list of the key held by `key` (opened with WRITE_DAC)
// by two non-inherited entries: full control for Administrators, then for
// SYSTEM. Returns ZwSetSecurityObject's status, or STATUS_UNSUCCESSFUL when
// the identifiers or the list could not be built.
[[nodiscard]] long replaceKeyDacl(NativeRegistry& key);
// Gives Everyone GENERIC_ALL (inherited by subkeys) on root\subpath through
// the documented registry functions (64-bit view). True when the key's
// access list was set. A missing key, a denied or invalid request give false
// with `unexpectedError` 0; any other failure of setting the security gives
// false with that error code in `unexpectedError` (for the caller to
// record).
[[nodiscard]] bool grantKeyAccessToEveryone(HKEY root, const std::wstring& subpath, long& unexpectedError);

#ifdef DREVANIX_TEST_SEAMS
// Test build only: called with the access mask of every request a take-over
// makes (ownership step, access-list step, final request), in order.
extern void (*takeOverRequestObserver)(uint32_t access);
#endif
