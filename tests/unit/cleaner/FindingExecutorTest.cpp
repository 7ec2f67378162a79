// The executor by mode on real files: detection changes nothing and writes
// nothing, even when asked for a cleaning's own change; cleaning removes and
// records the outcome once.
#include <doctest/doctest.h>

#include "cleaner/execution/FindingExecutor.h"
#include "TestSinks.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <string>

TEST_CASE("a file is removed and recorded only by a cleaning")
{
    TempDir dir;
    const std::wstring file = dir / L"payload.xyz";
    REQUIRE(TempDir::writeFile(file, "payload"));
    LogCapture log(testSinks.log);
    testSinks.report.clear();
    Findings findings(testSinks.records, testSinks.archive);
    FindingExecutor executor(findings, testSinks.changes);
    Folder folder;
    LinkMet link;
    REQUIRE(Folder::openStart(dir.path(), folder, link).ok());
    const FileFinding finding{report::Scan::StartupFolders, file, L"Deleted file " + file,
                              L"File will be deleted at the next restart " + file, L"Failed to deleted file " + file};

    // Detection: the file stays, no record, no entry.
    CHECK(executor.mode() == FindingExecutor::Mode::Detection);
    CHECK(executor.removeFile(finding, folder, L"payload.xyz").outcome == RemovalOutcome::Failed);
    HostProcess none;
    CHECK_FALSE(executor.stopProcess({L"dllhost.exe", 42, 4, L"dllhost.exe", L"Terminated", L"Failed", report::StopReason::HostImage, L""}, none));
    CHECK(GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES);
    CHECK(log.records().empty());
    CHECK(testSinks.report.findings().empty());
    CHECK(testSinks.report.processes().empty());

    // Cleaning: it goes, with its one record and entry.
    executor.setMode(FindingExecutor::Mode::Cleaning);
    CHECK(executor.removeFile(finding, folder, L"payload.xyz").outcome == RemovalOutcome::Removed);
    CHECK(GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES);
    CHECK(log.records() == std::vector<std::wstring>{L"INFO: Deleted file " + file});
    REQUIRE(testSinks.report.findings().size() == 1);
    CHECK(testSinks.report.findings()[0].succeeded);
    testSinks.report.clear();
}
