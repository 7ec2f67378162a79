// The names offline profiles are mounted at, and the users they map back to.
#include <doctest/doctest.h>

#include "cleaner/profiles/ProfileHives.h"

#include <string>

namespace {

std::string narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

}  // namespace

TEST_CASE("an offline profile's mount name is the run's own, never a SID, and maps back to its user")
{
    const std::wstring sid = L"S-1-5-21-1-2-3-1003";
    const std::wstring mount = profileMountName(sid, 4242);
    CHECK(narrow(mount) == "DrevanixCleaner.S-1-5-21-1-2-3-1003.4242");
    CHECK(mount[0] != L'S');
    CHECK(profileMountName(sid, 4243) != mount);

    struct Case {
        const wchar_t* hive;
        bool isUser;
        const char* sid;       // what userOfHive gives, when it is a user's
        const char* reported;  // userHiveName
    } cases[] = {
        // The hives Windows loads: a SID names itself.
        {L"S-1-5-21-1-2-3-1003", true, "S-1-5-21-1-2-3-1003", "S-1-5-21-1-2-3-1003"},
        {L"S-1-5-21-1-2-3-1003_Classes", true, "S-1-5-21-1-2-3-1003_Classes", "S-1-5-21-1-2-3-1003_Classes"},
        {L".DEFAULT", false, "", ".DEFAULT"},
        // This program's mounts, of this run or an earlier one.
        {L"DrevanixCleaner.S-1-5-21-1-2-3-1003.4242", true, "S-1-5-21-1-2-3-1003", "S-1-5-21-1-2-3-1003"},
        {L"drevanixcleaner.S-1-5-21-1-2-3-1003.7", true, "S-1-5-21-1-2-3-1003", "S-1-5-21-1-2-3-1003"},
        {L"DrevanixCleaner.S-1-5-21-1-2-3-1003.4242_Classes", false, "",
         "S-1-5-21-1-2-3-1003_Classes"},
        // Names that only look like one.
        {L"DrevanixCleaner.S-1-5-21-1-2-3-1003", false, "", "DrevanixCleaner.S-1-5-21-1-2-3-1003"},
        {L"DrevanixCleaner.S-1-5-21-1-2-3-1003.", false, "", "DrevanixCleaner.S-1-5-21-1-2-3-1003."},
        {L"DrevanixCleaner.S-1-5-21-1-2-3-1003.42x", false, "", "DrevanixCleaner.S-1-5-21-1-2-3-1003.42x"},
        {L"DrevanixCleaner.\\Machine.42", false, "", "DrevanixCleaner.\\Machine.42"},
        {L"DrevanixCleaner..42", false, "", "DrevanixCleaner..42"},
        {L"Other.S-1-5-21-1-2-3-1003.42", false, "", "Other.S-1-5-21-1-2-3-1003.42"},
        {L"", false, "", ""},
    };
    for (const Case& c : cases) {
        CAPTURE(narrow(c.hive));
        std::wstring found = L"unchanged";
        CHECK(userOfHive(c.hive, found) == c.isUser);
        CHECK(narrow(found) == (c.isUser ? std::string(c.sid) : std::string("unchanged")));
        CHECK(narrow(userHiveName(c.hive)) == c.reported);
    }
}
