// The descriptor that lets only Administrators and SYSTEM in, as SDDL.
#include "platform/security/AdminOnlySecurity.h"

#include <doctest/doctest.h>

#include <windows.h>

#include <sddl.h>

#include <string>

namespace {

// Converts only the owner and the access list to SDDL, returning an empty string if conversion
// fails so the comparison fails instead of reading a null pointer; the text is freed with
// LocalFree, as the API requires.
std::string sddlOf(PSECURITY_DESCRIPTOR descriptor)
{
    LPWSTR text = nullptr;
    const SECURITY_INFORMATION parts = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, parts, &text, nullptr))
        return std::string();
    const std::wstring wide = text;
    LocalFree(text);
    return std::string(wide.begin(), wide.end());  // SDDL is ASCII
}

}  // namespace

TEST_CASE("AdminOnlySecurity: owner Administrators, a protected list of Administrators and SYSTEM")
{
    struct Case {
        DWORD rights;
        const char* sddl;
    };
    // Each row pairs a rights mask with the SDDL expected: the same two allow entries, with the
    // mask written as its SDDL abbreviation, in a protected list under the Administrators owner.
    const Case cases[] = {
        {FILE_ALL_ACCESS, "O:BAD:P(A;;FA;;;BA)(A;;FA;;;SY)"},
        {KEY_ALL_ACCESS, "O:BAD:P(A;;KA;;;BA)(A;;KA;;;SY)"},
        {FILE_GENERIC_READ, "O:BAD:P(A;;FR;;;BA)(A;;FR;;;SY)"},
    };
    for (const Case& c : cases) {
        AdminOnlySecurity security(c.rights);
        REQUIRE(security.valid());
        SECURITY_ATTRIBUTES* attributes = security.attributes();
        REQUIRE(attributes != nullptr);
        CHECK(attributes->nLength == sizeof(SECURITY_ATTRIBUTES));
        CHECK_FALSE(attributes->bInheritHandle);
        CHECK(IsValidSecurityDescriptor(attributes->lpSecurityDescriptor));
        CHECK(sddlOf(attributes->lpSecurityDescriptor) == c.sddl);
    }
}
