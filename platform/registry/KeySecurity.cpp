/*
 * Reads and writes a key's owner, group and access list as self-relative descriptor bytes through
 * the native security services, and works on those bytes with the Win32 security functions.
 * partsOf splits a descriptor into pointers into its own bytes, and both the judgement and the
 * derivation start from it. shutsOutAdministration replays an access list against two fixed sets
 * of identifiers through effectiveRights. inheritedDescriptor rebuilds an access list from what a
 * parent passes down and packs it into new self-relative bytes, while the SDDL helpers only
 * convert.
 */
#include "platform/registry/KeySecurity.h"

#include "base/HandleKinds.h"
#include "base/NtApi.h"
#include "platform/registry/KeyInformation.h"
#include "platform/registry/NativeRegistry.h"
#include "platform/security/Privileges.h"

#include <sddl.h>

#include <cstring>

namespace {

// The three parts every read asks the system for and securityText shows; no system access list is
// asked for.
constexpr SECURITY_INFORMATION ownerGroupDacl =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

// Registry rights: what the generic bits of an entry mean for a key.
constexpr DWORD keyWrite = 0x20006;  // KEY_WRITE
// Any right that changes the key, its values, subkeys or security.
constexpr DWORD changeRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;

// Replaces the four generic bits by the key rights they stand for and keeps every other bit:
// GENERIC_READ | DELETE becomes keyReadAccess | DELETE, and GENERIC_READ and GENERIC_EXECUTE both
// give keyReadAccess.
DWORD mapGeneric(DWORD mask)
{
    DWORD mapped = mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (mask & GENERIC_READ) mapped |= keyReadAccess;
    if (mask & GENERIC_EXECUTE) mapped |= keyReadAccess;
    if (mask & GENERIC_WRITE) mapped |= keyWrite;
    if (mask & GENERIC_ALL) mapped |= keyAllAccess;
    return mapped;
}

// A security identifier built from its authority and up to two
// sub-authorities, held in a small buffer.
struct KnownSid {
    // Zero-filled and DWORD-aligned, since sub-authorities are written through DWORD pointers; the
    // maximum size has room for any count used here.
    alignas(DWORD) uint8_t bytes[SECURITY_MAX_SID_SIZE] = {};
    KnownSid(BYTE authority, BYTE count, DWORD first, DWORD second = 0)
    {
        // The authority's value goes in the last of the six bytes, so KnownSid(5, 2,
        // SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS) is the Administrators alias
        // S-1-5-32-544; sub-authorities past the second stay zero until set.
        SID_IDENTIFIER_AUTHORITY id = {{0, 0, 0, 0, 0, authority}};
        InitializeSid(bytes, &id, count);
        *GetSidSubAuthority(bytes, 0) = first;
        if (count > 1) *GetSidSubAuthority(bytes, 1) = second;
    }
    PSID sid() { return bytes; }
};

// The parts of a self-relative descriptor, pointing into its bytes.
struct Parts {
    // Null owner or group, or a null list, when the descriptor has none; the pointers are valid
    // only while the bytes given to partsOf live.
    PSID owner = nullptr;
    PSID group = nullptr;
    bool daclPresent = false;
    PACL dacl = nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
};

bool partsOf(const SecurityBytes& descriptor, Parts& parts)
{
    // At least a header's worth of bytes is required before the validity check reads it; any
    // failing getter leaves the descriptor unparsed.
    if (descriptor.size() < sizeof(SECURITY_DESCRIPTOR_RELATIVE)) return false;
    PSECURITY_DESCRIPTOR sd = const_cast<uint8_t*>(descriptor.data());
    if (!IsValidSecurityDescriptor(sd)) return false;
    DWORD revision = 0;
    BOOL defaulted = FALSE, present = FALSE;
    if (!GetSecurityDescriptorControl(sd, &parts.control, &revision)) return false;
    if (!GetSecurityDescriptorOwner(sd, &parts.owner, &defaulted)) return false;
    if (!GetSecurityDescriptorGroup(sd, &parts.group, &defaulted)) return false;
    if (!GetSecurityDescriptorDacl(sd, &present, &parts.dacl, &defaulted)) return false;
    parts.daclPresent = present != FALSE;
    return true;
}

// The rights an access list gives a token holding the identifiers `sids`:
// entries in order, a right settled by the first entry that names it.
DWORD effectiveRights(PACL dacl, std::vector<PSID>& sids)
{
    DWORD granted = 0, denied = 0;
    ACL_SIZE_INFORMATION size = {};
    // Without the list's size no entry is read and nothing counts as granted.
    if (!GetAclInformation(dacl, &size, sizeof size, AclSizeInformation)) return 0;
    for (DWORD i = 0; i < size.AceCount; ++i) {
        ACE_HEADER* header = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) continue;
        // Inherit-only entries are for subkeys, not this key; callback and object entry kinds are
        // passed over.
        if (header->AceFlags & INHERIT_ONLY_ACE) continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE) continue;
        // Both entry kinds share the layout: header, mask, identifier.
        auto* entry = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
        PSID sid = &entry->SidStart;
        bool applies = false;
        for (PSID own : sids)
            if (EqualSid(own, sid)) applies = true;
        if (!applies) continue;
        // Only rights no earlier matching entry settled: with deny KEY_SET_VALUE to Everyone first
        // and allow keyAllAccess to Administrators second, an administrator token gets
        // keyAllAccess without KEY_SET_VALUE.
        const DWORD mask = mapGeneric(entry->Mask) & ~(granted | denied);
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE)
            granted |= mask;
        else
            denied |= mask;
    }
    return granted;
}

std::wstring sddlOf(const SecurityBytes& descriptor, SECURITY_INFORMATION parts)
{
    if (descriptor.empty()) return std::wstring();
    LPWSTR text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(const_cast<uint8_t*>(descriptor.data()), SDDL_REVISION_1,
                                                              parts, &text, nullptr) ||
        text == nullptr)
        return std::wstring();
    std::wstring result = text;
    // The text is allocated by the system and freed once copied.
    LocalFree(text);
    return result;
}

}  // namespace

RegistryResult readKeySecurity(HANDLE key, SecurityBytes& descriptor)
{
    // Starts at 256 bytes and grows to the size the system names on STATUS_BUFFER_TOO_SMALL, at
    // most four calls in all; a fourth too-small answer ends in statusUnsuccessful.
    SecurityBytes bytes(256, 0);
    for (int attempt = 0; attempt < 4; ++attempt) {
        ULONG needed = 0;
        long status = ZwQuerySecurityObject(key, ownerGroupDacl, bytes.data(), static_cast<ULONG>(bytes.size()), &needed);
        if (status >= 0) {
            // Trims to the length reported as written; a zero report keeps the whole buffer.
            if (needed != 0 && needed < bytes.size()) bytes.resize(needed);
            descriptor.swap(bytes);
            return RegistryResult();
        }
        // Any other failure, or a too-small answer asking for no more than the buffer already has,
        // is final.
        if (status != nt::statusBufferTooSmall || needed <= bytes.size()) return RegistryResult::fromStatus(status);
        bytes.assign(needed, 0);
    }
    return RegistryResult::fromStatus(statusUnsuccessful);
}

RegistryResult writeKeySecurity(HANDLE key, const SecurityBytes& descriptor)
{
    Parts parts;
    if (!partsOf(descriptor, parts)) return RegistryResult::fromStatus(statusUnsuccessful);
    // Which parts are set follows from the descriptor: a missing owner or group leaves the key's
    // own untouched.
    SECURITY_INFORMATION which = 0;
    if (parts.owner != nullptr) which |= OWNER_SECURITY_INFORMATION;
    if (parts.group != nullptr) which |= GROUP_SECURITY_INFORMATION;
    which |= DACL_SECURITY_INFORMATION;  // an absent list is set as absent
    SecurityBytes copy = descriptor;     // the system takes a non-const descriptor
    // The scope holds the restore privilege until the function returns, so it covers the set call.
    PrivilegeScope privileges(L"SeRestorePrivilege");
    return RegistryResult::fromStatus(ZwSetSecurityObject(key, which, copy.data()));
}

std::wstring securityText(const SecurityBytes& descriptor) { return sddlOf(descriptor, ownerGroupDacl); }
std::wstring ownerText(const SecurityBytes& descriptor) { return sddlOf(descriptor, OWNER_SECURITY_INFORMATION); }
std::wstring accessListText(const SecurityBytes& descriptor) { return sddlOf(descriptor, DACL_SECURITY_INFORMATION); }

bool shutsOutAdministration(const SecurityBytes& descriptor)
{
    Parts parts;
    // A missing or null access list gives every right to everyone, so it locks nobody out.
    if (!partsOf(descriptor, parts) || !parts.daclPresent || parts.dacl == nullptr) return false;
    KnownSid admins(5, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS);
    KnownSid users(5, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS);
    KnownSid system(5, 1, SECURITY_LOCAL_SYSTEM_RID);
    KnownSid everyone(1, 1, SECURITY_WORLD_RID);
    KnownSid local(2, 1, SECURITY_LOCAL_RID);
    KnownSid authenticated(5, 1, SECURITY_AUTHENTICATED_USER_RID);
    KnownSid interactive(5, 1, SECURITY_INTERACTIVE_RID);
    KnownSid organization(5, 1, SECURITY_THIS_ORGANIZATION_RID);
    KnownSid installer(5, 6, SECURITY_SERVICE_ID_BASE_RID, 956008885);
    // The installer service's identifier in full: S-1-5-80-956008885-...
    const DWORD installerRids[] = {956008885, 3418522649u, 1831038044, 1853292631, 2271478464u};
    // The constructor filled the first two of six sub-authorities; this loop writes indexes 1 to
    // 5, so index 1 gets the same value again.
    for (int i = 0; i < 5; ++i) *GetSidSubAuthority(installer.sid(), static_cast<DWORD>(i + 1)) = installerRids[i];
    // A key the installer service owns is Windows' own, whatever its list.
    if (parts.owner != nullptr && EqualSid(parts.owner, installer.sid())) return false;
    // The groups an administrator's token (signed in at the console) and
    // SYSTEM's token hold.
    std::vector<PSID> adminToken = {admins.sid(),        users.sid(),       everyone.sid(), local.sid(),
                                    authenticated.sid(), interactive.sid(), organization.sid()};
    std::vector<PSID> systemToken = {system.sid(), admins.sid(), everyone.sid(), authenticated.sid()};
    const DWORD adminRights = effectiveRights(parts.dacl, adminToken);
    const DWORD systemRights = effectiveRights(parts.dacl, systemToken);
    // A lock needs both: the administrator token holds none of the change rights nor
    // KEY_QUERY_VALUE, and SYSTEM none of the change rights; what SYSTEM may read is not looked
    // at.
    return (adminRights & (changeRights | KEY_QUERY_VALUE)) == 0 && (systemRights & changeRights) == 0;
}

bool inheritedDescriptor(const SecurityBytes& parent, const SecurityBytes& own, SecurityBytes& out)
{
    Parts from, self;
    // Both must parse; `own` supplies only its group, and its own access list is dropped.
    if (!partsOf(parent, from) || !partsOf(own, self)) return false;
    // The lock's owner may be anyone the threat chose: Administrators own the
    // key from now on, and a creator-owner entry passes to them.
    KnownSid admins(5, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS);
    // Set before the entries are built so a creator-owner entry maps to Administrators; `admins`
    // must live until the descriptor is packed, as the owner pointer points into it.
    self.owner = admins.sid();

    KnownSid creatorOwner(3, 1, SECURITY_CREATOR_OWNER_RID);
    KnownSid creatorGroup(3, 1, SECURITY_CREATOR_GROUP_RID);

    // Entries to add: mask, flags, identifier.
    struct Entry {
        BYTE type;
        DWORD mask;
        BYTE flags;
        PSID sid;
    };
    std::vector<Entry> entries;
    // A parent without an access list, or with a null one, passes nothing down: the result gets an
    // empty list.
    if (from.daclPresent && from.dacl != nullptr) {
        ACL_SIZE_INFORMATION size = {};
        if (!GetAclInformation(from.dacl, &size, sizeof size, AclSizeInformation)) return false;
        for (DWORD i = 0; i < size.AceCount; ++i) {
            ACE_HEADER* header = nullptr;
            if (!GetAce(from.dacl, i, reinterpret_cast<void**>(&header))) return false;
            // Only plain allow and deny entries pass on; the parent's order of entries is kept.
            if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE) continue;
            auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
            PSID sid = &ace->SidStart;
            const BYTE flags = header->AceFlags;
            const bool container = (flags & CONTAINER_INHERIT_ACE) != 0;
            const bool object = (flags & OBJECT_INHERIT_ACE) != 0;
            const bool noPropagate = (flags & NO_PROPAGATE_INHERIT_ACE) != 0;
            const BYTE passOn = static_cast<BYTE>(flags & (CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE));
            if (!container) {
                // Meant for objects below: a key has none, so it only passes
                // the entry further down, inherit-only.
                if (object && !noPropagate)
                    entries.push_back({header->AceType, ace->Mask,
                                       static_cast<BYTE>(passOn | INHERIT_ONLY_ACE | INHERITED_ACE), sid});
                continue;
            }
            const bool creator = EqualSid(sid, creatorOwner.sid()) || EqualSid(sid, creatorGroup.sid());
            const bool generic = (ace->Mask & (GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL)) != 0;
            // A plain entry applies to the key as it is, marked inherited; no-propagate-inherit
            // ends its inheritance here.
            if (!creator && !generic) {
                entries.push_back({header->AceType, ace->Mask,
                                   static_cast<BYTE>((noPropagate ? 0 : passOn) | INHERITED_ACE), sid});
                continue;
            }
            // As the system does: an effective entry with the rights mapped
            // and the creator replaced by the key's owner or group, and the
            // original kept inherit-only for what lies below.
            PSID effective = sid;
            if (EqualSid(sid, creatorOwner.sid())) effective = self.owner;
            if (EqualSid(sid, creatorGroup.sid())) effective = self.group;
            // A creator-group entry is dropped when `own` has no group; an allow GENERIC_ALL for
            // CREATOR OWNER becomes allow keyAllAccess for Administrators plus the original kept
            // inherit-only.
            if (effective != nullptr)
                entries.push_back({header->AceType, mapGeneric(ace->Mask), static_cast<BYTE>(INHERITED_ACE), effective});
            if (!noPropagate)
                entries.push_back(
                    {header->AceType, ace->Mask, static_cast<BYTE>(passOn | INHERIT_ONLY_ACE | INHERITED_ACE), sid});
        }
    }

    // sizeof(ACCESS_ALLOWED_ACE) already counts the first DWORD of the identifier, so the sum has
    // room to spare; one Administrators entry gives 8 + 12 + 16 = 36 bytes before rounding to a
    // multiple of four.
    DWORD aclSize = sizeof(ACL);
    for (const Entry& e : entries) aclSize += sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(e.sid);
    aclSize = (aclSize + 3) & ~3u;
    std::vector<uint8_t> aclBuffer(aclSize, 0);
    PACL acl = reinterpret_cast<PACL>(aclBuffer.data());
    if (!InitializeAcl(acl, aclSize, ACL_REVISION)) return false;
    // Entries are appended in the order collected, so deny entries keep their place among allow
    // entries.
    for (const Entry& e : entries) {
        const BOOL added = e.type == ACCESS_ALLOWED_ACE_TYPE
                               ? AddAccessAllowedAceEx(acl, ACL_REVISION, e.flags, e.mask, e.sid)
                               : AddAccessDeniedAceEx(acl, ACL_REVISION, e.flags, e.mask, e.sid);
        if (!added) return false;
    }

    // An absolute descriptor only points at owner, group and list, so `admins`, the bytes of `own`
    // and aclBuffer must live until it is packed.
    SECURITY_DESCRIPTOR absolute;
    if (!InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION)) return false;
    if (self.owner != nullptr && !SetSecurityDescriptorOwner(&absolute, self.owner, FALSE)) return false;
    if (self.group != nullptr && !SetSecurityDescriptorGroup(&absolute, self.group, FALSE)) return false;
    if (!SetSecurityDescriptorDacl(&absolute, TRUE, acl, FALSE)) return false;
    // Inherited entries under an unprotected list; auto-inherited as a
    // child's list is on Windows.
    absolute.Control |= SE_DACL_AUTO_INHERITED;

    DWORD length = 0;
    // The first call only measures; a zero length means it could not.
    MakeSelfRelativeSD(&absolute, nullptr, &length);
    if (length == 0) return false;
    SecurityBytes result(length, 0);
    if (!MakeSelfRelativeSD(&absolute, result.data(), &length)) return false;
    // `out` changes only here, after every step succeeded.
    out.swap(result);
    return true;
}

std::wstring keyObjectName(HANDLE key) { return nt::keyName(key); }
