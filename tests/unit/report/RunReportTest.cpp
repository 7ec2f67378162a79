// The collector: what the scans note, the views of access masks, the counts,
// and how the value editor completes what the scans found in one value.
#include "report/RunReport.h"

#include <doctest/doctest.h>

using namespace report;

TEST_CASE("notes keep their facts; views come from the access mask")
{
    RunReport r;
    // The name holds an embedded NUL, and because the string is built with length 7 the finding
    // keeps all of it.
    std::vector<Finding> held{RunReport::valueFinding(Scan::Autorun, Action::Found, L"\\Registry\\Machine\\Software\\Run",
                                                      0x3021F, std::wstring(L"Help\0er", 7), L"mshta x")};
    // Completing the held finding before it is noted is what gives f[0] its value type of 1 below.
    RunReport::completeValueFinding(held[0], L"\\Registry\\Machine\\Software\\Run", 0x3021F,
                                    std::wstring(L"Help\0er", 7), 1, false);
    r.noteFinding(held[0]);
    r.noteFinding(RunReport::keyFinding(Scan::UserClsid, Action::Removed, L"\\Registry\\User\\S-1-5-21-0-0-0-1000\\Software", 0x3011F));
    r.noteFile(Scan::StartupFolders, Action::Removed, L"C:\\users\\x\\a.lnk", false);
    r.noteProcess(L"dllhost.exe", 40, 8, true);
    r.noteUnreadableKey(L"\\Registry\\Machine\\Locked", 0xC0000022);
    r.noteProfile(L"S-1-5-21-1-2-3-1001", L"C:\\users\\x", ProfileState::Skipped, L"no NTUSER.DAT");

    const auto& f = r.findings();
    // Only the value, the key and the file become findings; the process, the unreadable key and
    // the profile go to their own lists.
    REQUIRE(f.size() == 3);
    // Mask 0x3021F reports view 32 and 0x3011F reports view 64.
    CHECK(f[0].view == 32);
    CHECK(f[0].hasValueName);
    CHECK(f[0].valueName.text == std::wstring(L"Help\0er", 7));
    CHECK(f[0].hasValueType);
    CHECK(f[0].valueType == 1);
    CHECK(f[0].data.text == L"mshta x");
    CHECK(f[1].view == 64);
    CHECK_FALSE(f[1].hasValueName);
    CHECK_FALSE(f[1].hasData);
    // A file finding has no key and view 0, carries its path in data, and keeps the success flag
    // passed to noteFile.
    CHECK(f[2].key.empty());
    CHECK(f[2].view == 0);
    CHECK(f[2].data.text == L"C:\\users\\x\\a.lnk");
    CHECK_FALSE(f[2].succeeded);
    CHECK_FALSE(f[2].hasValueType);
    REQUIRE(r.processes().size() == 1);
    CHECK(r.processes()[0].parentPid == 8);
    REQUIRE(r.unreadableKeys().size() == 1);
    CHECK(r.unreadableKeys()[0].status == 0xC0000022u);
    REQUIRE(r.profiles.size() == 1);
    CHECK(r.profiles[0].state == ProfileState::Skipped);
    CHECK(r.profiles[0].reason == L"no NTUSER.DAT");
}

TEST_CASE("a removed text too long for the report points at its archive entry")
{
    RunReport r;
    const std::wstring huge(kTextLimit + 10, L'q');
    // The data is kTextLimit + 10 units long, so it is cut and points at the archive entry given
    // last, while the one-letter name stays whole.
    r.noteFinding(RunReport::valueFinding(Scan::Autorun, Action::Removed, L"\\Registry\\Machine\\X", 0x100, L"v", huge, L"autorun_js_AB.log"));
    const Finding& f = r.findings().at(0);
    CHECK(f.data.truncated);
    CHECK(f.data.length == huge.size());
    CHECK(f.data.archiveEntry == L"autorun_js_AB.log");
    CHECK(f.archiveEntry == L"autorun_js_AB.log");
    CHECK_FALSE(f.valueName.truncated);
}

TEST_CASE("counts: detection findings, changes that took effect, changes that failed")
{
    RunReport r;
    // Three Found key findings, then one each of Kept, Removed, Restored and Rewritten, and a file
    // removal that failed.
    for (int i = 0; i < 3; ++i) r.noteFinding(RunReport::keyFinding(Scan::Xsw, Action::Found, L"k", 0));
    r.noteFinding(RunReport::keyFinding(Scan::Xsw, Action::Kept, L"k", 0));
    r.noteFinding(RunReport::keyFinding(Scan::Xsw, Action::Removed, L"k", 0));
    r.noteFinding(RunReport::valueFinding(Scan::LocalServer32, Action::Restored, L"k", 0, L"", L"x"));
    r.noteFinding(RunReport::valueFinding(Scan::Autorun, Action::Rewritten, L"k", 0, L"m", L"x"));
    r.noteFile(Scan::StartupFolders, Action::Removed, L"f", false);
    Counts c = r.counts();
    // Only the Found entries count as findings, and Kept counts nowhere. The succeeded Removed,
    // Restored and Rewritten make removed 3, and the failed file counts as failed only.
    CHECK(c.findings == 3);
    CHECK(c.removed == 3);
    CHECK(c.failed == 1);

}

TEST_CASE("a refused change that no finding named is still counted")
{
    RunReport r;
    const std::wstring name = L"v";
    // The value name is passed by pointer, and the finding is recorded as a Removed change that
    // did not succeed.
    r.noteFinding(RunReport::failedChangeFinding(Scan::UserClsid, L"\\Registry\\Machine\\Elsewhere", 0x100, &name));
    REQUIRE(r.findings().size() == 1);
    const Finding& added = r.findings().back();
    CHECK(added.scan == Scan::UserClsid);
    CHECK(added.action == Action::Removed);
    // Mask 0x100 gives view 64, as 0x3011F does.
    CHECK(added.view == 64);
    CHECK_FALSE(added.succeeded);
    CHECK(added.valueName.text == L"v");
    CHECK(r.counts().failed == 1);
}

TEST_CASE("the value editor gives types and tells rewritten values from deleted ones")
{
    RunReport r;
    const std::wstring key = L"\\Registry\\Machine\\SOFTWARE\\RunOnce";
    // This finding is noted without being passed to completeValueFinding, so it keeps no type and
    // stays Removed.
    r.noteFinding(RunReport::valueFinding(Scan::Autorun, Action::Removed, key, 0x100, L"Early", L"x"));  // noted before: not the value's
    std::vector<Finding> held{
        RunReport::valueFinding(Scan::Autorun, Action::Removed, key, 0x100, L"Multi", L"y"),
        RunReport::keyFinding(Scan::Associations, Action::Removed, key + L"\\Nested", 0x100),
        RunReport::valueFinding(Scan::Autorun, Action::Removed, key, 0x100, L"Multi", L"z"),
        RunReport::valueFinding(Scan::Autorun, Action::Removed, key, 0x200, L"Multi", L"w"),  // the other view
    };
    for (Finding& finding : held) {
        // Only findings on the same key and view that name "Multi" take type 7 and, with the last
        // argument true, turn from Removed to Rewritten. The nested key's finding f[2] and the
        // other view's f[4] stay as noted.
        RunReport::completeValueFinding(finding, key, 0x3011F, L"Multi", 7, true);
        r.noteFinding(finding);
    }
    const auto& f = r.findings();
    CHECK_FALSE(f[0].hasValueType);
    CHECK(f[0].action == Action::Removed);
    CHECK((f[1].hasValueType && f[1].valueType == 7 && f[1].action == Action::Rewritten));
    CHECK_FALSE(f[2].hasValueType);
    CHECK(f[2].action == Action::Removed);
    CHECK((f[3].hasValueType && f[3].action == Action::Rewritten));
    CHECK_FALSE(f[4].hasValueType);
    // Five succeeded findings are Removed or Rewritten, so removed is 5.
    CHECK(r.counts().removed == 5);  // a rewritten value's string is removed all the same
}

TEST_CASE("names of the enumerations are the report's words")
{
    CHECK(std::string(scanName(Scan::LocalServer32)) == "local_server32");
    CHECK(std::string(scanName(Scan::StartupFolders)) == "startup_folders");
    CHECK(std::string(actionName(Action::Rewritten)) == "rewritten");
    CHECK(std::string(resultName(Result::AlreadyRunning)) == "already_running");
    CHECK(std::string(profileStateName(ProfileState::SignedIn)) == "signed_in");
    // Mask 0x20019 reports view 0.
    CHECK(viewOfAccess(0x20019) == 0);
}
