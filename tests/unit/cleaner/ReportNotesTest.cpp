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
    // The entry goes through testSinks.records, the shared Records, so it reaches
    // testSinks.report. The status is cast through long to fit fromStatus.
    registryfailures::keyUnreadable(testSinks.records, L"\\Registry\\Machine\\SOFTWARE\\Locked",
                                    RegistryResult::fromStatus(static_cast<long>(0xC0000022)));
    // The record quotes the key as given and shows the status in hexadecimal.
    CHECK(capture.records().find(L"ERROR: Could not open key [\\Registry\\Machine\\SOFTWARE\\Locked] (status "
                                 L"0xC0000022)") != std::wstring::npos);
    REQUIRE(testSinks.report.unreadableKeys().size() == 1);
    CHECK(testSinks.report.unreadableKeys()[0].key == L"\\Registry\\Machine\\SOFTWARE\\Locked");
    CHECK(testSinks.report.unreadableKeys()[0].status == 0xC0000022u);
    // Not a finding: nothing was removed or kept.
    CHECK(testSinks.report.findings().empty());
    // Cleared again on the way out, since the report outlives this case.
    testSinks.report.clear();
}

TEST_CASE("a place not read is noted once per run, in any letter case, and a run of its own starts with none")
{
    RunCapture capture(testSinks.log, testSinks.console);
    testSinks.report.clear();
    // A fresh Records over the same log and report keeps its own count, which starts at zero.
    scanlog::Records records(testSinks.log, testSinks.report);
    CHECK(records.placesNotRead() == 0);
    registryfailures::keyUnreadable(records, L"\\Registry\\Machine\\SOFTWARE\\Locked",
                                    RegistryResult::fromStatus(static_cast<long>(0xC0000022)));
    // Met again by a later scan, in the other view or in other letters.
    registryfailures::keyUnreadable(records, L"\\REGISTRY\\MACHINE\\software\\locked",
                                    RegistryResult::fromStatus(static_cast<long>(0xC0000022)));
    // These two hive entries differ only in letter case and must collapse to one place not read.
    records.placeNotRead(report::PlaceKind::UserHive, L"C:\\users\\held\\NTUSER.DAT", L"error 32",
                         L"S-1-5-21-1-2-3-1001");
    records.placeNotRead(report::PlaceKind::UserHive, L"C:\\Users\\Held\\ntuser.dat", L"error 32",
                         L"S-1-5-21-1-2-3-1001");
    records.placeNotRead(report::PlaceKind::Folder, L"C:\\users\\held", L"status 0xC0000022");
    // Three places: the key (met twice), the hive (met twice) and the folder. The repeats add
    // nothing to the count.
    CHECK(records.placesNotRead() == 3);
    // Both meetings of the key are unreadable keys; the place is one.
    CHECK(testSinks.report.unreadableKeys().size() == 2);
    const std::vector<report::PlaceNotRead>& places = testSinks.report.placesNotRead();
    REQUIRE(places.size() == 3);
    // Places keep the order of first meeting, and the spelling stored is the first one met.
    CHECK(places[0].kind == report::PlaceKind::Key);
    CHECK(places[0].place == L"\\Registry\\Machine\\SOFTWARE\\Locked");
    CHECK(places[0].sid.empty());
    CHECK(places[0].reason == L"status 0xC0000022");
    CHECK(places[1].kind == report::PlaceKind::UserHive);
    CHECK(places[1].sid == L"S-1-5-21-1-2-3-1001");
    CHECK(places[2].kind == report::PlaceKind::Folder);

    // A second Records shares the report but not the count, so it starts at zero although the
    // report still lists three places.
    scanlog::Records nextRun(testSinks.log, testSinks.report);
    CHECK(nextRun.placesNotRead() == 0);
    testSinks.report.clear();
}
