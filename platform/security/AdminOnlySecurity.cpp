/*
 * Builds a security descriptor owned by Administrators, with a protected access list granting
 * `rights` to Administrators and SYSTEM, and points the stored security attributes at it; the
 * identifiers, list and descriptor all live in the object.
 */
#include "platform/security/AdminOnlySecurity.h"

#include "platform/security/Identities.h"

AdminOnlySecurity::AdminOnlySecurity(DWORD rights)
    : admins_(administratorsSid()), system_(localSystemSid())
{
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    // Without either identifier, valid_ stays false, so attributes() returns null even though
    // attributes_ is already filled.
    if (!admins_ || !system_) return;

    // The list header and two allowed entries, each an entry header and mask
    // followed by its identifier.
    const DWORD entry = sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD);
    const DWORD size = sizeof(ACL) + 2 * entry + GetLengthSid(admins_.get()) + GetLengthSid(system_.get());
    // Rounded up to a multiple of four, since an access list's size must be DWORD-aligned: 8 + 2·8
    // + 16 + 12 = 52 stays 52.
    acl_.assign((size + 3) & ~3u, 0);
    PACL acl = reinterpret_cast<PACL>(acl_.data());
    // The chain stops at the first failing call; the protected flag keeps the list from taking
    // inherited entries.
    valid_ = InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) &&
             AddAccessAllowedAce(acl, ACL_REVISION, rights, admins_.get()) &&
             AddAccessAllowedAce(acl, ACL_REVISION, rights, system_.get()) &&
             InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
             SetSecurityDescriptorOwner(&descriptor_, admins_.get(), FALSE) &&
             SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) &&
             SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
}
