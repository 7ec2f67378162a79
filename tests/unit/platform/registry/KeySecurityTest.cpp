// Judging and deriving key security descriptors, from SDDL.
#include "platform/registry/KeySecurity.h"

#include <doctest/doctest.h>

#include <sddl.h>

namespace {

SecurityBytes fromSddl(const wchar_t* sddl)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ULONG size = 0;
    REQUIRE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, &size));
    const uint8_t* bytes = static_cast<const uint8_t*>(descriptor);
    SecurityBytes result(bytes, bytes + size);
    LocalFree(descriptor);
    return result;
}

}  // namespace

TEST_CASE("shutsOutAdministration tells the threat's lock from Windows' own protection")
{
    struct Case {
        const wchar_t* sddl;
        bool lock;
    } cases[] = {
        {L"O:BAD:P(A;;KR;;;SY)", true},                    // SYSTEM may read, administrators nothing
        {L"O:BAD:P", true},                                // an empty list
        {L"O:BAD:P(D;;KA;;;WD)(A;;KA;;;BA)", true},        // Everyone denied first
        {L"O:BAD:P(A;;KA;;;S-1-5-21-1-2-3-1001)", true},   // only some user
        {L"O:BAD:P(A;CIIO;KA;;;BA)(A;;KR;;;SY)", true},    // inherit-only entries give nothing here
        {L"O:BAD:P(A;CI;KA;;;BA)(A;CI;KA;;;SY)(A;CI;KR;;;BU)", false},  // a policy key
        {L"O:BAD:P(A;CI;KA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)(A;CI;KR;;;BA)"
         L"(A;CI;KR;;;SY)(A;CI;KR;;;BU)",
         false},                                           // a component key: administrators may read
        {L"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464D:P(A;;KR;;;SY)",
         false},                                           // the installer's own key
        {L"O:BAD:P(A;;KR;;;SY)(A;;KR;;;IU)", false},       // read by every interactive user, administrators too
        {L"O:BAD:P(A;;KR;;;SY)(A;;KR;;;BU)", false},       // Users may read: so may administrators
        {L"O:BAD:(A;;GA;;;WD)", false},                    // generic rights count
        {L"O:BAD:P(A;;KA;;;SY)", false},                   // SYSTEM may change it
        {L"O:BA", false},                                  // no list: everyone may do all
    };
    for (const Case& c : cases) {
        CAPTURE(std::wstring(c.sddl));
        CHECK(shutsOutAdministration(fromSddl(c.sddl)) == c.lock);
    }
    CHECK_FALSE(shutsOutAdministration(SecurityBytes()));
    CHECK_FALSE(shutsOutAdministration(SecurityBytes(40, 0xAB)));
}

TEST_CASE("inheritedDescriptor gives the key to Administrators with what the parent passes down")
{
    struct Case {
        const wchar_t* parent;
        const wchar_t* expected;
    } cases[] = {
        {L"O:BAD:(A;CI;KA;;;BA)(A;CI;KA;;;SY)(A;;KA;;;WD)", L"O:BAD:AI(A;CIID;KA;;;BA)(A;CIID;KA;;;SY)"},
        {L"O:BAD:(A;CINP;KA;;;BA)(A;OI;KR;;;BU)", L"O:BAD:AI(A;ID;KA;;;BA)(A;OIIOID;KR;;;BU)"},
        // A creator-owner entry goes to Administrators, never to the lock's owner.
        {L"O:BAD:(A;CI;GA;;;CO)", L"O:BAD:AI(A;ID;KA;;;BA)(A;CIIOID;GA;;;CO)"},
        {L"O:BAD:(D;CI;KA;;;BG)(A;CI;KR;;;BU)", L"O:BAD:AI(D;CIID;KA;;;BG)(A;CIID;KR;;;BU)"},
        {L"O:BAD:", L"O:BAD:AI"},
    };
    for (const Case& c : cases) {
        CAPTURE(std::wstring(c.parent));
        SecurityBytes out;
        REQUIRE(inheritedDescriptor(fromSddl(c.parent), fromSddl(L"O:WDD:P(A;;KR;;;SY)"), out));
        CHECK(securityText(out) == c.expected);
    }
    SecurityBytes untouched = {1, 2, 3};
    CHECK_FALSE(inheritedDescriptor(SecurityBytes(8, 0), fromSddl(L"O:SYD:"), untouched));
    CHECK(untouched == SecurityBytes({1, 2, 3}));
}
