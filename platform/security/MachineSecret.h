#pragma once
// The machine's own secret: random bytes from the system's generator that
// key the checksums of the undo journals this machine's cleanings write, so
// that the undo trusts only journals written here. It lives in the registry,
// in a key directly below an installation's SOFTWARE hive that only
// Administrators and SYSTEM may read or change:
//
//   <SOFTWARE>\DrevanixCleaner, value "UndoJournalKey" (REG_BINARY, 32 bytes)
//
// owner Administrators, a protected access list (inheriting nothing) of
// full control for Administrators and SYSTEM, in SDDL
// "O:BAD:P(A;;KA;;;BA)(A;;KA;;;SY)", non-volatile. The key's name is the
// program's own: it holds no "xsw" (the mark of the threat's keys below
// SOFTWARE), and the scans keep it whatever a script names
// (cleaner/traversal/SystemKeys.h).
//
// Every function takes the SOFTWARE hive it works in as a native path: the
// running system's is kLiveSoftwareHive; an offline installation's is where
// its SOFTWARE hive file is mounted.
//
// A store is trusted only when it is no registry link, is owned by
// Administrators or SYSTEM, and its access list grants nothing (neither
// reading nor changing) to anyone else: a secret others could read or
// replace keys nothing. Such a store is never used and never "repaired" by
// this program: the caller records why and fails.
#include "platform/registry/KeySecurity.h"

#include <cstddef>
#include <cstdint>
#include "platform/security/SecurityResult.h"

#include <string>
#include <vector>

constexpr wchar_t kLiveSoftwareHive[] = L"\\Registry\\Machine\\SOFTWARE";
// The store's key name below SOFTWARE, and its value.
constexpr wchar_t kMachineSecretKeyName[] = L"DrevanixCleaner";
constexpr wchar_t kMachineSecretValueName[] = L"UndoJournalKey";
constexpr size_t kMachineSecretSize = 32;

struct MachineSecretResult {
    enum class Kind {
        Ready,      // the secret is in the out-argument
        Missing,    // no store, or a trusted store without the value (read only)
        Untrusted,  // the store is a link, has another owner, lets others in, or holds no valid secret
        Failed,     // the store could not be opened, read, created or written, or no random bytes came
    };
    Kind kind = Kind::Failed;
    // Ready: this call made the secret (the first cleaning that needed it).
    bool made = false;
    // Not Ready: why, as a phrase for a record ("its access list lets others
    // read or change it").
    std::wstring reason;

    bool ready() const { return kind == Kind::Ready; }
};

// The store's full native path in `softwareHive`.
std::wstring machineSecretStorePath(const std::wstring& softwareHive);

// Reads the secret from the store in `softwareHive`. `secret` receives the
// bytes on Ready and is cleared otherwise. Changes nothing.
MachineSecretResult readMachineSecret(const std::wstring& softwareHive, std::vector<uint8_t>& secret);

// Reads the secret as above; when there is no store, creates the key with
// the security above in one call (a key another made meanwhile is opened and
// judged like any other), fills the value with kMachineSecretSize bytes of
// the system's random generator and flushes the key to its hive file, so no
// journal is keyed with a secret a power cut could lose. A trusted store
// without the value gets one the same way. An untrusted store is left as
// it is. `secret` as above.
MachineSecretResult readOrMakeMachineSecret(const std::wstring& softwareHive, std::vector<uint8_t>& secret);

// True when `descriptor` keeps a store to the administration: its owner is
// Administrators or SYSTEM, and every entry of its access list that applies
// to the key itself and grants anything grants it to Administrators or
// SYSTEM (entries only inherited by subkeys and denials grant the key
// nothing). False, with `reason`, for anything else, a descriptor without an
// access list (everyone may do all) or one that cannot be parsed included.
bool storeKeptToAdministration(const SecurityBytes& descriptor, std::wstring& reason);

// Fills `out` with `size` bytes of the system's random generator
// (CryptGenRandom of a verify-only context). A failure (never with error
// 0) leaves `out` unspecified.
SecurityResult systemRandomBytes(uint8_t* out, size_t size);
