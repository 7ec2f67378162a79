// The directory walker against real directories in a scratch folder, with
// the cleaner's walk records as its listener: what a walk tells is checked
// in the log records the cleaner writes.
#include <doctest/doctest.h>

#include "platform/fs/DirWalker.h"
#include "TestSinks.h"
#include "support/LogCapture.h"
#include "cleaner/traversal/WalkRecords.h"
#include "support/TempDir.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The walker tells; the cleaner's listener writes the records checked here.
WalkRecords walkRecords(testSinks.log);

// One yielded entry cut down to the three fields the checks compare; equality needs all three, so
// an entry with the right path but a wrong directory or validity flag still fails.
struct Seen {
    std::wstring path;
    bool isDirectory;
    bool valid;
    bool operator==(const Seen& o) const { return path == o.path && isDirectory == o.isDirectory && valid == o.valid; }
};

// Builds the iterator straight from the pattern, so DirWalker::init never normalises it; the end
// iterator takes the same recursive flag, and entries are kept in the order the walk yields them,
// which the pre-order test relies on.
std::vector<Seen> walk(const std::wstring& pattern, bool recursive = false)
{
    std::vector<Seen> seen;
    DirWalkerIterator it(pattern, recursive, &walkRecords), end(recursive);
    while (it != end) {
        DirWalkerEntry e = *it;
        seen.push_back({e.path, e.isDirectory, e.valid});
        ++it;
    }
    return seen;
}

// Walks a path the way the cleaner does: init must accept it with 0 before begin and end are
// taken, and the loop always runs to end, so no search is left open by this helper.
std::vector<Seen> walkInit(const std::wstring& path)
{
    DirWalker walker(&walkRecords);
    REQUIRE(walker.init(path) == 0);
    std::vector<Seen> seen;
    for (DirWalkerIterator it = walker.begin(), end = walker.end(); it != end; ++it) {
        DirWalkerEntry e = *it;
        seen.push_back({e.path, e.isDirectory, e.valid});
    }
    return seen;
}

// These tests do not fix the listing order, so paths are sorted before comparison; the expected
// lists are written already sorted, e.g. "." before ".." (a prefix sorts first) before "a.txt"
// ('.' is below 'a').
std::vector<std::wstring> sortedPaths(const std::vector<Seen>& seen)
{
    std::vector<std::wstring> paths;
    for (const Seen& s : seen) paths.push_back(s.path);
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Converts each wide unit to a char, so units wider than a byte do not survive intact; it gives
// doctest narrow strings to print when a comparison fails.
std::string narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

}  // namespace


TEST_CASE("init normalises the path and refuses an empty one")
{
    // Each case pairs the path given to init with what init must leave in walker.path: "C:\dir\\"
    // loses its trailing backslashes and becomes "C:\dir", while a wildcard that is not the whole
    // last element, as in "*.lnk", stays.
    struct Case {
        const wchar_t* given;
        const wchar_t* stored;
    } cases[] = {
        {L"C:\\dir\\*", L"C:\\dir"},
        {L"C:\\dir\\\\", L"C:\\dir"},
        {L"C:\\dir", L"C:\\dir"},
        {L"C:\\dir\\*\\", L"C:\\dir\\*"},  // only a trailing "\*" is removed, before the backslashes
        {L"C:\\dir\\*.lnk", L"C:\\dir\\*.lnk"},
    };
    for (const Case& c : cases) {
        DirWalker walker(&walkRecords);
        // recursive is set before each init so the CHECK_FALSE below proves init clears it for
        // every kind of path.
        walker.recursive = true;
        CHECK(walker.init(c.given) == 0);
        CHECK(narrow(walker.path) == narrow(c.stored));
        CHECK_FALSE(walker.recursive);
    }
    // An empty path is refused with 1 and leaves walker.path as it was, which the preset "keep"
    // shows.
    DirWalker walker(&walkRecords);
    walker.path = L"keep";
    CHECK(walker.init(L"") == 1);
    CHECK(narrow(walker.path) == "keep");
}

TEST_CASE("a directory given with a trailing wildcard or backslashes is walked the same way")
{
    LogCapture log(testSinks.log);
    TempDir dir;
    REQUIRE(TempDir::writeFile(dir / L"a.txt", "x"));
    // The dot entries belong to every listing of a directory, so each spelling must yield them
    // along with the one file.
    std::vector<std::wstring> expected = {dir / L".", dir / L"..", dir / L"a.txt"};
    CHECK(sortedPaths(walkInit(dir.path() + L"\\*")) == expected);
    CHECK(sortedPaths(walkInit(dir.path() + L"\\\\")) == expected);
    CHECK(sortedPaths(walkInit(dir.path())) == expected);
    CHECK(log.records().empty());
}

TEST_CASE("an empty directory yields its dot entries as directories, then ends")
{
    LogCapture log(testSinks.log);
    TempDir dir;
    std::vector<Seen> seen = walkInit(dir.path());
    // Sorting by path fixes the order because "." is a prefix of "..", so index 0 is "." and index
    // 1 is "..".
    std::sort(seen.begin(), seen.end(), [](const Seen& a, const Seen& b) { return a.path < b.path; });
    REQUIRE(seen.size() == 2);
    CHECK((seen[0] == Seen{dir / L".", true, true}));
    CHECK((seen[1] == Seen{dir / L"..", true, true}));
    CHECK(log.records().empty());
}

TEST_CASE("a wildcard pattern yields the full paths of its matches only")
{
    LogCapture log(testSinks.log);
    TempDir dir;
    REQUIRE(TempDir::writeFile(dir / L"one.lnk", "1"));
    REQUIRE(TempDir::writeFile(dir / L"two.lnk", "2"));
    REQUIRE(TempDir::writeFile(dir / L"other.txt", "3"));
    REQUIRE(TempDir::makeDirectory(dir / L"sub"));
    // Only the two .lnk files match: other.txt and the subdirectory sub are left out, and each
    // match comes back as a full path flagged as a file.
    std::vector<Seen> seen = walkInit(dir / L"*.lnk");
    std::sort(seen.begin(), seen.end(), [](const Seen& a, const Seen& b) { return a.path < b.path; });
    REQUIRE(seen.size() == 2);
    CHECK((seen[0] == Seen{dir / L"one.lnk", false, true}));
    CHECK((seen[1] == Seen{dir / L"two.lnk", false, true}));
    CHECK(log.records().empty());
}

TEST_CASE("a pattern naming one file yields that file")
{
    LogCapture log(testSinks.log);
    TempDir dir;
    REQUIRE(TempDir::writeFile(dir / L"only.bin", "x"));
    std::vector<Seen> seen = walkInit(dir / L"only.bin");
    REQUIRE(seen.size() == 1);
    CHECK((seen[0] == Seen{dir / L"only.bin", false, true}));
}

TEST_CASE("searches that find nothing yield one invalid entry and report a directory")
{
    LogCapture log(testSinks.log);
    TempDir dir;
    SUBCASE("a missing directory reports its parent with the directory attribute")
    {
        // For a missing directory the one entry is its parent, marked neither valid nor a
        // directory, and exactly one ERROR record is written, whose full text, code included, is
        // fixed here.
        std::vector<Seen> seen = walkInit(dir / L"missing");
        REQUIRE(seen.size() == 1);
        CHECK((seen[0] == Seen{dir.path(), false, false}));
        std::vector<std::wstring> records = log.records();
        REQUIRE(records.size() == 1);
        CHECK(narrow(records[0]) == "ERROR: consistency error: 00000010");
    }
    SUBCASE("a pattern without matches reports its directory")
    {
        // A pattern matching nothing in an existing folder also yields the folder as one invalid
        // entry with one record; only the count of records is checked.
        std::vector<Seen> seen = walkInit(dir / L"*.zzz");
        REQUIRE(seen.size() == 1);
        CHECK((seen[0] == Seen{dir.path(), false, false}));
        REQUIRE(log.records().size() == 1);
    }
    SUBCASE("a missing directory below a missing parent writes nothing")
    {
        // With the parent missing too, the entry is the first missing element, gone, and no record
        // is written.
        std::vector<Seen> seen = walkInit(dir / L"gone\\missing");
        REQUIRE(seen.size() == 1);
        CHECK((seen[0] == Seen{dir / L"gone", false, false}));
        CHECK(log.records().empty());
    }
    SUBCASE("a missing entry below a file yields the file as a valid entry")
    {
        REQUIRE(TempDir::writeFile(dir / L"plain", "x"));
        // A name below a plain file yields the file itself, valid, with no record.
        std::vector<Seen> seen = walkInit(dir / L"plain\\x");
        REQUIRE(seen.size() == 1);
        CHECK((seen[0] == Seen{dir / L"plain", false, true}));
        CHECK(log.records().empty());
    }
}

TEST_CASE("a bare pattern yields bare names")
{
    LogCapture log(testSinks.log);
    TempDir dir;
    REQUIRE(TempDir::writeFile(dir / L"bare1.lnk", "1"));
    REQUIRE(TempDir::writeFile(dir / L"bare2.txt", "2"));
    // The current directory is shared by the whole process, so it is saved and set back before any
    // REQUIRE below; a failed REQUIRE ends the test case and would otherwise leave later tests in
    // the scratch folder.
    wchar_t previous[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, previous);
    REQUIRE(SetCurrentDirectoryW(dir.path().c_str()));
    std::vector<Seen> seen = walkInit(L"*.lnk");
    // Matches keep the bare form of the pattern, such as bare1.lnk, and a pattern with no match
    // comes back as the one invalid entry carrying the pattern text itself.
    std::vector<Seen> none = walkInit(L"nothing*.here");
    SetCurrentDirectoryW(previous);
    REQUIRE(seen.size() == 1);
    CHECK((seen[0] == Seen{L"bare1.lnk", false, true}));
    REQUIRE(none.size() == 1);
    CHECK((none[0] == Seen{L"nothing*.here", false, false}));
}

TEST_CASE("an abandoned walk writes one cleanup record per open search; a finished one none")
{
    LogCapture log(testSinks.log);
    TempDir dir;
    REQUIRE(TempDir::writeFile(dir / L"a.txt", "a"));
    REQUIRE(TempDir::writeFile(dir / L"b.txt", "b"));
    {
        DirWalker walker(&walkRecords);
        REQUIRE(walker.init(dir.path()) == 0);
        DirWalkerIterator it = walker.begin();
        REQUIRE(it != walker.end());
        // Stepping once leaves the iterator on an entry inside a still open search; the record
        // written by cleanup names that entry.
        ++it;
        DirWalkerEntry current = *it;
        std::wstring name = current.path.substr(current.path.rfind(L'\\') + 1);
        REQUIRE(log.records().empty());
        // cleanup must close the open search, bring depth to 0 and make the iterator compare equal
        // to end, writing one INFO record.
        it.cleanup();
        CHECK(it.depth() == 0);
        CHECK_FALSE(it != walker.end());
        std::vector<std::wstring> records = log.records();
        REQUIRE(records.size() == 1);
        // Only the prefix, naming the directory and the current entry, is compared as text; the
        // tail is checked by length and closing parenthesis alone.
        std::wstring prefix = L"INFO: DirWalkerIterator::cleanup('" + dir.path() + L"', '" + name + L"', ";
        CHECK(narrow(records[0].substr(0, prefix.size())) == narrow(prefix));
        CHECK(records[0].size() == prefix.size() + 9);  // eight hex digits and ")"
        CHECK(records[0].back() == L')');
    }
    {
        // Destruction of an abandoned iterator writes the record too.
        DirWalker walker(&walkRecords);
        REQUIRE(walker.init(dir.path()) == 0);
        DirWalkerIterator it = walker.begin();
    }
    // One record from cleanup and one from the destructor of the iterator left at begin; the
    // complete walk below adds none.
    CHECK(log.records().size() == 2);
    walkInit(dir.path());
    CHECK(log.records().size() == 2);
}

TEST_CASE("recursive iterators descend depth-first, pre-order")
{
    LogCapture log(testSinks.log);
    TempDir dir;
    REQUIRE(TempDir::makeDirectory(dir / L"d"));
    REQUIRE(TempDir::makeDirectory(dir / L"d\\e"));
    REQUIRE(TempDir::writeFile(dir / L"d\\e\\deep.txt", "x"));
    REQUIRE(TempDir::writeFile(dir / L"d\\f.txt", "x"));
    REQUIRE(TempDir::writeFile(dir / L"top.txt", "x"));
    std::vector<Seen> seen = walk(dir.path(), true);
    std::vector<std::wstring> paths;
    // Dot entries of every level are dropped, and the rest are kept relative to the scratch
    // folder, such as "\d\e".
    for (const Seen& s : seen) {
        std::wstring name = s.path.substr(s.path.rfind(L'\\') + 1);
        if (name != L"." && name != L"..") paths.push_back(s.path.substr(dir.path().size()));
    }
    auto position = [&](const wchar_t* p) {
        return std::find(paths.begin(), paths.end(), std::wstring(p)) - paths.begin();
    };
    REQUIRE(paths.size() == 5);
    // Each directory comes right before everything below it.
    auto below = [&](const wchar_t* p) { return std::wstring(p) + L"\\"; };
    const auto d = position(L"\\d"), e = position(L"\\d\\e");
    for (size_t i = 0; i < paths.size(); ++i) {
        // Pre-order puts the three entries under \d (e, deep.txt, f.txt) in exactly the three
        // slots after \d: if \d sits at 1, slots 2 to 4 hold them and nothing under \d appears
        // elsewhere.
        bool inD = paths[i].compare(0, below(L"\\d").size(), below(L"\\d")) == 0;
        CHECK(inD == (static_cast<long>(i) > d && static_cast<long>(i) <= d + 3));
    }
    // deep.txt must follow \d\e directly, so a directory's contents come before its next sibling.
    CHECK(position(L"\\d\\e\\deep.txt") == e + 1);
    CHECK(log.records().empty());
}

TEST_CASE("entries deleted during a walk do not disturb it")
{
    LogCapture log(testSinks.log);
    TempDir dir;
    for (int i = 0; i < 20; ++i) REQUIRE(TempDir::writeFile(dir / (L"f" + std::to_wstring(i)), "x"));
    int files = 0;
    DirWalker walker(&walkRecords);
    REQUIRE(walker.init(dir.path()) == 0);
    for (DirWalkerIterator it = walker.begin(), end = walker.end(); it != end; ++it) {
        DirWalkerEntry e = *it;
        // Only valid file entries are deleted, each while the walk stands on it; all 20 must still
        // be seen, with no record.
        if (e.valid && !e.isDirectory) {
            CHECK(DeleteFileW(e.path.c_str()));
            ++files;
        }
    }
    CHECK(files == 20);
    CHECK(log.records().empty());
}

TEST_CASE("a refused cleanup record still closes every search")
{
    TempDir dir;
    REQUIRE(TempDir::writeFile(dir / L"a.txt", "a"));
    // With the log closed, writing a record throws LoggerException, as the checks below expect.
    testSinks.log.close();
    DirWalker walker(&walkRecords);
    REQUIRE(walker.init(dir.path()) == 0);
    {
        DirWalkerIterator it = walker.begin();
        // Though writing its record throws, cleanup must already have closed every search, so
        // depth is 0 afterwards.
        CHECK_THROWS_AS(it.cleanup(), LoggerException);
        CHECK(it.depth() == 0);
    }
    {
        // The destructor swallows the refused record.
        DirWalkerIterator it = walker.begin();
    }
    // The directory is not held open by a leaked search: it can be removed.
    CHECK(DeleteFileW((dir / L"a.txt").c_str()));
    // RemoveDirectoryW succeeds only on an empty directory, which is why the file is deleted just
    // before.
    CHECK(RemoveDirectoryW(dir.path().c_str()));
}
