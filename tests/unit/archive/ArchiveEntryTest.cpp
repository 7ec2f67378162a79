// The entry name a backup reports, for the run report's findings.
#include "archive/ContentDigest.h"
#include "archive/Zipper.h"
#include "cleaner/DrevanixCleaner.h"
#include "unit/archive/ScratchDirectory.h"

#include <doctest/doctest.h>

TEST_CASE("a backup names the entry that holds the content, also when it was stored before")
{
    ScratchDirectory dir;
    REQUIRE(quarantineArchive.open(dir.file(L"run.zip"), false, kArchivePassword));
    DrevanixCleaner cleaner;
    const std::wstring first = L"autorun_js_" + contentDigest(L"ab") + L".log";
    CHECK(cleaner.backupToArchive(L"autorun_js", L"ab"));
    CHECK(cleaner.lastArchiveEntry == first);
    CHECK(cleaner.backupToArchive(L"xsw_value_cd", L"cd"));
    CHECK(cleaner.lastArchiveEntry == L"xsw_value_cd_" + contentDigest(L"cd") + L".log");
    // Stored once, under the name of its first backup.
    CHECK(cleaner.backupToArchive(L"xsw_value_v", L"ab"));
    CHECK(cleaner.lastArchiveEntry == first);

    // A failed backup names nothing.
    REQUIRE_FALSE(quarantineArchive.open(dir.file(L"missing\\run.zip"), false, kArchivePassword));
    CHECK_FALSE(cleaner.backupToArchive(L"autorun_js", L"new"));
    CHECK(cleaner.lastArchiveEntry.empty());
    quarantineArchive.close();
}
