// A write to one of the run's own files that fails stops the run: the
// failure is noted once with an ERROR record naming the file, no further
// change is decided (RunStopped), and a quarantine copy that could not be
// written stops the change it was to cover.
#include "TestSinks.h"
#include "archive/Zipper.h"
#include "cleaner/composition/DrevanixCleaner.h"
#include "cleaner/undo/UndoKeeper.h"
#include "support/LogCapture.h"
#include "support/ScratchDirectory.h"

#include <doctest/doctest.h>

#include <string>
#include <vector>

namespace {

using Records = std::vector<std::wstring>;

// The run report is the test program's one: each case leaves it as found.
struct ReportGuard {
    ~ReportGuard()
    {
        testSinks.report.runFileFailure = report::RunFileFailure();
        testSinks.report.archiveFile.clear();
    }
};

Records withoutEmptyLast(Records records)
{
    if (!records.empty() && records.back().empty()) records.pop_back();
    return records;
}

}  // namespace

TEST_CASE("the failure's text names the file and what a full disk's error means")
{
    struct Case {
        unsigned long error;
        std::wstring expected;
    } cases[] = {
        {112, L"Could not write run.undo (error 112, the disk is full)"},
        {39, L"Could not write run.undo (error 39, the disk is full)"},
        {53, L"Could not write run.undo (error 53)"},
        {0, L"Could not write run.undo (the write did not complete)"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.error);
        report::RunFileFailure failure;
        failure.file = L"run.undo";
        failure.error = c.error;
        CHECK(report::runFileFailureText(failure) == c.expected);
    }
}

TEST_CASE("the first failed write is noted with its ERROR record, and no change is decided after it")
{
    ReportGuard guard;
    LogCapture log(testSinks.log);
    CHECK_FALSE(testSinks.records.stopping());
    testSinks.records.runFileFailed(L"run.undo", 112);
    testSinks.records.runFileFailed(L"run.zip", 5);  // the first stays
    CHECK(testSinks.records.stopping());
    CHECK(testSinks.report.runFileFailure.file == L"run.undo");
    CHECK(testSinks.report.runFileFailure.error == 112);
    CHECK(withoutEmptyLast(log.records()) ==
          Records{L"ERROR: Could not write run.undo (error 112, the disk is full): the run stops, nothing more is "
                  L"changed"});
    CHECK_THROWS_AS(scanlog::ChangeClaims(testSinks.records), scanlog::RunStopped);
}

TEST_CASE("a quarantine copy the run's archive refuses stops the run before its change")
{
    ReportGuard guard;
    ScratchDirectory dir;
    const std::wstring path = dir.file(L"run.zip");
    REQUIRE(testSinks.archive.open(path, false, kArchivePassword));
    DrevanixCleaner cleaner(testSinks.run, testSinks.system);
    LogCapture log(testSinks.log);
    SetEnvironmentVariableW(L"DREVANIX_SEAM_ZIP_CLOSE_FAILS", L"1");
    // Without a run archive named in the report (no run's file), the
    // failed copy is recorded and the caller goes on, as before.
    CHECK(cleaner.findings.copyToArchive(L"autorun_js", L"ab").empty());
    CHECK_FALSE(testSinks.records.stopping());
    // The run's archive.
    testSinks.report.archiveFile = path;
    CHECK_THROWS_AS(cleaner.findings.copyToArchive(L"autorun_js", L"ab"), scanlog::RunStopped);
    SetEnvironmentVariableW(L"DREVANIX_SEAM_ZIP_CLOSE_FAILS", nullptr);
    CHECK(testSinks.report.runFileFailure.file == path);
    const Records records = withoutEmptyLast(log.records());
    REQUIRE(records.size() == 3);
    CHECK(records[0] == L"ERROR: ERR_PCCR1...\n");
    CHECK(records[1] == L"ERROR: ERR_PCCR1...\n");
    CHECK(records[2].rfind(L"ERROR: Could not write " + path, 0) == 0);
    CHECK(records[2].find(L": the run stops, nothing more is changed") != std::wstring::npos);
    CHECK_THROWS_AS(scanlog::ChangeClaims(cleaner.records), scanlog::RunStopped);
    testSinks.archive.close();
}

TEST_CASE("after a failed write of another run file the undo keeper keeps nothing more, so nothing changes")
{
    ReportGuard guard;
    ScratchDirectory dir;
    const std::wstring journal = dir.file(L"run.undo");
    const TargetMachine machine(testSinks.system);
    ProfileHives hives(testSinks.records, machine);
    UndoKeeper keeper(testSinks.records, journal, hives);
    keeper.setMachine(machine);
    LogCapture log(testSinks.log);
    testSinks.records.runFileFailed(L"run.log", 112);
    CHECK_FALSE(keeper.keepProcess(L"C:\\Windows\\System32\\wscript.exe", 4242, L"wscript x.js"));
    CHECK_FALSE(keeper.keepPendingDeletion(L"C:\\x\\y.js"));
    CHECK(keeper.journalWritten().empty());
    CHECK(GetFileAttributesW(journal.c_str()) == INVALID_FILE_ATTRIBUTES);
    const Records records = withoutEmptyLast(log.records());
    REQUIRE(records.size() == 3);
    CHECK(records[1] == L"ERROR: Not changing process C:\\Windows\\System32\\wscript.exe (pid 4242): the run stops");
    CHECK(records[2] == L"ERROR: Not changing the deletion of C:\\x\\y.js at the next restart: the run stops");
}
