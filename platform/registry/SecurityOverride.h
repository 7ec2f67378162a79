#pragma once
// Getting into registry keys whose permissions lock the administrator out.
//
// The take-over first reads the key's owner, group and access list as they
// are (as owner, or with backup semantics), then makes Administrators the
// key's owner (with the take-ownership and restore privileges enabled for
// the duration), replaces its access list by full control for
// Administrators and SYSTEM and repeats the caller's request, adding the
// rights to read and set the key's security so that the held handle can put
// the descriptor found back (NativeRegistryEx does, when it lets the key
// go). Only the view bits of the caller's access mask are carried into the
// reading, ownership and access-list steps. The run's `takeOvers` (may be
// null: nobody keeps or hears) keeps the descriptor found before anything
// changes; a key it could not keep is not taken over. A take-over that fails
// after the owner changed puts the descriptor found back at once (the
// privileges still enabled) and announces that to `takeOvers`
// (KeySecurityEvents.h); the key object that asked announces a completed
// one.
#include "platform/registry/KeySecurity.h"
#include "platform/registry/KeySecurityEvents.h"
#include "platform/registry/NativeRegistry.h"

#include <windows.h>

#include <cstdint>
#include <string>

// These answer with the system's status (negative: failure): they serve
// NativeRegistryEx, which turns it into a RegistryResult.
//
// Take-over, then NativeRegistry::create on `key` with the caller's
// arguments. Returns the first failing step's status (the key then holds
// what it held before, or, when even putting it back failed, what the steps
// left; the key object holds no key) or the final create's status. On
// success `original` holds the descriptor found. Both privileges are
// disabled again on every path.
[[nodiscard]] long takeOverAndCreate(NativeRegistry& key, HANDLE parent, const std::wstring& path,
                                     uint32_t* disposition, uint32_t access, uint32_t options,
                                     SecurityBytes& original, const KeyTakeOvers* takeOvers = nullptr);
// Take-over, then NativeRegistry::open; failures as for takeOverAndCreate.
// `attributes` (openLinkItself or 0) applies to every request it makes, so a
// link is taken over as itself and never through to its target.
[[nodiscard]] long takeOverAndOpen(NativeRegistry& key, HANDLE parent, const std::wstring& path, uint32_t access,
                                   SecurityBytes& original, uint32_t attributes = 0,
                                   const KeyTakeOvers* takeOvers = nullptr);
// Replaces the access list of the key held by `key` (opened with WRITE_DAC)
// by two non-inherited entries: full control for Administrators, then for
// SYSTEM. Returns ZwSetSecurityObject's status, or STATUS_UNSUCCESSFUL when
// the identifiers or the list could not be built.
[[nodiscard]] long replaceKeyDacl(NativeRegistry& key);
#ifdef DREVANIX_TEST_SEAMS
// Test build only: called with the access mask of every request a take-over
// makes (ownership step, access-list step, final request), in order.
extern void (*takeOverRequestObserver)(uint32_t access);
#endif
