// What the cleaner's shared pieces tell the run report.
#include "cleaner/traversal/RegistryFailures.h"
#include "TestSinks.h"
#include "report/RunReport.h"
#include "support/RunCapture.h"

#include <doctest/doctest.h>

TEST_CASE("a key that stays unreadable is an ERROR record and an unreadable key of the report")
{
    RunCapture capture(testSinks.log, testSinks.console);
    testSinks.report.clear();
    registryfailures::keyUnreadable(testSinks.records, L"\\Registry\\Machine\\SOFTWARE\\Locked",
                                    RegistryResult::fromStatus(static_cast<long>(0xC0000022)));
    CHECK(capture.records().find(L"ERROR: Could not open key [\\Registry\\Machine\\SOFTWARE\\Locked] (status "
                                 L"0xC0000022)") != std::wstring::npos);
    REQUIRE(testSinks.report.unreadableKeys().size() == 1);
    CHECK(testSinks.report.unreadableKeys()[0].key == L"\\Registry\\Machine\\SOFTWARE\\Locked");
    CHECK(testSinks.report.unreadableKeys()[0].status == 0xC0000022u);
    // Not a finding: nothing was removed or kept.
    CHECK(testSinks.report.findings().empty());
    testSinks.report.clear();
}
