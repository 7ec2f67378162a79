// The cleaning run driven by a scripted cleaner: every detection and cleaning
// code, every mode, the instance guard and the usage path. Standard output
// of the test program is not a console, so boxes that are not decided by a
// mode print as text and answer yes.
#include "app/CleaningRun.h"
#include "AppSinks.h"
#include "app/CommandLine.h"
#include "app/ScriptedCleaner.h"
#include "report/RunReport.h"
#include "support/RunCapture.h"

#include <doctest/doctest.h>

#include <vector>

namespace {

// Each field comes from one runWith call: code is what runCleaning returned, detectCalls and
// cleanCalls are counted from the log text, and records and console hold the captured log and
// console output.
struct RunResult {
    int code;
    int detectCalls;
    int cleanCalls;
    std::wstring records;
    std::wstring console;
};

// Combines the process id with a counter that grows on every call, so no two runs share an
// instance name unless a test passes one on purpose; for example, the second call in process 4242
// gives "drevanix-unit-run-4242-2".
std::wstring freshMutexName()
{
    // The counter is static, so its value carries over between calls and test cases within one
    // test process.
    static int counter = 0;
    return L"drevanix-unit-run-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
}

// The default mutexName is evaluated on every call, so each run gets its own fresh instance name.
// The args vector is taken by value, which keeps the strings that argv points into alive for the
// whole run.
RunResult runWith(std::vector<std::wstring> args, int detection, int cleaning, bool acceptArguments = true,
                  const std::wstring& mutexName = freshMutexName())
{
    // The cases below expect boxes printed as text and answered yes, and that only happens while
    // standard output is not a console.
    REQUIRE(appSinks.console.outputRedirected());
    // RunCapture opens the shared log and console on scratch files for as long as it lives; the
    // records() and console() calls below read back what this run wrote.
    RunCapture capture(appSinks.log, appSinks.console);
    std::vector<wchar_t*> argv;
    std::wstring program = L"DrevanixCleaner.exe";
    // argv[0] is the program name, so the run sees the test's arguments from index 1 on, as a real
    // command line would have them.
    argv.push_back(&program[0]);
    // The loop takes a non-const reference because &a[0] must yield a wchar_t* into the string
    // stored in args itself.
    for (auto& a : args) argv.push_back(&a[0]);
    // The factory receives the run's sinks and builds a ScriptedCleaner that returns the given
    // detection and cleaning codes. Setting acceptArguments to false makes it refuse positional
    // arguments, which the usage test relies on.
    RunEnvironment environment{[&](RunSinks& sinks) {
                                   auto cleaner = std::make_unique<ScriptedCleaner>(sinks, detection, cleaning);
                                   cleaner->acceptArguments = acceptArguments;
                                   return std::unique_ptr<ICleaner>(std::move(cleaner));
                               },
                               mutexName, SystemFacts()};
    // The cleaner is destroyed when the run returns: its calls are counted
    // from the records it writes.
    const int code = runCleaning(appSinks.run, static_cast<int>(argv.size()), argv.data(), environment);
    // The call counts start at zero and are derived from the records. Each find resumes one
    // character past the last match, so every occurrence counts once; two "Test cleaner cleaning"
    // lines would give cleanCalls 2.
    RunResult result{code, 0, 0, capture.records(), capture.console()};
    size_t pos = 0;
    while ((pos = result.records.find(L"WARNING: Test cleaner found the threat", pos)) != std::wstring::npos) {
        ++result.detectCalls;
        ++pos;
    }
    pos = 0;
    while ((pos = result.records.find(L"INFO: Test cleaner cleaning", pos)) != std::wstring::npos) {
        ++result.cleanCalls;
        ++pos;
    }
    return result;
}

// Every expected message is built from this threat name, so a change here changes what all the
// cases expect.
const std::wstring kThreat = L"Win32/Drevanix Win32/Ombrek";

}  // namespace

// Each row holds the switches, the scripted detection and cleaning codes, and the expected exit
// code. It also says whether exactly one cleaning happened, plus records and console texts that
// must appear in the listed order.
TEST_CASE("detection and cleaning codes decide the run code")
{
    struct Case {
        std::vector<std::wstring> args;
        int detection;
        int cleaning;
        int code;
        bool cleans;
        std::vector<std::wstring> records;  // in this order
        std::vector<std::wstring> console;  // in this order
    };
    const std::wstring notFound = L"INFO: " + kThreat + L" not found";
    const std::wstring found = L"INFO: " + kThreat + L" found";
    const std::wstring forced = L"INFO: " + kThreat + L" forced clean";
    const std::wstring question = kThreat + L" found in your system.\r\nDo you want to remove it ? [YES]";
    const std::wstring restartNow = L"System Restart Required\r\nAre you ready to Restart the PC? [YES]\r\n"
                                    L"System Restart Required\r\nThe system will be Restarted now. [YES]";
    const std::wstring removing = L"Removing " + kThreat + L" ...\r\n";
    // Reading one row: {{}, 0, 1, 5, true, ...} means no switches, detection 0 (found) and
    // cleaning 1, which ends with code 5 after the removal question and both restart boxes.
    const Case cases[] = {
        // Output not a console: every box answers yes.
        {{}, 2, 1, 2, false, {notFound}, {L"Threat Not Found\r\nYou don't have " + kThreat + L" in your system. [YES]"}},
        {{}, 4, 1, 10, false, {L"INFO: Detection failed"},
         {L"Error Occured\r\n" + kThreat + L" was NOT removed and your system is still infected! [YES]"}},
        {{}, 0, 1, 5, true, {found, L"INFO: Cleaning status: 1"}, {question, removing, restartNow}},
        {{}, 0, 3, 5, true, {found, L"INFO: Cleaning status: 3"},
         {question, L"System Restart Required\r\nDo you want to Restart the PC now? [YES]"}},
        {{}, 0, 0, 0, true, {found, L"INFO: Cleaning status: 0"},
         {L"Threat Removed\r\n" + kThreat + L" was successfully removed from your system. [YES]"}},
        {{}, 0, 2, 0, true, {L"INFO: Cleaning status: 2"}, {L"Threat Removed"}},
        {{}, 0, 4, 10, true, {L"INFO: Cleaning status: 4", L"INFO: Cleaning failed"},
         {L"Threat Still Present\r\n" + kThreat + L" was NOT removed and your system is still infected! [YES]"}},
        {{}, 1, 0, 0, true, {L"INFO: Cleaning status: 0"}, {removing, L"Threat Removed"}},
        {{}, 3, 0, 0, true, {forced, L"INFO: Cleaning status: 0"}, {L"Threat Removed"}},
        {{}, 9, 1, 5, true, {L"INFO: Cleaning status: 1"}, {restartNow}},
        // Silent: every question answered no, nothing shown.
        {{L"/s"}, 0, 1, 10, false, {found, L"INFO: Cleaning canceled by user"}, {}},
        {{L"/s"}, 2, 1, 2, false, {notFound}, {}},
        {{L"/s"}, 1, 3, 0, true, {L"INFO: Cleaning status: 3", L"INFO: Reboot canceled by user."}, {}},
        // Nobody can ever agree to the restart: the run does not ask forever.
        {{L"/s"}, 1, 1, 0, true, {L"INFO: Cleaning status: 1", L"INFO: Reboot canceled by user."}, {}},
        // Forced: cleans whatever detection said, every question answered yes.
        {{L"/f"}, 2, 1, 5, true, {forced, L"INFO: Cleaning status: 1"}, {removing}},
        {{L"/f"}, 4, 1, 5, true, {forced}, {}},
        {{L"/s", L"/f"}, 2, 3, 5, true, {forced}, {}},
        // List only: never cleans, an infection is reported and ends in 10.
        {{L"/n"}, 0, 1, 10, false, {found, L"INFO: Cleaning skipped (list-only mode)"},
         {L"Threat Still Present\r\nYour system is still infected! [YES]"}},
        {{L"/n"}, 1, 1, 10, false, {found}, {L"Threat Still Present"}},
        {{L"/n"}, 2, 1, 2, false, {notFound}, {L"Threat Not Found"}},
        {{L"/n"}, 4, 1, 10, false, {L"INFO: Detection failed"}, {L"Error Occured"}},
        {{L"/n", L"/f"}, 0, 1, 10, false, {found, L"INFO: Cleaning skipped (list-only mode)"}, {}},
        {{L"-F", L"-N"}, 3, 1, 10, false, {found}, {}},
        {{L"/f", L"/n"}, 2, 1, 2, false, {notFound}, {}},
    };
    // The label, such as "/s detect 0 clean 1", is captured so that a failing check names its row.
    for (const Case& c : cases) {
        std::wstring label;
        for (const auto& a : c.args) label += a + L" ";
        label += L"detect " + std::to_wstring(c.detection) + L" clean " + std::to_wstring(c.cleaning);
        CAPTURE(label);
        const RunResult r = runWith(c.args, c.detection, c.cleaning);
        CAPTURE(r.records);
        CAPTURE(r.console);
        CHECK(r.code == c.code);
        // A row's cleans flag must match a cleaning call count of exactly one, and no row may
        // clean twice.
        CHECK((r.cleanCalls == 1) == c.cleans);
        CHECK(r.cleanCalls <= 1);
        // The search is ordered: each expected record is looked for from where the previous one
        // matched. Because at is not advanced past the match, a repeated expectation can match the
        // same occurrence again.
        size_t at = 0;
        for (const auto& record : c.records) {
            CAPTURE(record);
            at = r.records.find(record, at);
            CHECK(at != std::wstring::npos);
            if (at == std::wstring::npos) break;
        }
        at = 0;
        for (const auto& text : c.console) {
            CAPTURE(text);
            at = r.console.find(text, at);
            CHECK(at != std::wstring::npos);
            if (at == std::wstring::npos) break;
        }
        // Only a lone /s is checked this way; with /s no box text may reach the console at all.
        if (c.args.size() == 1 && c.args[0] == L"/s") CHECK(!contains(r.console, L"[YES]"));
        // Every row logs the scanning line, including those where nothing is found or detection
        // fails.
        CHECK(contains(r.records, L"INFO: Scanning for system infection..."));
    }
}

// Rows with /r expect the restart left to the administrator and code 3010 when one is due. The
// rows without /r show that the codes are otherwise unchanged.
TEST_CASE("/r cleans without asking, never asks for the restart, and ends with 3010 when one is due")
{
    using report::Result;
    struct Case {
        std::vector<std::wstring> args;
        int detection;
        int cleaning;
        int code;
        bool cleans;
        Result result;
        bool restartNeeded;
    };
    const Case cases[] = {
        {{L"/r"}, 0, 1, 3010, true, Result::Removed, true},
        {{L"-R"}, 0, 3, 3010, true, Result::Removed, true},
        {{L"/restart"}, 1, 1, 3010, true, Result::Removed, true},
        {{L"/r"}, 0, 0, 0, true, Result::Removed, false},
        {{L"/r"}, 0, 4, 10, true, Result::Failed, false},
        {{L"/r"}, 2, 1, 2, false, Result::Clean, false},
        {{L"/r"}, 4, 1, 10, false, Result::Failed, false},
        {{L"/s", L"/r"}, 0, 1, 3010, true, Result::Removed, true},
        {{L"/n", L"/r"}, 0, 1, 10, false, Result::Infected, false},
        // Forced on a clean machine: the cleaner asks for a restart, but
        // nothing was found or removed.
        {{L"/f", L"/r"}, 2, 1, 3010, true, Result::Clean, true},
        // Without /r every code stays what it was.
        {{}, 0, 1, 5, true, Result::Removed, true},
        {{}, 0, 3, 5, true, Result::Removed, true},
        {{L"/s"}, 0, 1, 10, false, Result::Infected, false},
        {{L"/s"}, 1, 3, 0, true, Result::Removed, true},
        {{}, 2, 1, 2, false, Result::Clean, false},
        {{}, 4, 1, 10, false, Result::Failed, false},
        {{L"/?"}, 0, 1, 1, false, Result::Usage, false},
    };
    for (const Case& c : cases) {
        std::wstring label;
        for (const auto& a : c.args) label += a + L" ";
        label += L"detect " + std::to_wstring(c.detection) + L" clean " + std::to_wstring(c.cleaning);
        CAPTURE(label);
        // The report is shared by the whole test program, so it is cleared before each run;
        // result, restartNeeded and modes then describe this run only.
        appSinks.report.clear();
        const RunResult r = runWith(c.args, c.detection, c.cleaning);
        CAPTURE(r.records);
        CAPTURE(r.console);
        CHECK(r.code == c.code);
        CHECK((r.cleanCalls == 1) == c.cleans);
        CHECK(appSinks.report.result == c.result);
        CHECK(appSinks.report.restartNeeded == c.restartNeeded);
        // This expression mirrors the rows: /r first or last, or -R or /restart first. The "/n /r"
        // row therefore also expects leaveRestart to be set, even though it does not clean.
        const bool leave = !c.args.empty() && (c.args[0] == L"/r" || c.args.back() == L"/r" || c.args[0] == L"-R" ||
                                               c.args[0] == L"/restart");
        CHECK(appSinks.report.modes.leaveRestart == leave);
        if (leave) {
            // Neither the removal question nor any restart box is shown.
            CHECK(!contains(r.console, L"Do you want to remove it ?"));
            CHECK(!contains(r.console, L"System Restart Required"));
            CHECK(contains(r.records, L"WARNING: LeaveRestartMode Enabled"));
            // Both the log line and the console hint appear exactly when the run ends with 3010,
            // and never in the 0, 10 or 2 cases.
            CHECK(contains(r.records, L"INFO: Restart left to the administrator.") == (c.code == 3010));
            CHECK(contains(r.console, L"Restart the PC to finish the cleaning process.") == (c.code == 3010));
        }
    }
    // Clearing the report here keeps the last row's result from leaking into later test cases.
    appSinks.report.clear();
}

TEST_CASE("a run that could not read every place says so after detection and after the cleaning")
{
    // The cleaner answers as the product's does with a place not read:
    // detection 4 when it found nothing, 0 when it found the threat, and a
    // cleaning 4 however much it removed.
    using report::Result;
    struct Case {
        std::vector<std::wstring> args;
        int detection;
        int cleaning;
        int code;
        Result result;
        // This field counts how many times the shown line appears on the console: once after
        // detection, and a second time after a cleaning.
        int linesSaid;                       // "Not every place could be read" on the console and in the log
        std::vector<std::wstring> records;  // in this order
        std::vector<std::wstring> console;  // in this order
    };
    // The count of 2 comes from the two places noted before each run below.
    const std::wstring said = L"Not every place could be read: 2 places not read";
    const std::wstring shown = said + L" (each is named in the log)";
    const std::wstring scanIncomplete =
        L"Scan Incomplete\r\nNot every place could be read: " + kThreat + L" cannot be ruled out. [YES]";
    const Case cases[] = {
        {{}, 4, 1, 10, Result::Failed, 1, {L"INFO: " + said, L"INFO: Detection failed"}, {shown, scanIncomplete}},
        {{L"/n"}, 4, 1, 10, Result::Failed, 1, {L"INFO: " + said, L"INFO: Detection failed"}, {shown, scanIncomplete}},
        {{L"/s"}, 4, 1, 10, Result::Failed, 1, {L"INFO: " + said, L"INFO: Detection failed"}, {shown}},
        // With the threat found it ends as it would, the places said all the same.
        {{L"/s"}, 0, 1, 10, Result::Infected, 1, {L"INFO: " + said, L"INFO: Cleaning canceled by user"}, {shown}},
        {{}, 0, 4, 10, Result::Failed, 2,
         {L"INFO: " + said, L"INFO: Cleaning status: 4", L"INFO: " + said, L"INFO: Cleaning failed"},
         {shown, shown,
          L"Cleaning Incomplete\r\nNot every place could be read: " + kThreat + L" may still be in your system. [YES]"}},
        // Forced: no box is shown, the lines are.
        {{L"/f"}, 4, 4, 10, Result::Failed, 2, {L"INFO: " + said, L"INFO: Cleaning failed"}, {shown, shown}},
    };
    for (const Case& c : cases) {
        std::wstring label;
        for (const auto& a : c.args) label += a + L" ";
        label += L"detect " + std::to_wstring(c.detection) + L" clean " + std::to_wstring(c.cleaning);
        CAPTURE(label);
        appSinks.report.clear();
        // One user hive and one key are noted as not read before each run. That makes the line say
        // "2 places not read" whatever the scripted codes are.
        appSinks.report.notePlaceNotRead(
            {report::PlaceKind::UserHive, L"C:\\users\\held\\NTUSER.DAT", L"S-1-5-21-1-2-3-1001", L"error 32"});
        appSinks.report.notePlaceNotRead(
            {report::PlaceKind::Key, L"\\Registry\\Machine\\Locked", L"", L"status 0xC0000022"});
        const RunResult r = runWith(c.args, c.detection, c.cleaning);
        CAPTURE(r.records);
        CAPTURE(r.console);
        CHECK(r.code == c.code);
        CHECK(appSinks.report.result == c.result);
        size_t count = 0;
        // Each find restarts one character past the previous match, so the shown line is counted
        // once per occurrence.
        for (size_t at = r.console.find(shown); at != std::wstring::npos; at = r.console.find(shown, at + 1)) ++count;
        CHECK(count == static_cast<size_t>(c.linesSaid));
        size_t at = 0;
        for (const auto& record : c.records) {
            CAPTURE(record);
            at = r.records.find(record, at);
            CHECK(at != std::wstring::npos);
            if (at == std::wstring::npos) break;
            // Unlike the first test, at moves past each match. This forces the two identical
            // "said" records of the 0/4 row to be two separate log lines.
            ++at;
        }
        at = 0;
        for (const auto& text : c.console) {
            CAPTURE(text);
            at = r.console.find(text, at);
            CHECK(at != std::wstring::npos);
            if (at == std::wstring::npos) break;
            ++at;
        }
        // Nothing in the run calls the machine clean or the threat absent.
        CHECK(!contains(r.records, L"not found"));
        CHECK(!contains(r.console, L"successfully removed"));
        CHECK(!contains(r.console, L"Error Occured"));
    }
    appSinks.report.clear();
}

TEST_CASE("usage ends the run with 1 before anything is scanned")
{
    // Both argument sets ask for usage: /? alone, and -H combined with /s. Silent mode still shows
    // the usage text.
    for (const auto& args : {std::vector<std::wstring>{L"/?"}, std::vector<std::wstring>{L"-H", L"/s"}}) {
        const RunResult r = runWith(args, 0, 1);
        CHECK(r.code == 1);
        CHECK(!contains(r.records, L"Scanning for system infection"));
        // The usage text names unit_app.exe even though argv[0] is DrevanixCleaner.exe, so the
        // shown name is not taken from argv.
        CHECK(contains(r.console, L"Usage:\r\nunit_app.exe [options] <filename(s) or directory name(s)>"));
        CHECK(contains(r.records, L"  /n - Only list files for cleaning (don't clean).\n"));
    }
    // A cleaner that refuses the positional arguments.
    const RunResult refused = runWith({L"report.txt"}, 0, 1, false);
    CHECK(refused.code == 1);
    CHECK(contains(refused.console, L"Usage:"));
}

TEST_CASE("a second run under the same instance name ends with 6")
{
    const std::wstring name = freshMutexName();
    // The named mutex exists for as long as held is open, so every run given this name finds its
    // instance name taken.
    HANDLE held = CreateMutexW(nullptr, FALSE, name.c_str());
    REQUIRE(held != nullptr);

    const RunResult shown = runWith({}, 2, 1, true, name);
    CHECK(shown.code == 6);
    CHECK(contains(shown.console, L"Another Instance Running\r\nAnother instance of the cleaner is already running. [YES]"));
    CHECK(!contains(shown.records, L"Scanning for system infection"));

    // Silent mode alone does not even request the box.
    const RunResult silent = runWith({L"/s"}, 2, 1, true, name);
    CHECK(silent.code == 6);
    CHECK(!contains(silent.console, L"Another Instance Running"));
    // The handle is closed only after both runs, so the name stays taken for each of them.
    CloseHandle(held);
}

TEST_CASE("a version outside the table is refused after the banner and the description")
{
    // Each of these versions is outside the supported table, whether below it or above it.
    for (const wchar_t* version : {L"6.5", L"10.1", L"11.0"}) {
        CAPTURE(std::wstring(version));
        // The variable is cleared right after the run, so later test cases see the machine's real
        // version.
        SetEnvironmentVariableW(L"DREVANIX_SEAM_OS_VERSION", version);
        const RunResult r = runWith({L"/f"}, 0, 1);
        SetEnvironmentVariableW(L"DREVANIX_SEAM_OS_VERSION", nullptr);
        CHECK(r.code == 8);
        CHECK(contains(r.records, L"INFO: Machine guid: "));
        CHECK(contains(r.records, L"ERROR: Sorry but this Windows version is not supported!"));
        // The banner and the machine guid are written before the refusal, which is why both are
        // expected even though the run ends with 8.
        CHECK(contains(r.console, L"Built: Jun 24 2020"));
        // The /f switch is passed, but the refusal comes before the modes are logged. Detection is
        // never called either.
        CHECK(!contains(r.records, L"ForcedMode Enabled"));
        CHECK(r.detectCalls == 0);
    }
}
