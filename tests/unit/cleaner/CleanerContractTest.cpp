// The cleaner contract: names, argument handling, the mode flag protocol and
// the result codes on a machine without the threat.
#include "cleaner/composition/DrevanixCleaner.h"
#include "TestSinks.h"
#include "cleaner/ICleaner.h"
#include "support/LogCapture.h"
#include "support/RunCapture.h"

#include <algorithm>

#include <doctest/doctest.h>

namespace {

// A cleaner that overrides only what the interface requires.
class BareCleaner : public IUsermodeCleaner {
public:
    int detect() override { return ThreatNotFound; }
    int clean(StatusRow*) override { return Cleaned; }
    std::wstring threatNames() override { return L"none"; }
};

}  // namespace

TEST_CASE("names, version and arguments")
{
    DrevanixCleaner cleaner(testSinks.run, testSinks.system);
    CHECK(cleaner.threatNames() == L"Win32/Drevanix Win32/Ombrek");
    CHECK(cleaner.versionString() == L"1.0.3.0, build Jun 24 2020");
    CHECK(cleaner.parseArguments({L"report.txt", L"/x"}));
    CHECK(cleaner.context.executor.mode() == FindingExecutor::Mode::Detection);
    CHECK(!cleaner.findings.infectionFound);

    // The interface's own version string is empty.
    BareCleaner other;
    IUsermodeCleaner& base = other;
    CHECK(base.versionString().empty());
}

TEST_CASE("detect reports, clean removes; a clean machine gives 2, then 1")
{
    RunCapture capture(testSinks.log, testSinks.console);
    DrevanixCleaner cleaner(testSinks.run, testSinks.system);
    ICleaner& contract = cleaner;
    CHECK(contract.detect() == ThreatNotFound);
    CHECK(cleaner.context.executor.mode() == FindingExecutor::Mode::Detection);
    CHECK(!cleaner.findings.infectionFound);
    // Forced mode cleans even when nothing was found; success asks for a restart.
    CHECK(contract.clean(nullptr) == CleanedRestartNow);
    CHECK(cleaner.context.executor.mode() == FindingExecutor::Mode::Cleaning);
    CHECK(!contains(capture.records(), L"WARNING: "));
}

TEST_CASE("two cleaners in one process each record to the sinks they were given")
{
    // Two runs side by side, the second made and gone while the first
    // lives: each log and report holds exactly one detection's records, and
    // the program's shared log (closed) is never written.
    LogCapture firstLog, secondLog;
    ConsoleHandler console;
    utils::ZipperSafe archive;
    report::RunReport firstReport, secondReport;
    RunSinks first{console, firstLog.file(), archive, firstReport};
    RunSinks second{console, secondLog.file(), archive, secondReport};
    const std::wstring runKey = L"INFO: Processing [HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run]...";
    auto count = [](const std::vector<std::wstring>& records, const std::wstring& record) {
        return std::count(records.begin(), records.end(), record);
    };

    DrevanixCleaner outer(first, testSinks.system);
    {
        DrevanixCleaner inner(second, testSinks.system);
        CHECK(inner.detect() == ThreatNotFound);
    }
    CHECK(count(firstLog.records(), runKey) == 0);
    CHECK(count(secondLog.records(), runKey) == 1);
    CHECK(outer.detect() == ThreatNotFound);
    CHECK(count(firstLog.records(), runKey) == 1);
    CHECK(count(secondLog.records(), runKey) == 1);
    CHECK(firstReport.profiles.size() == secondReport.profiles.size());
    CHECK(!testSinks.log.isOpen());
}
