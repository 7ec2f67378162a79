// Records of a change wait for it: claims are written only when the change
// took effect, plain records whatever happened, all in the order made.
#include "cleaner/traversal/ScanRecords.h"
#include "TestSinks.h"
#include "support/LogCapture.h"

#include <doctest/doctest.h>

#include <string>
#include <vector>

using Records = std::vector<std::wstring>;

// Both cases make the same four records, and only the claim made with claimedInfo depends on the
// outcome passed to settle. With true, the expected log keeps every record in the order made; with
// false, it loses just "Deleted x".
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
        // Each case gets a fresh capture, so the first case's records do not reach the second
        // case's comparison.
        LogCapture log(testSinks.log);
        {
            scanlog::ChangeClaims claims(testSinks.records);
            testSinks.records.info(L"Processing");
            testSinks.records.claimedInfo(L"Deleted x");
            // Its ERROR record is plain, not a claim, so it appears in both expected lists,
            // between "Processing" and "after".
            testSinks.records.backupFailed();
            CHECK(log.records().empty());  // nothing written yet
            claims.settle(c.changed);
        }
        // This is written after the ChangeClaims has gone, so both cases expect it last, behind
        // everything the scope released.
        testSinks.records.info(L"after");
        Records records = log.records();
        // The capture can end with an empty entry. Dropping it lets the comparison see records
        // only.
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
            // Per the expected lists, the inner scope's records land between "outer before" and
            // "outer after", still in the order they were made.
            scanlog::ChangeClaims outer(testSinks.records);
            testSinks.records.info(L"outer before");
            {
                scanlog::ChangeClaims inner(testSinks.records);
                testSinks.records.info(L"inner");
                testSinks.records.claimedInfo(L"Deleted value");
                // settle(true) decides the inner claim here, and it survives the outer settling
                // with false. handOver decides nothing: the claim then follows the outer outcome,
                // dropped with false and written with true.
                if (c.handOver)
                    inner.handOver();
                else
                    inner.settle(true);
            }
            testSinks.records.info(L"outer after");
            testSinks.records.claimedInfo(L"Deleted key");
            // This decides the outer's own claim "Deleted key" and, after a hand-over, the inner's
            // claim too. "Deleted key" is expected last because it was made last.
            outer.settle(c.outerChanged);
        }
        Records records = log.records();
        if (!records.empty() && records.back().empty()) records.pop_back();
        CHECK(records == c.expected);
    }
}

// Findings noted inside scopes are held like claims. Per the cases, the Found finding always
// succeeds. The removed value succeeds with the inner outcome, or with the outer one after a
// hand-over. The removed key follows the outer outcome.
TEST_CASE("findings wait with the records and are noted with the outcome of their change")
{
    using report::Action;
    using report::RunReport;
    const std::wstring key = L"\\Registry\\Machine\\SOFTWARE\\K";
    struct Case {
        bool handOver;
        bool innerChanged;
        bool outerChanged;
        std::vector<bool> succeeded;  // found, removed value, removed key
    } cases[] = {
        {false, true, true, {true, true, true}},
        {false, false, true, {true, false, true}},
        // The inner change took effect: its finding says so whatever the outer does.
        {false, true, false, {true, true, false}},
        // Handed over: the outer change decides the inner's finding too.
        {true, true, false, {true, false, false}},
        {true, true, true, {true, true, true}},
    };
    for (const Case& c : cases) {
        CAPTURE(c.handOver);
        CAPTURE(c.innerChanged);
        CAPTURE(c.outerChanged);
        // The report is shared by every case and test, so it is emptied before each case and once
        // more at the end.
        testSinks.report.clear();
        bool anyChange = false;
        {
            scanlog::ChangeClaims outer(testSinks.records);
            {
                scanlog::ChangeClaims inner(testSinks.records);
                testSinks.records.note(RunReport::valueFinding(report::Scan::Autorun, Action::Found, key, 0x100, L"v", L"a"));
                testSinks.records.note(RunReport::valueFinding(report::Scan::Autorun, Action::Removed, key, 0x100, L"v", L"a"));
                if (c.handOver)
                    inner.handOver();
                else
                    inner.settle(c.innerChanged);
            }
            testSinks.records.note(RunReport::keyFinding(report::Scan::Autorun, Action::Removed, key, 0x100));
            CHECK(testSinks.report.findings().empty());  // nothing noted before the outer change
            // settle returns a bool that every case expects to be true, including cases settled
            // with false, so it is not simply the argument echoed back.
            anyChange = outer.settle(c.outerChanged);
        }
        CHECK(anyChange);
        std::vector<bool> succeeded;
        for (const report::Finding& f : testSinks.report.findings()) succeeded.push_back(f.succeeded);
        CHECK(succeeded == c.succeeded);
    }
    testSinks.report.clear();
}

// An exception leaves the scope before settle is called. The one held finding is still noted,
// marked failed.
TEST_CASE("a scope left without being settled notes its changes as failed")
{
    testSinks.report.clear();
    try {
        scanlog::ChangeClaims claims(testSinks.records);
        testSinks.records.note(report::RunReport::keyFinding(report::Scan::Xsw, report::Action::Removed, L"k", 0));
        throw scanlog::RunStopped();
    } catch (const scanlog::RunStopped&) {
    }
    REQUIRE(testSinks.report.findings().size() == 1);
    CHECK_FALSE(testSinks.report.findings()[0].succeeded);
    testSinks.report.clear();
}

// noteFailedChange adds a finding of its own, placed after the held finding. It takes that
// finding's scan, Associations, rather than the Xsw scan of the finding noted before the scope.
TEST_CASE("a failed change with no finding of its own is noted in order, with the scan of the finding before it")
{
    using report::Action;
    using report::RunReport;
    testSinks.report.clear();
    // This is noted outside any scope, so it is in the report at once and becomes the first
    // finding.
    testSinks.report.noteFinding(RunReport::keyFinding(report::Scan::Xsw, Action::Found, L"earlier", 0));
    {
        scanlog::ChangeClaims outer(testSinks.records);
        testSinks.records.note(RunReport::valueFinding(report::Scan::Associations, Action::Removed, L"k", 0x100,
                                                       L"", L"x"));
        testSinks.records.noteFailedChange(L"k", 0x100, nullptr);
        CHECK(testSinks.report.findings().size() == 1);  // held with the change around it
        static_cast<void>(outer.settle(true));
    }
    const auto& f = testSinks.report.findings();
    REQUIRE(f.size() == 3);
    CHECK(f[1].succeeded);
    CHECK(f[2].scan == report::Scan::Associations);
    CHECK_FALSE(f[2].hasValueName);
    CHECK_FALSE(f[2].succeeded);  // its outcome was known: the outer change does not make it a success
    testSinks.report.clear();
}
