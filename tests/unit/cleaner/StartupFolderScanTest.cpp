// The folder scan on real directories: payload directories, shortcuts and
// the records of each removal.
#include <doctest/doctest.h>

#include "cleaner/composition/DrevanixCleaner.h"
#include "cleaner/scans/StartupFolderScan.h"
#include "TestSinks.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Cuts each wide character to a char. The paths here are ASCII, so records can be compared as
// narrow strings.
std::string narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// Follows each ASCII byte with a zero byte, giving little-endian UTF-16 text for reader.lnk.
std::string utf16(const std::string& ascii)
{
    std::string out;
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

std::vector<std::string> narrowRecords(const LogCapture& log)
{
    std::vector<std::string> out;
    for (const std::wstring& r : log.records()) out.push_back(narrow(r));
    return out;
}

// Position of the first equal record, or -1 when absent, so the tests can check order by comparing
// positions.
long indexOf(const std::vector<std::string>& records, const std::string& record)
{
    auto it = std::find(records.begin(), records.end(), record);
    return it == records.end() ? -1 : static_cast<long>(it - records.begin());
}

// A folder as the threat leaves it: a payload directory, shortcuts with and
// without the script reader, and things that must stay.
struct InfectedFolder {
    TempDir dir;
    InfectedFolder()
    {
        // The tests expect q to go as the payload directory, while r, empty and top.xyz stay.
        REQUIRE(TempDir::makeDirectory(dir / L"q"));
        REQUIRE(TempDir::writeFile(dir / L"q\\w.xyz", "payload"));
        REQUIRE(TempDir::writeFile(dir / L"q\\other.txt", "companion"));
        REQUIRE(TempDir::makeDirectory(dir / L"r"));
        REQUIRE(TempDir::writeFile(dir / L"r\\a.txt", "a"));
        REQUIRE(TempDir::writeFile(dir / L"r\\w.XYZ", "other letter case"));
        REQUIRE(TempDir::makeDirectory(dir / L"empty"));
        REQUIRE(TempDir::writeFile(dir / L"top.xyz", "the folder's own file"));
        // A shortcut whose RegRead text is stored as UTF-16. It goes even without associated
        // extensions.
        REQUIRE(TempDir::writeFile(dir / L"reader.lnk", std::string("L\0\0\0", 4) + utf16("x.RegRead(k);") +
                                                             std::string(2, '\0')));
        // Names a script host and q\w.xyz. It goes only when .xyz is associated.
        REQUIRE(TempDir::writeFile(dir / L"ext.lnk", std::string("\x01wscript q\\w.xyz\0", 17)));
        REQUIRE(TempDir::writeFile(dir / L"clean.lnk", std::string("\x01notepad.exe\0", 13)));
        // x.Lnk and y.LNK hold RegRead as narrow text and stay. So does notes.txt, which holds the
        // same bytes but is no shortcut.
        REQUIRE(TempDir::writeFile(dir / L"x.Lnk", std::string("\x01RegRead\0", 9)));
        REQUIRE(TempDir::writeFile(dir / L"y.LNK", std::string("\x01RegRead\0", 9)));
        REQUIRE(TempDir::writeFile(dir / L"notes.txt", std::string("\x01RegRead\0", 9)));
    }
};

}  // namespace

TEST_CASE("cleaning a folder with an associated extension")
{
    InfectedFolder f;
    const TempDir& dir = f.dir;
    // Read-only and hidden attributes must not stop the deletion of reader.lnk.
    REQUIRE(SetFileAttributesW((dir / L"reader.lnk").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    LogCapture log(testSinks.log);
    DrevanixCleaner cleaner(testSinks.run, testSinks.system);
    cleaner.context.executor.setMode(FindingExecutor::Mode::Cleaning);
    const AssociatedExtensions extensions{L".abc", L".xyz"};
    // The scan answers true here. It answers false only when a folder cannot be listed, as the
    // last case shows.
    CHECK(StartupFolderScan(cleaner.context, extensions).scanFolder(dir.path()));

    // The payload directory is gone with every file in it.
    CHECK_FALSE(TempDir::exists(dir / L"q"));
    // Infected shortcuts are gone.
    CHECK_FALSE(TempDir::exists(dir / L"reader.lnk"));
    CHECK_FALSE(TempDir::exists(dir / L"ext.lnk"));
    // Everything else stays.
    for (const wchar_t* kept : {L"r\\a.txt", L"r\\w.XYZ", L"empty", L"top.xyz", L"clean.lnk", L"x.Lnk", L"y.LNK",
                                L"notes.txt"}) {
        CAPTURE(narrow(kept));
        CHECK(TempDir::exists(dir / kept));
    }

    std::vector<std::string> records = narrowRecords(log);
    const std::string q = narrow(dir / L"q");
    // The Found record must come before both file deletions, and the directory's deletion after
    // them. The order of the two files is not fixed.
    const long found = indexOf(records, "INFO: Found infected file " + q + "\\w.xyz");
    const long file1 = indexOf(records, "INFO: Deleted file " + q + "\\w.xyz");
    const long file2 = indexOf(records, "INFO: Deleted file " + q + "\\other.txt");
    const long gone = indexOf(records, "INFO: Deleted infected directory " + q);
    CHECK(found >= 0);
    CHECK(file1 > found);
    CHECK(file2 > found);
    CHECK(gone > std::max(file1, file2));
    CHECK(indexOf(records, "INFO: Deleted file " + narrow(dir / L"reader.lnk")) >= 0);
    CHECK(indexOf(records, "INFO: Deleted file " + narrow(dir / L"ext.lnk")) >= 0);
    // Six records: one Found, two file deletions, one directory deletion and two shortcut
    // deletions. No backup records appear.
    CHECK(records.size() == 6);
}

TEST_CASE("without associated extensions only shortcuts naming the script reader go")
{
    InfectedFolder f;
    const TempDir& dir = f.dir;
    LogCapture log(testSinks.log);
    DrevanixCleaner cleaner(testSinks.run, testSinks.system);
    cleaner.context.executor.setMode(FindingExecutor::Mode::Cleaning);
    // An empty extension set turns off the payload-directory and extension-shortcut checks,
    // leaving q and ext.lnk in place.
    CHECK(StartupFolderScan(cleaner.context, AssociatedExtensions()).scanFolder(dir.path()));
    CHECK(TempDir::exists(dir / L"q\\w.xyz"));
    CHECK(TempDir::exists(dir / L"ext.lnk"));
    CHECK_FALSE(TempDir::exists(dir / L"reader.lnk"));
    CHECK(narrowRecords(log) == std::vector<std::string>{"INFO: Deleted file " + narrow(dir / L"reader.lnk")});
}

TEST_CASE("removing a payload directory deletes its files, then the directory")
{
    TempDir dir;
    REQUIRE(TempDir::makeDirectory(dir / L"d.xyz"));
    REQUIRE(TempDir::writeFile(dir / L"d.xyz\\readme", "x"));
    REQUIRE(TempDir::writeFile(dir / L"d.xyz\\locked.bin", "x"));
    // Read-only and system attributes on a file, and read-only on the directory, must not stop the
    // removal.
    REQUIRE(SetFileAttributesW((dir / L"d.xyz\\locked.bin").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM));
    REQUIRE(SetFileAttributesW((dir / L"d.xyz").c_str(), FILE_ATTRIBUTE_READONLY));
    LogCapture log(testSinks.log);
    DrevanixCleaner cleaner(testSinks.run, testSinks.system);
    cleaner.context.executor.setMode(FindingExecutor::Mode::Cleaning);
    CHECK(StartupFolderScan(cleaner.context, AssociatedExtensions()).deleteInfectedDirectory(dir / L"d.xyz"));
    CHECK_FALSE(TempDir::exists(dir / L"d.xyz"));
    std::vector<std::string> records = narrowRecords(log);
    REQUIRE(records.size() == 3);
    // Only the first two records, the file deletions, are sorted, since their order is not fixed.
    // The directory's record must stay last.
    std::sort(records.begin(), records.begin() + 2);
    CHECK(records == std::vector<std::string>{"INFO: Deleted file " + narrow(dir / L"d.xyz\\locked.bin"),
                                              "INFO: Deleted file " + narrow(dir / L"d.xyz\\readme"),
                                              "INFO: Deleted infected directory " + narrow(dir / L"d.xyz")});
}

TEST_CASE("entries that cannot be used are reported and left alone")
{
    TempDir dir;
    LogCapture log(testSinks.log);
    DrevanixCleaner cleaner(testSinks.run, testSinks.system);
    cleaner.context.executor.setMode(FindingExecutor::Mode::Cleaning);
    SUBCASE("a missing folder")
    {
        // Nothing to scan, nothing to tell.
        CHECK(StartupFolderScan(cleaner.context, AssociatedExtensions()).scanFolder(dir / L"missing"));
        CHECK(narrowRecords(log).empty());
    }
    SUBCASE("a shortcut that cannot be read")
    {
        std::wstring path = dir / L"held.lnk";
        REQUIRE(TempDir::writeFile(path, std::string("\x01RegRead\0", 9)));
        // Opened with no sharing, so the scan's own read of the file fails while this handle is
        // open.
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        REQUIRE(h != INVALID_HANDLE_VALUE);
        // An unreadable shortcut does not make the scan fail. It logs a WARNING and keeps the
        // file.
        CHECK(StartupFolderScan(cleaner.context, AssociatedExtensions()).scanFolder(dir.path()));
        CloseHandle(h);
        CHECK(TempDir::exists(path));
        CHECK(narrowRecords(log) ==
              std::vector<std::string>{"WARNING: Could not extract strings from file " + narrow(path)});
    }
    SUBCASE("a folder that cannot be listed is a place not read; a missing one is none")
    {
        const AssociatedExtensions extensions{L".xyz"};
        const std::wstring held = dir / L"payload";
        REQUIRE(CreateDirectoryW(held.c_str(), nullptr));
        // Held open without sharing by another handle: the scan cannot open it.
        HANDLE h = CreateFileW(held.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                               nullptr);
        REQUIRE(h != INVALID_HANDLE_VALUE);
        // A missing folder answers true and adds no place not read.
        CHECK(StartupFolderScan(cleaner.context, extensions).scanFolder(dir / L"missing"));
        CHECK(cleaner.records.placesNotRead() == 0);
        // The held subfolder cannot be listed, so the scan of its parent answers false.
        CHECK_FALSE(StartupFolderScan(cleaner.context, extensions).scanFolder(dir.path()));
        CloseHandle(h);
        CHECK(narrowRecords(log) ==
              std::vector<std::string>{"ERROR: Could not list folder " + narrow(held) + " (status 0xC0000043)"});
        CHECK(cleaner.records.placesNotRead() == 1);
        REQUIRE_FALSE(testSinks.report.placesNotRead().empty());
        // The report is shared, so only its newest entry is checked. The report is then cleared
        // for later cases.
        const report::PlaceNotRead& place = testSinks.report.placesNotRead().back();
        CHECK(place.kind == report::PlaceKind::Folder);
        CHECK(place.place == held);
        CHECK(place.reason == L"status 0xC0000043");
        testSinks.report.clear();
    }
}
