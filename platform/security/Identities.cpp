/*
 * Builds the administration's well-known SIDs under the NT authority and reads the user of a
 * process's token; each returns an empty result instead of failing.
 */
#include "platform/security/Identities.h"

namespace {

UniqueSid ntAuthoritySid(BYTE count, DWORD first, DWORD second = 0)
{
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    UniqueSid sid;
    // A failed allocation resets the holder, so the caller sees an empty SID.
    if (!AllocateAndInitializeSid(&nt, count, first, second, 0, 0, 0, 0, 0, 0, sid.receive())) sid.reset();
    return sid;
}

}  // namespace

UniqueSid administratorsSid() { return ntAuthoritySid(2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS); }

UniqueSid localSystemSid() { return ntAuthoritySid(1, SECURITY_LOCAL_SYSTEM_RID); }

std::vector<uint8_t> tokenUserOf(HANDLE process)
{
    std::vector<uint8_t> buffer;
    UniqueKernelHandle token;
    if (!OpenProcessToken(process, TOKEN_QUERY, token.receive())) return buffer;
    DWORD needed = 0;
    // This first call only asks for the needed size, and its failure is expected. A size of zero
    // or above 64 KiB is refused below.
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &needed);
    if (needed == 0 || needed > 65536) return buffer;
    buffer.assign(needed, 0);
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), needed, &needed)) buffer.clear();
    return buffer;
}
