// Records of a change wait for it: claims are written only when the change
// took effect, plain records whatever happened, all in the order made.
#include "cleaner/traversal/ScanRecords.h"
#include "TestSinks.h"
#include "support/LogCapture.h"

#include <doctest/doctest.h>

#include <string>
#include <vector>

using Records = std::vector<std::wstring>;

TEST_CASE("a settled scope passes on plain records always and claims only after the change")
{
    struct Case {
        bool changed;
        Records expected;
    } cases[] = {
        {true, {L"INFO: Processing", L"INFO: Deleted x", L"ERROR: ERR_PCCR1...\n", L"INFO: after"}},
        {false, {L"INFO: Processing", L"ERROR: ERR_PCCR1...\n", L"INFO: after"}},
    };
    for (const Case& c : cases) {
        CAPTURE(c.changed);
        LogCapture log(testSinks.log);
        {
            scanlog::ChangeClaims claims(testSinks.records);
            testSinks.records.info(L"Processing");
            testSinks.records.claimedInfo(L"Deleted x");
            testSinks.records.backupFailed();
            CHECK(log.records().empty());  // nothing written yet
            claims.settle(c.changed);
        }
        testSinks.records.info(L"after");
        Records records = log.records();
        if (!records.empty() && records.back().empty()) records.pop_back();
        CHECK(records == c.expected);
    }
}

TEST_CASE("an inner scope passes its records to the outer one; a hand-over leaves the decision to it")
{
    struct Case {
        bool handOver;
        bool outerChanged;
        Records expected;
    } cases[] = {
        // The inner change took effect: its claim stands whatever the outer does.
        {false, false, {L"INFO: outer before", L"INFO: inner", L"INFO: Deleted value", L"INFO: outer after"}},
        // Handed over: the outer change decides about the inner claim too.
        {true, false, {L"INFO: outer before", L"INFO: inner", L"INFO: outer after"}},
        {true, true,
         {L"INFO: outer before", L"INFO: inner", L"INFO: Deleted value", L"INFO: outer after",
          L"INFO: Deleted key"}},
    };
    for (const Case& c : cases) {
        CAPTURE(c.handOver);
        CAPTURE(c.outerChanged);
        LogCapture log(testSinks.log);
        {
            scanlog::ChangeClaims outer(testSinks.records);
            testSinks.records.info(L"outer before");
            {
                scanlog::ChangeClaims inner(testSinks.records);
                testSinks.records.info(L"inner");
                testSinks.records.claimedInfo(L"Deleted value");
                if (c.handOver)
                    inner.handOver();
                else
                    inner.settle(true);
            }
            testSinks.records.info(L"outer after");
            testSinks.records.claimedInfo(L"Deleted key");
            outer.settle(c.outerChanged);
        }
        Records records = log.records();
        if (!records.empty() && records.back().empty()) records.pop_back();
        CHECK(records == c.expected);
    }
}
