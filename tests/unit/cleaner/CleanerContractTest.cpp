// The cleaner contract: names, argument handling, the mode flag protocol and
// the result codes on a machine without the threat.
#include "cleaner/scans/DrevanixCleaner.h"
#include "cleaner/ICleaner.h"
#include "support/RunCapture.h"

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
    DrevanixCleaner cleaner;
    CHECK(cleaner.threatNames() == L"Win32/Drevanix Win32/Ombrek");
    CHECK(cleaner.versionString() == L"1.0.3.0, build Jun 24 2020");
    CHECK(cleaner.parseArguments({L"report.txt", L"/x"}));
    CHECK(cleaner.detectOnly);
    CHECK(!cleaner.infectionFound);

    // The interface's own version string is empty.
    BareCleaner other;
    IUsermodeCleaner& base = other;
    CHECK(base.versionString().empty());
}

TEST_CASE("detect reports, clean removes; a clean machine gives 2, then 1")
{
    RunCapture capture;
    DrevanixCleaner cleaner;
    ICleaner& contract = cleaner;
    CHECK(contract.detect() == ThreatNotFound);
    CHECK(cleaner.detectOnly);
    CHECK(!cleaner.infectionFound);
    // Forced mode cleans even when nothing was found; success asks for a restart.
    CHECK(contract.clean(nullptr) == CleanedRestartNow);
    CHECK(!cleaner.detectOnly);
    CHECK(!contains(capture.records(), L"WARNING: "));
}
