// Which files a startup record may take with it: normalised full paths,
// "below a folder" past a separator in any letter case, and the verdict on
// real files and directories of a scratch tree.
#include <doctest/doctest.h>

#include "cleaner/scans/StartupRecordFiles.h"
#include "support/TempDir.h"

#include <windows.h>

#include <string>

namespace {

std::string narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

const char* verdictName(RecordFileVerdict v)
{
    switch (v) {
    case RecordFileVerdict::Missing: return "missing";
    case RecordFileVerdict::Directory: return "directory";
    case RecordFileVerdict::Outside: return "outside";
    case RecordFileVerdict::Delete: return "delete";
    }
    return "?";
}

}  // namespace

TEST_CASE("normalised full paths resolve dot segments and separators; device paths are refused")
{
    struct Case {
        const wchar_t* path;
        const wchar_t* full;  // null: refused
    } cases[] = {
        {L"C:\\a\\b\\Startup\\..\\..\\Documents\\x.docx", L"C:\\a\\Documents\\x.docx"},
        {L"C:\\a\\..\\..\\..\\b", L"C:\\b"},
        {L"C:/a//b/./c", L"C:\\a\\b\\c"},
        {L"C:\\a\\Startup\\", L"C:\\a\\Startup"},
        {L"C:\\a\\x.lnk. ", L"C:\\a\\x.lnk"},
        {L"\\\\?\\C:\\a\\..\\b", nullptr},
        {L"//?/C:/a/../b", nullptr},
        {L"\\\\.\\C:\\a", nullptr},
        {L"\\??\\C:\\a", nullptr},
        {L"", nullptr},
    };
    for (const Case& c : cases) {
        CAPTURE(narrow(c.path));
        std::wstring full;
        const bool ok = normalisedFullPath(c.path, full);
        CHECK(ok == (c.full != nullptr));
        if (ok && c.full) CHECK(narrow(full) == narrow(c.full));
    }
}

TEST_CASE("a path is below a folder only past a separator, in any letter case")
{
    const std::wstring folder = L"C:\\Users\\u\\Start Menu\\Programs\\Startup";
    struct Case {
        const wchar_t* full;
        bool below;
    } cases[] = {
        {L"C:\\Users\\u\\Start Menu\\Programs\\Startup\\w.lnk", true},
        {L"c:\\USERS\\U\\start menu\\programs\\STARTUP\\w.lnk", true},
        {L"C:\\Users\\u\\Start Menu\\Programs\\Startup\\sub\\w.lnk", true},
        {L"C:\\Users\\u\\Start Menu\\Programs\\Startup", false},
        {L"C:\\Users\\u\\Start Menu\\Programs\\Startup2\\w.lnk", false},
        {L"C:\\Users\\u\\Start Menu\\Programs\\Startu", false},
        {L"C:\\Users\\u\\Documents\\thesis.docx", false},
        {L"D:\\Users\\u\\Start Menu\\Programs\\Startup\\w.lnk", false},
    };
    for (const Case& c : cases) {
        CAPTURE(narrow(c.full));
        CHECK(isBelowFolder(c.full, folder) == c.below);
    }
    CHECK_FALSE(isBelowFolder(L"C:\\x", L""));
}

TEST_CASE("the folders are the profiles' startup folders, normalised, and the Windows directory's pss")
{
    wchar_t windows[MAX_PATH];
    const UINT length = GetSystemWindowsDirectoryW(windows, MAX_PATH);
    REQUIRE((length > 0 && length < MAX_PATH));

    const std::vector<std::wstring> folders =
        startupRecordFolders({L"C:\\u\\a\\..\\Start Menu\\Programs\\Startup\\", L"C:\\", L"C:\\u\\.."});
    REQUIRE(folders.size() == 2);
    CHECK(narrow(folders[0]) == "C:\\u\\Start Menu\\Programs\\Startup");
    CHECK(narrow(folders[1]) == narrow(std::wstring(windows) + L"\\pss"));
}

TEST_CASE("a record's file is deleted only when it is a regular file inside the folders")
{
    TempDir dir;
    const std::wstring startup = dir / L"Startup", pss = dir / L"pss", documents = dir / L"Documents";
    for (const std::wstring& d : {startup, startup + L"\\sub", dir / L"Startup2", pss, documents})
        REQUIRE(TempDir::makeDirectory(d));
    for (const std::wstring& f : {startup + L"\\w.lnk", startup + L"\\sub\\deep.lnk", dir / L"Startup2\\x.lnk",
                                  pss + L"\\w.lnk.Startup", documents + L"\\thesis.docx"})
        REQUIRE(TempDir::writeFile(f, "data"));
    const std::vector<std::wstring> folders = {startup, pss};

    struct Case {
        std::wstring path;
        RecordFileVerdict verdict;
        std::wstring full;  // the path the verdict is about
    } cases[] = {
        {startup + L"\\w.lnk", RecordFileVerdict::Delete, startup + L"\\w.lnk"},
        {startup + L"\\sub\\deep.lnk", RecordFileVerdict::Delete, startup + L"\\sub\\deep.lnk"},
        {pss + L"\\w.lnk.Startup", RecordFileVerdict::Delete, pss + L"\\w.lnk.Startup"},
        {dir / L"STARTUP\\W.LNK", RecordFileVerdict::Delete, dir / L"STARTUP\\W.LNK"},
        {startup + L"\\sub\\..\\w.lnk", RecordFileVerdict::Delete, startup + L"\\w.lnk"},
        {documents + L"\\thesis.docx", RecordFileVerdict::Outside, documents + L"\\thesis.docx"},
        {startup + L"\\..\\Documents\\thesis.docx", RecordFileVerdict::Outside, documents + L"\\thesis.docx"},
        {dir / L"Startup2\\x.lnk", RecordFileVerdict::Outside, dir / L"Startup2\\x.lnk"},
        {L"\\\\?\\" + startup + L"\\w.lnk", RecordFileVerdict::Outside, L"\\\\?\\" + startup + L"\\w.lnk"},
        {startup + L"\\sub", RecordFileVerdict::Directory, startup + L"\\sub"},
        {startup + L"\\missing.lnk", RecordFileVerdict::Missing, startup + L"\\missing.lnk"},
    };
    for (const Case& c : cases) {
        CAPTURE(narrow(c.path));
        std::wstring full;
        const RecordFileVerdict verdict = judgeRecordFile(c.path, folders, full);
        CHECK(std::string(verdictName(verdict)) == verdictName(c.verdict));
        CHECK(narrow(full) == narrow(c.full));
    }
    // Judging reads attributes only.
    CHECK(TempDir::exists(startup + L"\\w.lnk"));
    CHECK(TempDir::exists(documents + L"\\thesis.docx"));
}
