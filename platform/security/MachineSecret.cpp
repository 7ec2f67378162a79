/*
 * Reads, or creates on first need, a fixed-size random secret kept in a registry value below a
 * given SOFTWARE hive, and judges the key's security before any of its bytes are used. Both entry
 * points open the key itself, not a key a link there points to, and pass it to secretOf. secretOf
 * runs judgeStore, then readValue, and on the creating path makeValue, stopping at the first
 * result that is not Ready. The creating path gives the key its administration-only descriptor in
 * the same native call that makes it. storeKeptToAdministration is the descriptor test that
 * judgeStore applies, and systemRandomBytes supplies the secret's bytes.
 */
#include "platform/security/MachineSecret.h"

#include "base/HandleKinds.h"
#include "base/NtApi.h"
#include "platform/registry/KeyInformation.h"
#include "platform/registry/NativeRegistry.h"
#include "platform/security/AdminOnlySecurity.h"
#include "platform/security/Identities.h"

#include <windows.h>
#include <wincrypt.h>

#include <cwchar>

// Declared here to write the key's hive to the disk after the value is set; a negative status
// means failure.
extern "C" NTSTATUS NTAPI NtFlushKey(HANDLE key);

namespace {

constexpr uint32_t queryValueRight = 0x0001;  // KEY_QUERY_VALUE
// READ_CONTROL, which judgeStore needs to read the key's owner and access list.
constexpr uint32_t readControlRight = 0x20000;
constexpr uint32_t inheritOnlyAce = 0x08;    // INHERIT_ONLY_ACE

using Kind = MachineSecretResult::Kind;

// Builds a result with made left false; only makeValue sets it.
MachineSecretResult outcome(Kind kind, const std::wstring& reason = std::wstring())
{
    MachineSecretResult result;
    result.kind = kind;
    result.reason = reason;
    return result;
}

std::wstring statusText(const RegistryResult& result)
{
    wchar_t text[16];
    // Formats the status as eight hex digits, so status 5 gives 0x00000005, which fills 10 of the
    // 16 characters. The terminator is forced in case the formatter leaves none.
    _snwprintf(text, 16, L"0x%08lX", static_cast<unsigned long>(result.code()));
    text[15] = 0;
    return text;
}

// Judges the open store: no link, kept to the administration.
MachineSecretResult judgeStore(NativeRegistry& key)
{
    std::wstring target;
    // A store whose link target can be read is Untrusted, and its target is named in the reason.
    if (key.linkTarget(target).ok()) return outcome(Kind::Untrusted, L"it is a registry link (to " + target + L")");
    SecurityBytes descriptor;
    const RegistryResult read = readKeySecurity(key.handle(), descriptor);
    // A failed read is Failed, not Untrusted: the security was never seen, so nothing is concluded
    // about it.
    if (read.failed()) return outcome(Kind::Failed, L"its owner and access list cannot be read (status " + statusText(read) + L")");
    std::wstring reason;
    if (!storeKeptToAdministration(descriptor, reason)) return outcome(Kind::Untrusted, reason);
    return outcome(Kind::Ready);
}

// Reads the value of a trusted store.
MachineSecretResult readValue(NativeRegistry& key, std::vector<uint8_t>& secret)
{
    uint32_t type = 0;
    std::vector<uint8_t> data;
    const RegistryResult read = key.queryValue(kMachineSecretValueName, type, data);
    // notFound is told apart from other failures, so that a missing value can lead to its creation
    // in secretOf.
    if (read.notFound()) return outcome(Kind::Missing, L"it holds no key");
    if (read.failed()) return outcome(Kind::Failed, L"its key cannot be read (status " + statusText(read) + L")");
    // A value of any other type or length is Untrusted and is never overwritten, because secretOf
    // creates a value only on Missing.
    if (type != regBinary || data.size() != kMachineSecretSize)
        return outcome(Kind::Untrusted, L"it holds no valid key (not " + std::to_wstring(kMachineSecretSize) +
                                            L" bytes of binary data)");
    secret = std::move(data);
    return outcome(Kind::Ready);
}

// Fills the value of a trusted store with new random bytes, on the disk.
MachineSecretResult makeValue(NativeRegistry& key, std::vector<uint8_t>& secret)
{
    std::vector<uint8_t> made(kMachineSecretSize, 0);
    // A failure of the random generator leaves the value unwritten.
    if (systemRandomBytes(made.data(), made.size()).failed())
        return outcome(Kind::Failed, L"the system's random generator gave no bytes");
    const RegistryResult written = key.setValue(kMachineSecretValueName, regBinary, made);
    if (written.failed()) return outcome(Kind::Failed, L"its key cannot be written (status " + statusText(written) + L")");
    // The value is already set when the flush fails; the caller still gets Failed and no secret.
    const long flushed = NtFlushKey(key.handle());
    if (flushed < 0)
        return outcome(Kind::Failed, L"its key cannot be flushed to the disk (status " +
                                         statusText(RegistryResult::fromStatus(flushed)) + L")");
    secret = std::move(made);
    MachineSecretResult result = outcome(Kind::Ready);
    result.made = true;
    return result;
}

// A trusted store's secret: read, or made when `make` and it has none.
MachineSecretResult secretOf(NativeRegistry& key, bool make, std::vector<uint8_t>& secret)
{
    // The store is judged before any read, so a store with other security never yields a secret
    // and never receives a value.
    MachineSecretResult judged = judgeStore(key);
    if (!judged.ready()) return judged;
    MachineSecretResult read = readValue(key, secret);
    // Only Missing leads to creation; Untrusted and Failed pass through unchanged.
    if (read.kind == Kind::Missing && make) return makeValue(key, secret);
    return read;
}

}  // namespace

std::wstring machineSecretStorePath(const std::wstring& softwareHive)
{
    // Example: the live hive gives \Registry\Machine\SOFTWARE, a backslash, then
    // kMachineSecretKeyName.
    return softwareHive + L"\\" + kMachineSecretKeyName;
}

MachineSecretResult readMachineSecret(const std::wstring& softwareHive, std::vector<uint8_t>& secret)
{
    // Cleared first, so that every result other than Ready leaves secret empty.
    secret.clear();
    NativeRegistry key;
    // The store itself, never a key a link there points to.
    const RegistryResult opened = key.open(nullptr, machineSecretStorePath(softwareHive),
                                           queryValueRight | readControlRight | keyWow64_64, openLinkItself);
    // No store at all counts as Missing, the same kind as a store without the value.
    if (opened.notFound()) return outcome(Kind::Missing, L"there is none");
    if (opened.failed()) return outcome(Kind::Failed, L"it cannot be opened (status " + statusText(opened) + L")");
    MachineSecretResult result = secretOf(key, false, secret);
    if (!result.ready()) secret.clear();
    return result;
}

MachineSecretResult readOrMakeMachineSecret(const std::wstring& softwareHive, std::vector<uint8_t>& secret)
{
    secret.clear();
    // Builds the administration-only descriptor given to the key at creation; when it cannot be
    // built, nothing is created.
    AdminOnlySecurity security(KEY_ALL_ACCESS);
    if (!security.valid()) return outcome(Kind::Failed, L"its security cannot be built");
    const std::wstring path = machineSecretStorePath(softwareHive);
    UNICODE_STRING name;
    if (!nt::makeCountedString(path, name)) return outcome(Kind::Failed, L"its name is too long");
    // Created with its security in the same call, so no one can open it
    // before it is the administration's; a link planted at the name is
    // opened itself, not followed.
    OBJECT_ATTRIBUTES attributes;
    attributes.Length = sizeof attributes;
    attributes.RootDirectory = nullptr;
    attributes.ObjectName = &name;
    attributes.Attributes = nt::objCaseInsensitive | openLinkItself;
    // The descriptor takes effect only when this call creates the key. An existing key keeps its
    // own security and is judged by secretOf like any other.
    attributes.SecurityDescriptor = security.attributes()->lpSecurityDescriptor;
    attributes.SecurityQualityOfService = nullptr;
    HANDLE handle = nullptr;
    ULONG disposition = 0;
    // Query, set-value and read-control rights cover reading the value, writing a new one and
    // judging the security. The disposition is not looked at afterwards.
    const long status = ZwCreateKey(&handle, queryValueRight | keySetValue | readControlRight | keyWow64_64,
                                    &attributes, 0, nullptr, 0 /* REG_OPTION_NON_VOLATILE */, &disposition);
    if (status < 0)
        return outcome(Kind::Failed, L"it cannot be created or opened (status " +
                                         statusText(RegistryResult::fromStatus(status)) + L")");
    // A local subclass hands the raw handle to NativeRegistry through adoptHandle, so the
    // remaining steps work on the key just opened.
    struct AdoptingKey : NativeRegistry {
        explicit AdoptingKey(HANDLE handle) { adoptHandle(handle); }
    } key(handle);
    MachineSecretResult result = secretOf(key, true, secret);
    if (!result.ready()) secret.clear();
    return result;
}

bool storeKeptToAdministration(const SecurityBytes& descriptor, std::wstring& reason)
{
    // The structure is validated before any field is read, because the bytes come from outside
    // this function.
    if (descriptor.empty() || !IsValidSecurityDescriptor(const_cast<uint8_t*>(descriptor.data()))) {
        reason = L"its owner and access list cannot be read";
        return false;
    }
    PSECURITY_DESCRIPTOR sd = const_cast<uint8_t*>(descriptor.data());
    PSID owner = nullptr;
    BOOL defaulted = FALSE, present = FALSE;
    PACL acl = nullptr;
    if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted) || !GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted)) {
        reason = L"its owner and access list cannot be read";
        return false;
    }
    const UniqueSid administrators = administratorsSid();
    const UniqueSid system = localSystemSid();
    // Without both identities no owner or entry could be matched, so the check fails instead of
    // passing.
    if (!administrators || !system) {
        reason = L"the administration's identifiers cannot be built";
        return false;
    }
    auto administration = [&](PSID sid) {
        // A null or malformed SID is never taken for the administration.
        return sid != nullptr && IsValidSid(sid) && (EqualSid(sid, administrators.get()) || EqualSid(sid, system.get()));
    };
    if (!administration(owner)) {
        reason = L"its owner is not Administrators or SYSTEM";
        return false;
    }
    // Both an absent DACL and a null DACL give everyone full access.
    if (!present || acl == nullptr) {
        reason = L"it has no access list: everyone may read and change it";
        return false;
    }
    for (DWORD index = 0; index < acl->AceCount; ++index) {
        ACE_HEADER* header = nullptr;
        if (!GetAce(acl, index, reinterpret_cast<void**>(&header))) {
            reason = L"its access list cannot be read";
            return false;
        }
        // Denials grant nothing; an entry only subkeys inherit grants the key
        // itself nothing.
        if (header->AceType == ACCESS_DENIED_ACE_TYPE || header->AceType == ACCESS_DENIED_OBJECT_ACE_TYPE ||
            header->AceType == ACCESS_DENIED_CALLBACK_ACE_TYPE || (header->AceFlags & inheritOnlyAce) != 0)
            continue;
        // Other kinds, such as object or callback allow entries, are refused rather than judged.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            reason = L"its access list holds an entry of a kind this program does not judge";
            return false;
        }
        const ACCESS_ALLOWED_ACE* allowed = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
        // Unlike the file check, any nonzero mask counts, reading included, because others must
        // not even read the secret. Example: an entry granting only KEY_QUERY_VALUE to Users
        // fails.
        if (allowed->Mask != 0 && !administration(const_cast<DWORD*>(&allowed->SidStart))) {
            reason = L"its access list lets others than Administrators and SYSTEM read or change it";
            return false;
        }
    }
    return true;
}

SecurityResult systemRandomBytes(uint8_t* out, size_t size)
{
    // A literal: the result keeps the pointer.
    const wchar_t* const attempted = L"get random bytes";
    // Some failures set no error: they are named as the provider's.
    auto failure = [attempted] {
        const DWORD error = GetLastError();
        return SecurityResult(attempted, error != 0 ? error : static_cast<unsigned long>(NTE_FAIL));
    };
    UniqueCryptProvider provider;
    // CRYPT_VERIFYCONTEXT needs no stored key container; the provider is used only for random
    // bytes.
    if (!CryptAcquireContextW(provider.receive(), nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        return failure();
    // CryptGenRandom takes a DWORD length, so a larger size is refused instead of being cut short.
    if (size > 0xFFFFFFFFu) return SecurityResult(attempted, ERROR_INVALID_PARAMETER);
    if (CryptGenRandom(provider.get(), static_cast<DWORD>(size), out) == FALSE) return failure();
    return SecurityResult(attempted, 0);
}
