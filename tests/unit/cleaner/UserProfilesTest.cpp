// Tokens and templates expanded for one profile, in both folder layouts.
#include <doctest/doctest.h>

#include "platform/system/SystemFacts.h"
#include "cleaner/profiles/UserProfiles.h"

#include <windows.h>

#include <string>

namespace {

// Each UTF-16 unit is cut to its low byte, so only ASCII text compares faithfully; every case here
// uses ASCII paths, which lets CHECK compare against plain string literals.
std::string narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// Sets a process environment variable for the lifetime of the object.
struct EnvVar {
    std::wstring name;
    // Passing nullptr in the destructor deletes the variable from the process environment, so no
    // variable leaks into later cases.
    EnvVar(const wchar_t* n, const wchar_t* value) : name(n) { SetEnvironmentVariableW(n, value); }
    ~EnvVar() { SetEnvironmentVariableW(name.c_str(), nullptr); }
};

// REQUIRE stops the case when expansion fails, so a failed expansion is reported as a failure
// rather than as a wrong string.
std::string expanded(const wchar_t* pathTemplate, const wchar_t* profile, bool legacy)
{
    std::wstring result;
    REQUIRE(expandTemplate(pathTemplate, profile, legacy, result));
    return narrow(result);
}

}  // namespace

TEST_CASE("the token table of both layouts")
{
    const std::wstring profile = L"C:\\Users\\user1";
    struct Case {
        const wchar_t* token;
        const char* legacy;
        const char* later;
    } cases[] = {
        {L"%USERPROFILE%", "C:\\Users\\user1", "C:\\Users\\user1"},
        {L"%userprofile%", "C:\\Users\\user1", "C:\\Users\\user1"},
        {L"%APPDATA%", "C:\\Users\\user1\\Application Data", "C:\\Users\\user1\\AppData\\Roaming"},
        {L"%AppData%", "C:\\Users\\user1\\Application Data", "C:\\Users\\user1\\AppData\\Roaming"},
        {L"%localappdata%", "C:\\Users\\user1\\Local Settings\\Application Data",
         "C:\\Users\\user1\\AppData\\Local"},
        {L"%temp%", "C:\\Users\\user1\\Local Settings\\Temp", "C:\\Users\\user1\\AppData\\Local\\Temp"},
    };
    // Each token is resolved with the legacy flag on and then off. The table spells names in mixed
    // case (%AppData%, %appdata%, %APPDATA%), so the lookup must ignore case.
    for (const Case& c : cases) {
        CAPTURE(narrow(c.token));
        std::wstring replacement;
        REQUIRE(resolveToken(c.token, profile, true, replacement));
        CHECK(narrow(replacement) == c.legacy);
        REQUIRE(resolveToken(c.token, profile, false, replacement));
        CHECK(narrow(replacement) == c.later);
    }
}

TEST_CASE("other tokens come from the process environment")
{
    EnvVar var(L"DRVX_PLACE", L"D:\\place");
    std::wstring replacement;
    // A lower-case token still finds DRVX_PLACE. The profile argument plays no part for a token
    // that is not in the layout table.
    REQUIRE(resolveToken(L"%drvx_place%", L"C:\\p", false, replacement));
    CHECK(narrow(replacement) == "D:\\place");
    // An undefined variable stays, upper-cased by the lookup.
    REQUIRE(resolveToken(L"%drvx_undefined%", L"C:\\p", false, replacement));
    CHECK(narrow(replacement) == "%DRVX_UNDEFINED%");
}

TEST_CASE("templates expanded for one profile")
{
    EnvVar drive(L"DRVX_DRIVE", L"E:");
    EnvVar nested(L"DRVX_NESTED", L"%DRVX_DRIVE%\\nested");
    struct Case {
        const wchar_t* pathTemplate;
        const wchar_t* profile;
        bool legacy;
        const char* result;
    } cases[] = {
        {L"%appdata%", L"C:\\Users\\user1", false, "C:\\Users\\user1\\AppData\\Roaming"},
        {L"%localappdata%", L"C:\\Users\\user1", false, "C:\\Users\\user1\\AppData\\Local"},
        {L"%appdata%", L"C:\\Documents and Settings\\u", true, "C:\\Documents and Settings\\u\\Application Data"},
        {L"%localappdata%", L"C:\\Documents and Settings\\u", true,
         "C:\\Documents and Settings\\u\\Local Settings\\Application Data"},
        {L"%appdata%\\Microsoft\\Windows\\Start Menu\\Programs\\Startup", L"C:\\Users\\user1", false,
         "C:\\Users\\user1\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup"},
        {L"%userprofile%\\Start Menu\\Programs\\Startup", L"C:\\Users\\user1", false,
         "C:\\Users\\user1\\Start Menu\\Programs\\Startup"},
        // A variable inside the profile directory is expanded in turn.
        {L"%appdata%", L"%DRVX_DRIVE%\\Users\\u", false, "E:\\Users\\u\\AppData\\Roaming"},
        {L"%userprofile%\\x", L"%drvx_nested%\\u", false, "E:\\nested\\u\\x"},
        // No token, or no closing '%'.
        {L"C:\\fixed\\path", L"C:\\p", false, "C:\\fixed\\path"},
        {L"C:\\50%\\x", L"C:\\p", false, "C:\\50%\\x"},
        {L"C:\\x%", L"C:\\p", false, "C:\\x%"},
        {L"", L"C:\\p", false, ""},
        // An undefined variable stays in place; its closing '%' may open the next token.
        {L"%drvx_undefined%\\%appdata%", L"C:\\p", false, "%drvx_undefined%\\C:\\p\\AppData\\Roaming"},
        {L"%drvx_undefined%", L"C:\\p", false, "%drvx_undefined%"},
        {L"%drvx_undefined%appdata%", L"C:\\p", false, "%drvx_undefinedC:\\p\\AppData\\Roaming"},
        {L"%%appdata%", L"C:\\p", false, "%C:\\p\\AppData\\Roaming"},
    };
    for (const Case& c : cases) {
        CAPTURE(narrow(c.pathTemplate));
        CAPTURE(narrow(c.profile));
        CHECK(expanded(c.pathTemplate, c.profile, c.legacy) == c.result);
    }
}

TEST_CASE("an expansion that keeps bringing its own variables back is given up")
{
    // Each of these three keeps bringing a variable back. DRVX_SELF grows by one "x" per round,
    // PING and PONG swap, and a profile containing %USERPROFILE% reinserts the token.
    // expandTemplate must return false for each.
    EnvVar self(L"DRVX_SELF", L"x%DRVX_SELF%");
    EnvVar ping(L"DRVX_PING", L"%DRVX_PONG%");
    EnvVar pong(L"DRVX_PONG", L"%DRVX_PING%");
    std::wstring result;
    CHECK_FALSE(expandTemplate(L"%drvx_self%\\a", L"C:\\p", false, result));
    CHECK_FALSE(expandTemplate(L"%drvx_ping%", L"C:\\p", false, result));
    CHECK_FALSE(expandTemplate(L"%userprofile%", L"C:\\%USERPROFILE%", false, result));
}

TEST_CASE("expandEnvironment")
{
    // The value is far longer than MAX_PATH. The whole value must arrive: 5000 characters plus '<'
    // and '>' gives 5002.
    std::wstring longValue(5000, L'v');
    EnvVar big(L"DRVX_BIG", longValue.c_str());
    std::wstring text = L"<%DRVX_BIG%>";
    REQUIRE(expandEnvironment(text));
    CHECK(text.size() == 5002);
    CHECK(text.front() == L'<');
    CHECK(text.back() == L'>');
    text = L"no variables";
    REQUIRE(expandEnvironment(text));
    CHECK(narrow(text) == "no variables");
    text = L"";
    REQUIRE(expandEnvironment(text));
    CHECK(text.empty());
}

TEST_CASE("the legacy layout belongs to the 5.x systems")
{
    struct Case {
        uint32_t versionClass;
        bool legacy;
    } cases[] = {{0, false}, {1, true}, {2, true}, {4, true}, {8, true}, {16, false}, {0x100, false}};
    for (const Case& c : cases) {
        // A fresh default SystemFacts for each case, so only versionClass differs between runs.
        SystemFacts facts;
        facts.versionClass = c.versionClass;
        CHECK(TargetMachine(facts).legacyProfileLayout() == c.legacy);
    }
}
