// The store of the machine's undo journal key, in a scratch key standing for
// an installation's SOFTWARE hive: made once with its own security, read back
// unchanged, and never used (or mended) when anyone else could read or
// change it, or when it is a link.
#include "platform/security/MachineSecret.h"
#include "support/RegistryScratch.h"

#include <doctest/doctest.h>

#include <windows.h>

#include <sddl.h>

#include <string>
#include <vector>

namespace {

using Kind = MachineSecretResult::Kind;

// Builds a self-relative descriptor from SDDL and copies its bytes into SecurityBytes, then frees
// the system buffer; a failed conversion ends the test case through REQUIRE.
SecurityBytes descriptorOf(const wchar_t* sddl)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ULONG size = 0;
    REQUIRE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, &size));
    const uint8_t* bytes = static_cast<const uint8_t*>(descriptor);
    SecurityBytes out(bytes, bytes + size);
    LocalFree(descriptor);
    return out;
}

// Drops the high byte of each character, which is enough for the ASCII SDDL and reason texts
// compared here.
std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

}  // namespace

TEST_CASE("MachineSecret: the first call that may make it makes it, later ones read the same bytes")
{
    scratch::Key software;
    // Five 7s go in first, so the check below shows that a missing store clears the output instead
    // of leaving old bytes.
    std::vector<uint8_t> secret(5, 7);
    MachineSecretResult result = readMachineSecret(software.path, secret);
    CHECK(result.kind == Kind::Missing);
    CHECK(secret.empty());
    // Reading alone must not create the store key.
    CHECK_FALSE(software.has(kMachineSecretKeyName));

    result = readOrMakeMachineSecret(software.path, secret);
    REQUIRE(result.ready());
    CHECK(result.made);
    REQUIRE(secret.size() == kMachineSecretSize);
    // A newly made secret must not be all zeros, which would suggest its bytes were never filled.
    CHECK(secret != std::vector<uint8_t>(kMachineSecretSize, 0));
    // The store key gets the same owner and protected list that AdminOnlySecurity produces for key
    // rights.
    CHECK(narrow(raw::sddlOf(machineSecretStorePath(software.path), software.view)) ==
          "O:BAD:P(A;;KA;;;BA)(A;;KA;;;SY)");
    uint32_t type = 0;
    raw::Bytes stored;
    // The stored value must be binary and hold exactly the returned bytes.
    REQUIRE(software.read(kMachineSecretKeyName, kMachineSecretValueName, type, stored) >= 0);
    CHECK(type == REG_BINARY);
    CHECK(stored == secret);

    std::vector<uint8_t> again;
    // A second call into a fresh vector must read the stored secret, not make a new one.
    result = readOrMakeMachineSecret(software.path, again);
    REQUIRE(result.ready());
    CHECK_FALSE(result.made);
    CHECK(again == secret);
    result = readMachineSecret(software.path, again);
    REQUIRE(result.ready());
    CHECK(again == secret);

    // Another installation's hive has a secret of its own.
    scratch::Key other;
    std::vector<uint8_t> otherSecret;
    // A separate scratch key holds a separate store, so its secret differs.
    REQUIRE(readOrMakeMachineSecret(other.path, otherSecret).ready());
    CHECK(otherSecret != secret);
}

TEST_CASE("MachineSecret: a trusted store without its value gets one; a value of the wrong form is refused")
{
    scratch::Key software;
    // The store key is made with the expected security but no value: a plain read reports Missing,
    // and the making call fills it.
    software.make(kMachineSecretKeyName);
    REQUIRE(raw::setSddl(software / kMachineSecretKeyName, L"O:BAD:P(A;;KA;;;BA)(A;;KA;;;SY)", software.view) >= 0);
    std::vector<uint8_t> secret;
    CHECK(readMachineSecret(software.path, secret).kind == Kind::Missing);
    MachineSecretResult result = readOrMakeMachineSecret(software.path, secret);
    REQUIRE(result.ready());
    CHECK(result.made);

    struct Case {
        const char* name;
        uint32_t type;
        raw::Bytes data;
    };
    // Each row holds a value of the wrong form: one byte short, one byte long, or 32 bytes stored
    // as a string type.
    const Case cases[] = {
        {"31 bytes", REG_BINARY, raw::Bytes(31, 1)},
        {"33 bytes", REG_BINARY, raw::Bytes(33, 1)},
        {"a string", REG_SZ, raw::Bytes(32, 'a')},
    };
    for (const Case& c : cases) {
        CAPTURE(c.name);
        software.set(kMachineSecretKeyName, kMachineSecretValueName, c.type, c.data);
        // Both entry points must refuse; the making call must not overwrite the bad value, as the
        // stored bytes show.
        for (bool make : {false, true}) {
            result = make ? readOrMakeMachineSecret(software.path, secret) : readMachineSecret(software.path, secret);
            CHECK(result.kind == Kind::Untrusted);
            CHECK(narrow(result.reason).find("no valid key") != std::string::npos);
            CHECK(secret.empty());
            uint32_t type = 0;
            raw::Bytes stored;
            REQUIRE(software.read(kMachineSecretKeyName, kMachineSecretValueName, type, stored) >= 0);
            CHECK(stored == c.data);  // left as it is
        }
    }
}

TEST_CASE("MachineSecret: a store others may read or change, or one that is a link, is never used")
{
    scratch::Key software;
    const std::wstring store = machineSecretStorePath(software.path);
    // A value of the right size is planted first, so the refusal has to come from the store's
    // security or its being a link, not from a missing or malformed value.
    const raw::Bytes planted(kMachineSecretSize, 0x42);

    // doctest runs the whole test case once per subcase, so each setup is built on a new scratch
    // key and then meets the shared loop below.
    SUBCASE("an access list that lets ordinary users read it")
    {
        software.set(kMachineSecretKeyName, kMachineSecretValueName, REG_BINARY, planted);
        REQUIRE(raw::setSddl(store, L"O:BAD:P(A;;KA;;;BA)(A;;KA;;;SY)(A;;KR;;;BU)", software.view) >= 0);
    }
    SUBCASE("another owner")
    {
        software.set(kMachineSecretKeyName, kMachineSecretValueName, REG_BINARY, planted);
        REQUIRE(raw::setSddl(store, L"O:BUD:P(A;;KA;;;BA)(A;;KA;;;SY)", software.view) >= 0);
    }
    SUBCASE("a link to a key that holds a value of the right form")
    {
        software.set(L"target", kMachineSecretValueName, REG_BINARY, planted);
        raw::Key parent, link;
        REQUIRE(raw::open(parent, nullptr, software.path, raw::allAccess | software.view) >= 0);
        // The store key is created as a registry symbolic link, which needs the create-link right
        // and option when it is created.
        REQUIRE(raw::open(link, parent.handle, kMachineSecretKeyName,
                          raw::allAccess | raw::keyCreateLink | software.view, true, 0, raw::createLinkOption) >= 0);
        const std::wstring target = software / L"target";
        const std::wstring valueName = L"SymbolicLinkValue";
        UNICODE_STRING name = raw::counted(valueName);
        // A registry link keeps its target path in SymbolicLinkValue as REG_LINK, with the length
        // in bytes and no terminating null.
        REQUIRE(ZwSetValueKey(link.handle, &name, 0, REG_LINK, const_cast<wchar_t*>(target.data()),
                              static_cast<ULONG>(target.size() * 2)) >= 0);
    }
    for (bool make : {false, true}) {
        CAPTURE(make);
        std::vector<uint8_t> secret;
        const MachineSecretResult result =
            make ? readOrMakeMachineSecret(software.path, secret) : readMachineSecret(software.path, secret);
        CHECK(result.kind == Kind::Untrusted);
        CHECK_FALSE(result.reason.empty());
        CHECK(secret.empty());
    }
}

TEST_CASE("storeKeptToAdministration: only Administrators and SYSTEM may own it or be granted anything")
{
    struct Case {
        const wchar_t* sddl;
        bool kept;
        const char* reason;
    };
    // Each row gives a descriptor, whether it passes and a fragment the reason must contain;
    // passing rows use the empty fragment, which any reason contains.
    const Case cases[] = {
        {L"O:BAD:P(A;;KA;;;BA)(A;;KA;;;SY)", true, ""},
        {L"O:SYD:P(A;;KA;;;SY)", true, ""},
        // Wine's default list: the users' entry only reaches subkeys.
        {L"O:BAD:(A;CIIO;GR;;;BU)(A;;KA;;;BA)", true, ""},
        // A denial grants nothing.
        {L"O:BAD:P(D;;KA;;;WD)(A;;KA;;;BA)", true, ""},
        {L"O:BAD:P(A;;KA;;;BA)(A;;KR;;;BU)", false, "lets others"},
        {L"O:BAD:P(A;;KA;;;BA)(A;;0x1;;;WD)", false, "lets others"},
        {L"O:BAD:P(A;CI;KW;;;AU)(A;;KA;;;BA)", false, "lets others"},
        {L"O:BUD:P(A;;KA;;;BA)", false, "owner"},
        {L"O:WDD:P(A;;KA;;;BA)", false, "owner"},
        {L"O:BA", false, "no access list"},
    };
    for (const Case& c : cases) {
        CAPTURE(narrow(c.sddl));
        std::wstring reason;
        CHECK(storeKeptToAdministration(descriptorOf(c.sddl), reason) == c.kept);
        CHECK(narrow(reason).find(c.reason) != std::string::npos);
    }
    std::wstring reason;
    // An empty buffer and twenty 0xFF bytes are not valid descriptors and must be refused.
    CHECK_FALSE(storeKeptToAdministration(SecurityBytes(), reason));
    CHECK_FALSE(storeKeptToAdministration(SecurityBytes(20, 0xFF), reason));
}
