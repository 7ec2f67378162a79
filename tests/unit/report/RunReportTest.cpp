// The collector: what the scans note, the views of access masks, the counts
// and the settling of removals that failed after they were noted.
#include "report/RunReport.h"

#include <doctest/doctest.h>

using namespace report;

TEST_CASE("notes keep their facts; views come from the access mask")
{
    RunReport r;
    r.noteValue(Scan::Autorun, Action::Found, L"\\Registry\\Machine\\Software\\Run", 0x3021F,
                std::wstring(L"Help\0er", 7), L"mshta x");
    r.setLastValueType(1);
    r.noteKey(Scan::UserClsid, Action::Removed, L"\\Registry\\User\\S-1-5-21-0-0-0-1000\\Software", 0x3011F);
    r.noteFile(Scan::StartupFolders, Action::Removed, L"C:\\users\\x\\a.lnk", false);
    r.noteProcess(L"dllhost.exe", 40, 8, true);
    r.noteUnreadableKey(L"\\Registry\\Machine\\Locked", 0xC0000022);

    const auto& f = r.findings();
    REQUIRE(f.size() == 3);
    CHECK(f[0].view == 32);
    CHECK(f[0].hasValueName);
    CHECK(f[0].valueName.text == std::wstring(L"Help\0er", 7));
    CHECK(f[0].hasValueType);
    CHECK(f[0].valueType == 1);
    CHECK(f[0].data.text == L"mshta x");
    CHECK(f[1].view == 64);
    CHECK_FALSE(f[1].hasValueName);
    CHECK_FALSE(f[1].hasData);
    CHECK(f[2].key.empty());
    CHECK(f[2].view == 0);
    CHECK(f[2].data.text == L"C:\\users\\x\\a.lnk");
    CHECK_FALSE(f[2].succeeded);
    REQUIRE(r.processes().size() == 1);
    CHECK(r.processes()[0].parentPid == 8);
    REQUIRE(r.unreadableKeys().size() == 1);
    CHECK(r.unreadableKeys()[0].status == 0xC0000022u);
}

TEST_CASE("a removed text too long for the report points at its archive entry")
{
    RunReport r;
    const std::wstring huge(kTextLimit + 10, L'q');
    r.noteValue(Scan::Autorun, Action::Removed, L"\\Registry\\Machine\\X", 0x100, L"v", huge, L"autorun_js_AB.log");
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
    for (int i = 0; i < 3; ++i) r.noteKey(Scan::Xsw, Action::Found, L"k", 0);
    r.noteKey(Scan::Xsw, Action::Kept, L"k", 0);
    r.noteKey(Scan::Xsw, Action::Removed, L"k", 0);
    r.noteValue(Scan::LocalServer32, Action::Restored, L"k", 0, L"", L"x");
    r.noteValue(Scan::Autorun, Action::Rewritten, L"k", 0, L"m", L"x");
    r.noteFile(Scan::StartupFolders, Action::Removed, L"f", false);
    Counts c = r.counts();
    CHECK(c.findings == 3);
    CHECK(c.removed == 3);
    CHECK(c.failed == 1);

    // Two removals noted before they were carried out; the deletion failed.
    const size_t mark = r.findingCount();
    r.noteKey(Scan::UserClsid, Action::Removed, L"a", 0);
    r.noteKey(Scan::UserClsid, Action::Found, L"a", 0);
    r.noteKey(Scan::UserClsid, Action::Removed, L"b", 0);
    r.markChangesFailedFrom(mark);
    c = r.counts();
    CHECK(c.findings == 4);
    CHECK(c.removed == 3);
    CHECK(c.failed == 3);
    CHECK(r.findings()[mark + 1].succeeded);  // an observation cannot fail
}

TEST_CASE("names of the enumerations are the report's words")
{
    CHECK(std::string(scanName(Scan::LocalServer32)) == "local_server32");
    CHECK(std::string(scanName(Scan::StartupFolders)) == "startup_folders");
    CHECK(std::string(actionName(Action::Rewritten)) == "rewritten");
    CHECK(std::string(resultName(Result::AlreadyRunning)) == "already_running");
    CHECK(std::string(profileStateName(ProfileState::SignedIn)) == "signed_in");
    CHECK(viewOfAccess(0x20019) == 0);
}
