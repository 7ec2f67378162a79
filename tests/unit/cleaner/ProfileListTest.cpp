// The profile list of the loaded user hives, and templates expanded for
// every profile, against hives and profile keys planted in the prefix.
#include <doctest/doctest.h>

#include "cleaner/composition/DrevanixCleaner.h"
#include "cleaner/profiles/ProfileList.h"
#include "TestSinks.h"
#include "cleaner/traversal/RegistryTraversal.h"
#include "cleaner/profiles/ProfileHives.h"
#include "cleaner/profiles/UserProfiles.h"
#include "support/LogCapture.h"
#include "support/RegistryScratch.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

const std::wstring kProfileList = L"Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\";
const std::wstring kProfileListPath = L"\\Registry\\Machine\\" + kProfileList;

std::string narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// The profile directory of the prefix's own user, as stored.
std::wstring storedProfile(const std::wstring& sid)
{
    uint32_t type = 0;
    raw::Bytes data;
    if (raw::readValue(kProfileListPath + sid, L"ProfileImagePath", scratch::view64, type, data) < 0) return L"";
    std::wstring text;
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        wchar_t c = static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
        if (!c) break;
        text.push_back(c);
    }
    return text;
}

}  // namespace

TEST_CASE("profiles of the loaded user hives, with a warning for each one that cannot be read")
{
    // One SID per outcome: a readable path, no ProfileList key, a key without ProfileImagePath, an
    // empty path, and a path with no terminator.
    const std::wstring good = L"S-1-5-21-77-77-77-1001", noKey = L"S-1-5-21-77-77-77-1002",
                       noValue = L"S-1-5-21-77-77-77-1003", empty = L"S-1-5-21-77-77-77-1004",
                       unterminated = L"S-1-5-21-77-77-77-1005";
    // The "_Classes" hive and the non-SID hive are planted too, and neither may add a profile or a
    // warning.
    scratch::UserHive hives[] = {scratch::UserHive(good), scratch::UserHive(noKey), scratch::UserHive(noValue),
                                 scratch::UserHive(empty), scratch::UserHive(unterminated),
                                 scratch::UserHive(good + L"_Classes"), scratch::UserHive(L"XYZ-not-a-user")};
    scratch::Key goodKey(scratch::view64, scratch::machineRoot, kProfileList + good);
    goodKey.set(L"", L"ProfileImagePath", 2, raw::sz(L"%SystemDrive%\\users\\good"));
    scratch::Key noValueKey(scratch::view64, scratch::machineRoot, kProfileList + noValue);
    noValueKey.set(L"", L"Flags", 4, scratch::bytes({0, 0, 0, 0}));
    scratch::Key emptyKey(scratch::view64, scratch::machineRoot, kProfileList + empty);
    emptyKey.set(L"", L"ProfileImagePath", 1, raw::sz(L""));
    scratch::Key unterminatedKey(scratch::view64, scratch::machineRoot, kProfileList + unterminated);
    unterminatedKey.set(L"", L"ProfileImagePath", 1, scratch::bytes({'D', 0, ':', 0, '\\', 0, 'u', 0, 'x'}));

    std::vector<std::wstring> expected;
    std::vector<std::string> warnings;
    // The expectation follows the actual list of loaded hives, in its order, so standing hives of
    // the prefix are covered and loadProfiles must keep that order.
    for (const std::wstring& hive : loadedUserHives(testSinks.records)) {
        // Names not starting with 'S', such as ".Default" and "XYZ-not-a-user", contribute neither
        // a profile nor a warning.
        if (hive.empty() || hive[0] != L'S') continue;
        if (hive == good) {
            expected.push_back(L"%SystemDrive%\\users\\good");
        } else if (hive == unterminated) {
            expected.push_back(L"D:\\u");
        } else if (hive == noKey) {
            warnings.push_back("WARNING: Could not open " + narrow(kProfileListPath + hive));
        } else if (hive == noValue || hive == empty) {
            warnings.push_back("WARNING: Could not read ProfileImagePath for " + narrow(kProfileListPath + hive));
        } else {
            // Any other loaded user, such as the prefix's own, expects whatever directory is
            // stored for it.
            expected.push_back(storedProfile(hive));
        }
    }
    // At least good, unterminated and one standing user.
    REQUIRE(expected.size() >= 3);

    LogCapture log(testSinks.log);
    // The stale entry must be gone afterwards, and loadProfiles still answers true although three
    // hives only warn.
    std::vector<std::wstring> profiles = {L"left over"};
    CHECK(loadProfiles(testSinks.records, profiles));
    CHECK(profiles == expected);
    std::vector<std::string> records;
    for (const std::wstring& r : log.records()) records.push_back(narrow(r));
    // Exactly one WARNING per unreadable hive, in hive order, and no other record.
    CHECK(records == warnings);
}

TEST_CASE("an offline profile mounted under the run's own name is found through its user's SID")
{
    const std::wstring sid = L"S-1-5-21-77-77-80-1001";
    // The hive is named with this process's id, the run's own mount name, which loadProfiles must
    // map back to the SID to find its ProfileList key.
    scratch::UserHive mounted(profileMountName(sid, GetCurrentProcessId()));
    scratch::UserHive classes(profileMountName(sid, GetCurrentProcessId()) + L"_Classes");
    scratch::Key key(scratch::view64, scratch::machineRoot, kProfileList + sid);
    key.set(L"", L"ProfileImagePath", 1, raw::sz(L"C:\\users\\mounted"));

    LogCapture log(testSinks.log);
    std::vector<std::wstring> profiles;
    REQUIRE(loadProfiles(testSinks.records, profiles));
    // Counted, not just found: the mount's "_Classes" hive must not add the same profile a second
    // time, and no warning may be logged.
    CHECK(std::count(profiles.begin(), profiles.end(), L"C:\\users\\mounted") == 1);
    CHECK(log.records().empty());
}

TEST_CASE("templates expanded for every profile into one ordered set")
{
    const std::wstring second = L"S-1-5-21-77-77-78-1001";
    scratch::UserHive hive(second);
    scratch::Key key(scratch::view64, scratch::machineRoot, kProfileList + second);
    key.set(L"", L"ProfileImagePath", 2, raw::sz(L"%SystemDrive%\\users\\second"));

    LogCapture log(testSinks.log);
    DrevanixCleaner cleaner(testSinks.run, testSinks.system);
    std::set<std::wstring> paths;
    // Each %-template expands once per known profile; "C:\fixed" has none and lands in the set
    // once.
    REQUIRE(cleaner.context.profiles.expand({L"%appdata%", L"%userprofile%\\Start Menu\\Programs\\Startup",
                                       L"C:\\fixed"},
                                      paths));
    REQUIRE(cleaner.context.profiles.known().size() >= 2);
    // The layout decides which roaming directory %appdata% expands to, as the expected set below
    // mirrors.
    const bool legacy = cleaner.machine.legacyProfileLayout();
    std::set<std::wstring> expected = {L"C:\\fixed"};
    for (const std::wstring& profile : cleaner.context.profiles.known()) {
        std::wstring directory;
        REQUIRE(expandTemplate(profile, L"", legacy, directory));
        expected.insert(directory + (legacy ? L"\\Application Data" : L"\\AppData\\Roaming"));
        expected.insert(directory + L"\\Start Menu\\Programs\\Startup");
    }
    CHECK(paths == expected);
    CHECK(paths.count(L"C:\\users\\second\\Start Menu\\Programs\\Startup") == 1);

    // The list is read once per cleaner: a hive loaded later is not seen.
    const std::wstring third = L"S-1-5-21-77-77-79-1001";
    // Planted after the first expansion, so the cleaner's cached list must not pick it up.
    scratch::UserHive late(third);
    scratch::Key lateKey(scratch::view64, scratch::machineRoot, kProfileList + third);
    lateKey.set(L"", L"ProfileImagePath", 1, raw::sz(L"C:\\users\\late"));
    const size_t known = cleaner.context.profiles.known().size();
    std::set<std::wstring> again;
    REQUIRE(cleaner.context.profiles.expand({L"%userprofile%"}, again));
    CHECK(cleaner.context.profiles.known().size() == known);
    CHECK(again.count(L"C:\\users\\late") == 0);
    CHECK(log.records().empty());
}
