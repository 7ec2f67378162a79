// The report's JSON form, its file and the summary line.
#include "app/RunReportFile.h"
#include "support/ScratchDir.h"

#include <doctest/doctest.h>
#include <nlohmann/json.hpp>


using nlohmann::json;
using namespace report;

namespace {

// Builds one report that reaches every section the JSON form writes: two mode flags, a found
// value, a removed key, a file whose removal did not succeed, an oversized removed value, a
// stopped process, an unreadable key and a loaded profile. The first value's name holds a NUL and
// its data a lone surrogate, so both text paths of the encoder are exercised.
RunReport sampleReport()
{
    RunReport r;
    r.startedUtc = "2026-12-12T10:15:00Z";
    r.endedUtc = "2026-12-12T10:15:09Z";
    r.switches = {L"/s", L"-R"};
    r.modes.silent = true;
    r.modes.leaveRestart = true;
    r.logFile = L"DrevanixCleaner.exe_20261212.101500.1234.log";
    r.archiveFile = L"DrevanixCleaner.exe_20261212.101500.1234.zip";
    r.result = Result::Removed;
    r.restartNeeded = true;
    r.exitCode = 3010;
    // The name is built with an explicit length of 7 so the NUL stays inside the string; the
    // literal alone would end at it.
    Finding found = RunReport::valueFinding(Scan::Autorun, Action::Found,
                                            L"\\Registry\\User\\S-1-5-21-0-0-0-1000\\Software\\Run", 0x3021F,
                                            std::wstring(L"Help\0er", 7), L"a\xd800z");
    found.hasValueType = true;
    found.valueType = 1;
    r.noteFinding(found);
    r.noteFinding(RunReport::keyFinding(Scan::UserClsid, Action::Removed, L"\\Registry\\Machine\\SOFTWARE\\Classes\\CLSID\\{x}", 0x3011F));
    // The final false is the outcome, which shows up as "succeeded": false on f[2]; a file finding
    // has no hive, key or view, and its path travels as the data text.
    r.noteFile(Scan::StartupFolders, Action::Removed, L"C:\\users\\x\\a.lnk", false);
    // One unit more than kTextLimit, so the JSON must cut the text and say so; the last argument
    // is the archive entry that holds the full content.
    r.noteFinding(RunReport::valueFinding(Scan::Autorun, Action::Removed, L"\\Registry\\Machine\\Run", 0x3011F, L"Big",
                std::wstring(kTextLimit + 1, L'b'), L"autorun_js_AB.log"));
    r.noteProcess(L"dllhost.exe", 40, 8, true);
    r.noteUnreadableKey(L"\\Registry\\Machine\\Locked", 0xC0000022);
    r.noteProfile(L"S-1-5-21-1-2-3-1001", L"C:\\users\\x", ProfileState::Loaded);
    return r;
}

}  // namespace

TEST_CASE("the JSON form carries every part of the report")
{
    const json j = json::parse(reportJson(sampleReport()));
    CHECK(j["schema_version"] == 1);
    CHECK(j["tool"] == json({{"name", "DrevanixCleaner"}, {"version", "1.0.3.0"}}));
    CHECK(j["run"]["switches"] == json({"/s", "-R"}));
    CHECK(j["run"]["modes"] == json({{"silent", true}, {"forced", false}, {"debug", false}, {"list_only", false},
                                     {"leave_restart", true}, {"undo", false}}));
    CHECK(j["run"]["mode"] == "clean");
    CHECK(j["profiles"] == json::array({{{"sid", "S-1-5-21-1-2-3-1001"}, {"profile_path", "C:\\users\\x"},
                                         {"state", "loaded"}, {"reason", nullptr}}}));
    CHECK(j["result"] == "removed");
    CHECK(j["exit_code"] == 3010);
    CHECK(j["restart_needed"] == true);
    // The counts follow the four findings: one with Action::Found, two removals that succeeded,
    // and the file noted with false, which counts as failed rather than removed.
    CHECK(j["counts"] == json({{"findings", 1}, {"removed", 2}, {"failed", 1}}));

    const json& f = j["findings"];
    REQUIRE(f.size() == 4);
    CHECK(f[0]["scan"] == "autorun");
    // The \Registry\User\<SID> prefix of the key path is shown as HKU\<SID>; the view follows the
    // access mask given, 0x3021F here giving "32" and 0x3011F on f[1] giving "64".
    CHECK(f[0]["hive"] == "HKU\\S-1-5-21-0-0-0-1000");
    CHECK(f[0]["view"] == "32");
    CHECK(f[0]["value_type"] == 1);
    // The NUL travels inside the JSON string; the lone surrogate as hex.
    CHECK(f[0]["value_name"]["text"] == std::string("Help\0er", 7));
    // A NUL is valid UTF-16, so the name needs no hex form; only text that cannot convert gets
    // one.
    CHECK_FALSE(f[0]["value_name"].contains("hex"));
    // The lone surrogate becomes the three UTF-8 bytes of U+FFFD in "text", while "hex" keeps the
    // raw little-endian units 61 00, 00 D8, 7A 00 so nothing is lost.
    CHECK(f[0]["data"]["text"] == "a\xef\xbf\xbdz");
    CHECK(f[0]["data"]["hex"] == "610000d87a00");
    CHECK(f[0]["data"]["archive_entry"].is_null());
    CHECK(f[0]["archive_entry"].is_null());
    CHECK(f[1]["hive"] == "HKLM");
    CHECK(f[1]["view"] == "64");
    CHECK(f[1]["value_name"].is_null());
    CHECK(f[1]["value_type"].is_null());
    CHECK(f[1]["data"].is_null());
    CHECK(f[2]["hive"].is_null());
    CHECK(f[2]["key"].is_null());
    CHECK(f[2]["view"].is_null());
    CHECK(f[2]["data"]["text"] == "C:\\users\\x\\a.lnk");
    CHECK(f[2]["succeeded"] == false);
    // Data one unit over the limit keeps kTextLimit characters in "text", the full count in
    // "length" and sets truncated; its archive entry is named both inside data and on the finding.
    CHECK(f[3]["data"]["truncated"] == true);
    CHECK(f[3]["data"]["length"] == kTextLimit + 1);
    CHECK(f[3]["data"]["text"].get<std::string>().size() == kTextLimit);
    CHECK(f[3]["data"]["archive_entry"] == "autorun_js_AB.log");
    CHECK(f[3]["archive_entry"] == "autorun_js_AB.log");

    CHECK(j["processes_stopped"] == json::array({{{"name", "dllhost.exe"},
                                                   {"pid", 40},
                                                   {"parent_pid", 8},
                                                   {"terminated", true},
                                                   {"reason", "host image"},
                                                   {"command_line", nullptr},
                                                   {"command_line_cut", false}}}));
    CHECK(j["came_back"] == json::array());
    CHECK(j["unreadable_keys"] == json::array({{{"key", "\\Registry\\Machine\\Locked"}, {"status", "0xC0000022"}}}));
}

TEST_CASE("the places a run could not read are listed with their kind, profile and reason")
{
    RunReport r;
    // With nothing noted the section is still written, as an empty array rather than left out.
    CHECK(json::parse(reportJson(r))["places_not_read"] == json::array());
    r.notePlaceNotRead({PlaceKind::UserHive, L"C:\\users\\held\\NTUSER.DAT", L"S-1-5-21-1-2-3-1001", L"error 32"});
    r.notePlaceNotRead({PlaceKind::ClassHive, L"C:\\users\\held\\UsrClass.dat", L"S-1-5-21-1-2-3-1001",
                        L"error 5"});
    r.notePlaceNotRead({PlaceKind::Key, L"\\Registry\\Machine\\Locked", L"", L"status 0xC0000022"});
    r.notePlaceNotRead({PlaceKind::Folder, L"C:\\users\\held\\AppData", L"", L"status 0xC0000043"});
    // Entries keep the order they were noted in, and an empty SID is written as JSON null rather
    // than an empty string.
    CHECK(json::parse(reportJson(r))["places_not_read"] ==
          json::array({{{"kind", "user_hive"}, {"place", "C:\\users\\held\\NTUSER.DAT"},
                        {"sid", "S-1-5-21-1-2-3-1001"}, {"reason", "error 32"}},
                       {{"kind", "class_hive"}, {"place", "C:\\users\\held\\UsrClass.dat"},
                        {"sid", "S-1-5-21-1-2-3-1001"}, {"reason", "error 5"}},
                       {{"kind", "key"}, {"place", "\\Registry\\Machine\\Locked"}, {"sid", nullptr},
                        {"reason", "status 0xC0000022"}},
                       {{"kind", "folder"}, {"place", "C:\\users\\held\\AppData"}, {"sid", nullptr},
                        {"reason", "status 0xC0000043"}}}));
}

TEST_CASE("a key path that is not valid UTF-16 goes along as hex")
{
    RunReport r;
    r.noteFinding(RunReport::keyFinding(Scan::Xsw, Action::Found, L"\\Registry\\Machine\\SOFTWARE\\a\xdc01", 0x100));
    const json j = json::parse(reportJson(r));
    // The path ends in a lone low surrogate, so the finding carries key_hex, compared against
    // utf16Hex of the same path.
    CHECK(j["findings"][0]["key_hex"] == report::utf16Hex(L"\\Registry\\Machine\\SOFTWARE\\a\xdc01"));
}

TEST_CASE("an offline profile's hive is named by its user's SID, not by the run's mount name")
{
    RunReport r;
    // The first two keys sit under a mount name made of a prefix, the user's SID and a trailing
    // number; the hive must keep only the SID (plus "_Classes" for the second), whatever the case
    // of the \REGISTRY\USER prefix, while .DEFAULT passes through as it is.
    const wchar_t* keys[] = {L"\\Registry\\User\\DrevanixCleaner.S-1-5-21-7-7-7-1003.4242\\Software\\qread",
                             L"\\REGISTRY\\USER\\DrevanixCleaner.S-1-5-21-7-7-7-1003.4242_Classes\\ufile",
                             L"\\Registry\\User\\.DEFAULT\\Software\\x"};
    for (const wchar_t* key : keys) r.noteFinding(RunReport::keyFinding(Scan::UserClsid, Action::Removed, key, 0x3011F));
    const json j = json::parse(reportJson(r));
    const json& f = j["findings"];
    REQUIRE(f.size() == 3);
    CHECK(f[0]["hive"] == "HKU\\S-1-5-21-7-7-7-1003");
    CHECK(f[1]["hive"] == "HKU\\S-1-5-21-7-7-7-1003_Classes");
    CHECK(f[2]["hive"] == "HKU\\.DEFAULT");
    // The key itself is named where it was found.
    CHECK(f[0]["key"] == "\\Registry\\User\\DrevanixCleaner.S-1-5-21-7-7-7-1003.4242\\Software\\qread");
}

TEST_CASE("the report file is the JSON text, replaced when written again")
{
    ScratchDir dir;
    const std::wstring path = dir.path() + L"\\r.json";
    RunReport r = sampleReport();
    // The first write creates the file and the second, after exitCode changes, must replace its
    // whole content; readAll matching reportJson of the changed report shows no old bytes remain.
    REQUIRE(writeReportFile(path, r));
    r.exitCode = 2;
    REQUIRE(writeReportFile(path, r));
    CHECK(readAll(path) == reportJson(r));
    // A path whose directory does not exist makes the write return false; no directory is created
    // for it.
    CHECK_FALSE(writeReportFile(dir.path() + L"\\missing\\r.json", r));
}

TEST_CASE("the summary line")
{
    RunReport r = sampleReport();
    // The line is name, result, the three counts, restart as yes or no, the exit code and the
    // report's file name, in that order.
    CHECK(summaryLine(r, L"DrevanixCleaner.exe_20261212.101500.1234.json") ==
          "DrevanixCleaner result=removed findings=1 removed=2 failed=1 restart=yes exit=3010 "
          "report=DrevanixCleaner.exe_20261212.101500.1234.json");
    RunReport empty;
    empty.result = Result::Failed;
    empty.exitCode = 10;
    // An empty report name is written as report=none.
    CHECK(summaryLine(empty, L"") ==
          "DrevanixCleaner result=failed findings=0 removed=0 failed=0 restart=no exit=10 report=none");

    // A name that cannot fit is cut, never inside an escape, and the line
    // stays printable ASCII below 2,048 characters.
    for (size_t n : {600, 601, 602, 603}) {
        const std::wstring name(n, L'\x041e');
        const std::string line = summaryLine(r, name);
        CAPTURE(n);
        CHECK(line.size() < 2048);
        CHECK(line.size() > 2040);
        for (char c : line) CHECK((c >= 0x20 && c < 0x7F));
        const size_t percent = line.rfind('%');
        CHECK(line.size() - percent == 3);
    }
}
