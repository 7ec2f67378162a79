// The backup of removed strings into the quarantine archive: one entry per
// distinct content, the entry name a backup reports (for the run report's
// findings), and failed archive writes.
#include "archive/ContentDigest.h"
#include "TestSinks.h"
#include "archive/Zipper.h"
#include "cleaner/composition/DrevanixCleaner.h"
#include "support/LogCapture.h"
#include "support/ScratchDirectory.h"
#include "support/ZipListing.h"

#include <doctest/doctest.h>

#include <zlib.h>

#include <string>
#include <vector>

// The entry name is the label, an underscore, contentDigest of the content and ".log"; the later
// backup of "ab" under another label returns the first name instead of storing the content again.
TEST_CASE("a backup names the entry that holds the content, also when it was stored before")
{
    ScratchDirectory dir;
    // testSinks.archive is shared by these tests: each one opens it on its own scratch path and
    // closes it at the end.
    REQUIRE(testSinks.archive.open(dir.file(L"run.zip"), false, kArchivePassword));
    DrevanixCleaner cleaner(testSinks.run, testSinks.system);
    const std::wstring first = L"autorun_js_" + contentDigest(L"ab") + L".log";
    CHECK(cleaner.findings.backupToArchive(L"autorun_js", L"ab") == first);
    CHECK(cleaner.findings.backupToArchive(L"xsw_value_cd", L"cd") ==
          L"xsw_value_cd_" + contentDigest(L"cd") + L".log");
    // Stored once, under the name of its first backup.
    CHECK(cleaner.findings.backupToArchive(L"xsw_value_v", L"ab") == first);

    // A failed backup names nothing.
    REQUIRE_FALSE(testSinks.archive.open(dir.file(L"missing\\run.zip"), false, kArchivePassword));
    // Opening a path inside a folder that does not exist fails, and after that a backup of content
    // not yet stored returns an empty name.
    CHECK(cleaner.findings.backupToArchive(L"autorun_js", L"new").empty());
    testSinks.archive.close();
}

TEST_CASE("backupToArchive: one entry per distinct content, named by its digest")
{
    ScratchDirectory dir;
    const std::wstring path = dir.file(L"run.zip");
    REQUIRE(testSinks.archive.open(path, false, kArchivePassword));
    DrevanixCleaner cleaner(testSinks.run, testSinks.system);
    CHECK_FALSE(cleaner.findings.backupToArchive(L"autorun_js", L"ab").empty());
    // archivedDigests holds one digest per stored content; the second backup of "ab" below adds
    // nothing to it.
    CHECK(cleaner.findings.archivedDigests == std::vector<std::wstring>{L"6179DE1560BCA6923F44921154A7C6EA"});
    CHECK_FALSE(cleaner.findings.backupToArchive(L"xsw_value_v", L"ab").empty());  // already there
    // A label with a non-ASCII letter; the listing is compared with narrowName applied to the
    // expected wide name.
    CHECK_FALSE(cleaner.findings.backupToArchive(L"xsw_value_\u0416", L"cd").empty());
    CHECK(cleaner.findings.archivedDigests.size() == 2);
    ZipListing listing = listZip(path);
    REQUIRE(listing.complete);
    CHECK(entryNames(listing) == std::vector<std::string>{"autorun_js_6179DE1560BCA6923F44921154A7C6EA.log",
                                                     narrowName(L"xsw_value_\u0416_" + contentDigest(L"cd") + L".log")});
    // The entry holds the 16-bit little-endian units of "ab" plus a terminating NUL unit: 3 units
    // × 2 bytes = 6, and the CRC is taken over those same six bytes.
    CHECK(listing.entries[0].uncompressedSize == 6);
    const unsigned char ab[] = {0x61, 0x00, 0x62, 0x00, 0x00, 0x00};
    CHECK(listing.entries[0].crc == crc32(0, ab, 6));

    // An archive that cannot be created: every backup fails, nothing is kept.
    REQUIRE_FALSE(testSinks.archive.open(dir.file(L"missing\\run.zip"), false, kArchivePassword));
    // A second cleaner on the failed archive gets an empty name on each of two tries and records
    // no digest, so a failure is never taken for stored content.
    DrevanixCleaner other(testSinks.run, testSinks.system);
    CHECK(other.findings.backupToArchive(L"autorun_js", L"ab").empty());
    CHECK(other.findings.backupToArchive(L"autorun_js", L"ab").empty());
    CHECK(other.findings.archivedDigests.empty());
    // Content already stored by this cleaner still counts as stored.
    CHECK_FALSE(cleaner.findings.backupToArchive(L"autorun_js", L"ab").empty());
    CHECK(cleaner.findings.backupToArchive(L"autorun_js", L"new").empty());
    CHECK(cleaner.findings.archivedDigests.size() == 2);
    testSinks.archive.close();
}

TEST_CASE("a failed final write of the archive is a failed backup, tried again later")
{
    ScratchDirectory dir;
    const std::wstring path = dir.file(L"run.zip");
    REQUIRE(testSinks.archive.open(path, false, kArchivePassword));
    DrevanixCleaner cleaner(testSinks.run, testSinks.system);
    // The variable makes zip closes fail, which opening another zipper confirms; the backup then
    // returns empty and records no digest. Clearing it with nullptr lets the same backup succeed
    // and the archive still lists as complete.
    SetEnvironmentVariableW(L"DREVANIX_SEAM_ZIP_CLOSE_FAILS", L"1");
    utils::ZipperSafe other;
    CHECK_FALSE(other.open(dir.file(L"other.zip"), false, kArchivePassword));
    CHECK(cleaner.findings.backupToArchive(L"autorun_js", L"ab").empty());
    CHECK(cleaner.findings.archivedDigests.empty());
    SetEnvironmentVariableW(L"DREVANIX_SEAM_ZIP_CLOSE_FAILS", nullptr);
    CHECK_FALSE(cleaner.findings.backupToArchive(L"autorun_js", L"ab").empty());
    CHECK(cleaner.findings.archivedDigests.size() == 1);
    CHECK(listZip(path).complete);
    testSinks.archive.close();
}

TEST_CASE("a copy that waited for its change and could not be stored is named by no finding")
{
    ScratchDirectory dir;
    REQUIRE_FALSE(testSinks.archive.open(dir.file(L"missing\\run.zip"), false, kArchivePassword));
    // Emptied so only this test's findings are counted; the archive open above has failed.
    testSinks.report.clear();
    LogCapture log(testSinks.log);
    DrevanixCleaner cleaner(testSinks.run, testSinks.system);
    // Too long for the report: its text there points at the entry too.
    const std::wstring payload(report::kTextLimit + 5, L'p');
    {
        // The claims object holds the findings made while it lives; after settle and the end of
        // the scope the report holds the one finding.
        scanlog::ChangeClaims claims(cleaner.records);
        cleaner.findings.removedValue(report::Scan::Autorun, Findings::Claim::Info, L"Deleted v",
                                      L"\\Registry\\Machine\\Software\\K", 0x100, L"v", 1, payload,
                                      {L"autorun_js", L""});
        // Named when decided, before the copy is written; held for the change.
        CHECK(testSinks.report.findings().empty());
        REQUIRE(claims.held().findings.size() == 1);
        const std::wstring entry = L"autorun_js_" + contentDigest(payload) + L".log";
        // While held, both the finding and its data name the entry built from the payload's
        // digest.
        CHECK(claims.held().findings[0].finding.archiveEntry == entry);
        CHECK(claims.held().findings[0].finding.data.archiveEntry == entry);
        claims.settle(true);
    }
    REQUIRE(testSinks.report.findings().size() == 1);
    // The copy could not be stored, so the reported finding names no entry, though the text is
    // still marked truncated and the deletion is still logged.
    CHECK(testSinks.report.findings()[0].archiveEntry.empty());
    CHECK(testSinks.report.findings()[0].data.truncated);
    CHECK(testSinks.report.findings()[0].data.archiveEntry.empty());
    CHECK(cleaner.findings.archivedDigests.empty());
    CHECK(log.text().find(L"INFO: Deleted v") != std::wstring::npos);
    testSinks.report.clear();
}
