/*
 * Decides whether a file can have been changed only by the machine's administration or the user
 * running this process, and whether a path passes through a reparse point. The path overload opens
 * the file itself, without following a reparse point, and hands the handle to the handle overload.
 * That overload checks the attributes, the link count, the owner and each allow entry in turn,
 * stopping at the first failure with a reason. TrustedOwners gathers the accepted identities once
 * per check. reparsePointOnPath walks the path one prefix at a time and asks for the attributes of
 * each.
 */
#include "platform/security/FileTrust.h"

#include "base/DynamicFunctions.h"
#include "base/HandleKinds.h"
#include "base/NtApi.h"
#include "platform/security/Identities.h"

#include <windows.h>

#include <vector>

namespace {

// Rights that let their holder change what the file says or where it is.
constexpr ACCESS_MASK changingRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                       DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// True for the machine's administration and the user running this process.
struct TrustedOwners {
    // Any member may be empty when it cannot be built; has() skips an empty one rather than
    // comparing against it.
    UniqueSid administrators = administratorsSid();
    UniqueSid system = localSystemSid();
    std::vector<uint8_t> user = tokenUserOf(GetCurrentProcess());

    bool has(PSID sid) const
    {
        // A SID matches when it equals any one of the three identities. The user's SID points into
        // the TOKEN_USER bytes held in user, so those bytes must stay alive while it is compared.
        return (administrators && EqualSid(sid, administrators.get())) || (system && EqualSid(sid, system.get())) ||
               (!user.empty() && EqualSid(sid, reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid));
    }
};

}  // namespace

bool onlyAdministrationCanChange(const std::wstring& path, std::wstring& reason)
{
    // READ_CONTROL allows reading the owner and access list, and FILE_READ_ATTRIBUTES allows
    // reading the link count. FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, so the handle
    // check sees the link's reparse attribute and not its target's. Sharing every mode lets the
    // check open files that others hold open.
    UniqueFileHandle file(dyn::CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) {
        reason = L"it cannot be opened (error " + std::to_wstring(GetLastError()) + L")";
        return false;
    }
    return onlyAdministrationCanChange(file.get(), reason);
}

bool onlyAdministrationCanChange(void* file, std::wstring& reason)
{
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(file, &information)) {
        reason = L"its attributes cannot be read";
        return false;
    }
    // A reparse point could send reads elsewhere, and a directory has no content to load, so both
    // are refused.
    if (information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
        reason = L"it is no regular file";
        return false;
    }
    // Only a link count of exactly one passes, so a file also reachable under another name is
    // refused.
    if (information.nNumberOfLinks != 1) {
        reason = L"it has more than one name";
        return false;
    }
    // The first try uses 1 KiB. When the system reports that as too small, there is one retry with
    // the size it asks for, capped below 64 KiB. Example: needed 3000 gives a 3000-byte buffer;
    // needed 70000 keeps the failing status, which fails the read below.
    std::vector<uint8_t> descriptor(1024);
    ULONG needed = 0;
    const SECURITY_INFORMATION parts = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    long status = ZwQuerySecurityObject(file, parts, descriptor.data(), static_cast<ULONG>(descriptor.size()),
                                        &needed);
    if (status == nt::statusBufferTooSmall && needed > descriptor.size() && needed < 65536) {
        descriptor.assign(needed, 0);
        status = ZwQuerySecurityObject(file, parts, descriptor.data(), needed, &needed);
    }
    PSID owner = nullptr;
    BOOL defaulted = FALSE, present = FALSE;
    PACL acl = nullptr;
    // A failing status from either try ends the check here, so the descriptor is never parsed from
    // an incomplete buffer. A descriptor without an owner is refused as well.
    if (status < 0 || !GetSecurityDescriptorOwner(descriptor.data(), &owner, &defaulted) || owner == nullptr ||
        !GetSecurityDescriptorDacl(descriptor.data(), &present, &acl, &defaulted)) {
        reason = L"its owner and access list cannot be read";
        return false;
    }
    const TrustedOwners trusted;
    if (!trusted.has(owner)) {
        reason = L"its owner is not the machine's administration";
        return false;
    }
    // Both an absent DACL and a null DACL leave the file open to everyone, so both fail.
    if (!present || acl == nullptr) {
        reason = L"it has no access list: everyone may change it";
        return false;
    }
    // Each plain allow entry must either grant none of changingRights or name an accepted
    // identity. An entry granting only read rights to everyone passes.
    for (DWORD index = 0; index < acl->AceCount; ++index) {
        ACE_HEADER* header = nullptr;
        if (!GetAce(acl, index, reinterpret_cast<void**>(&header))) {
            reason = L"its access list cannot be read";
            return false;
        }
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;  // denials and audits grant nothing
        ACCESS_ALLOWED_ACE* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
        // SidStart is the first DWORD of the SID stored inline in the entry, so its address is the
        // entry's SID.
        if ((allowed->Mask & changingRights) != 0 && !trusted.has(&allowed->SidStart)) {
            reason = L"its access list lets others change it";
            return false;
        }
    }
    return true;
}

bool reparsePointOnPath(const std::wstring& fullPath)
{
    // From the first folder below the drive's root down to the path itself.
    for (size_t end = fullPath.find(L'\\', 3);; end = fullPath.find(L'\\', end + 1)) {
        // Example: for C:\A\B.txt the search from index 3 stops at 4, so C:\A is checked first;
        // then npos checks the whole path. The drive root itself is never checked.
        const std::wstring part = end == std::wstring::npos ? fullPath : fullPath.substr(0, end);
        const DWORD attributes = GetFileAttributesW(part.c_str());
        // A part whose attributes cannot be read, such as one that does not exist yet, is passed
        // over and the walk goes on.
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
        if (end == std::wstring::npos) return false;
    }
}
