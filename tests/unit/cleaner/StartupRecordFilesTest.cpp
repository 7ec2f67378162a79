// Which files a startup record may take with it: normalised full paths,
// "below a folder" past a separator in any letter case, and the verdict on
// real files and directories of a scratch tree.
#include <doctest/doctest.h>

#include "cleaner/scans/StartupRecordFiles.h"
#include "support/TempDir.h"

#include <windows.h>

#include <string>

namespace {

// Casts each wide unit to char, which keeps the ASCII test paths readable in CAPTURE output and
// comparable as std::string.
std::string narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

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
        // The returned flag must match whether an expected form exists. full is compared only on
        // success, so what a refusal leaves in it is not checked.
        CHECK(ok == (c.full != nullptr));
        if (ok && c.full) CHECK(narrow(full) == narrow(c.full));
    }
}

TEST_CASE("a path is below a folder only past a separator, in any letter case")
{
    const std::wstring folder = L"C:\\Users\\u\\Start Menu\\Programs\\Startup";
    // The folder itself is not below it. Neither is a sibling that only shares its leading text
    // (Startup2) or a shorter prefix (Startu), and another drive letter differs before the folder
    // starts.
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
    // An empty folder has no path below it.
    CHECK_FALSE(isBelowFolder(L"C:\\x", L""));
}

TEST_CASE("the folders are the profiles' startup folders, normalised, and the Windows directory's pss")
{
    wchar_t windows[MAX_PATH];
    const UINT length = GetSystemWindowsDirectoryW(windows, MAX_PATH);
    // The call returns 0 on failure and a length of MAX_PATH or more when the buffer is too small,
    // so only a length inside the buffer is usable.
    REQUIRE((length > 0 && length < MAX_PATH));

    // Three profile entries are given, each with a path, a start and a part below the start. Only
    // the first comes back, normalised. The entry whose part below is empty and the one whose part
    // below is ".." are not expected. The Windows directory's pss folder follows them.
    const std::vector<RecordFolder> folders = startupRecordFolders(
        {{L"C:\\u\\a\\..\\Start Menu\\Programs\\Startup\\", {L"C:\\u", L"Start Menu\\Programs\\Startup"}},
         {L"C:\\", {L"C:\\", L""}},
         {L"C:\\u\\..", {L"C:\\u", L".."}}},
        std::wstring(windows, length));
    REQUIRE(folders.size() == 2);
    CHECK(narrow(folders[0].full) == "C:\\u\\Start Menu\\Programs\\Startup");
    CHECK(narrow(folders[0].start) == "C:\\u");
    CHECK(narrow(folders[1].full) == narrow(std::wstring(windows) + L"\\pss"));
    CHECK(narrow(folders[1].below) == "pss");
}

TEST_CASE("a record's file is a candidate only when its normalised path lies inside the folders")
{
    const std::wstring dir = L"C:\\t";
    const std::wstring startup = dir + L"\\Startup", pss = dir + L"\\pss", documents = dir + L"\\Documents";
    const std::vector<RecordFolder> folders = {{startup, dir, L"Startup"}, {pss, dir, L"pss"}};

    // A path inside either folder counts even in other letter case or after ".." is resolved. A
    // path that resolves out to Documents does not, and neither does a look-alike sibling, a
    // "\\?\" path or the folder itself.
    struct Case {
        std::wstring path;
        bool inside;
        std::wstring full;  // the path the judgement is about
    } cases[] = {
        {startup + L"\\w.lnk", true, startup + L"\\w.lnk"},
        {startup + L"\\sub\\deep.lnk", true, startup + L"\\sub\\deep.lnk"},
        {pss + L"\\w.lnk.Startup", true, pss + L"\\w.lnk.Startup"},
        {dir + L"\\STARTUP\\W.LNK", true, dir + L"\\STARTUP\\W.LNK"},
        {startup + L"\\sub\\..\\w.lnk", true, startup + L"\\w.lnk"},
        {documents + L"\\thesis.docx", false, documents + L"\\thesis.docx"},
        {startup + L"\\..\\Documents\\thesis.docx", false, documents + L"\\thesis.docx"},
        {dir + L"\\Startup2\\x.lnk", false, dir + L"\\Startup2\\x.lnk"},
        {L"\\\\?\\" + startup + L"\\w.lnk", false, L"\\\\?\\" + startup + L"\\w.lnk"},
        {startup, false, startup},
    };
    for (const Case& c : cases) {
        CAPTURE(narrow(c.path));
        std::wstring full;
        CHECK((recordFolderOf(c.path, folders, full) != nullptr) == c.inside);
        // full must hold the normalised path even when the verdict is outside. For the refused
        // "\\?\" path it holds the path as given.
        CHECK(narrow(full) == narrow(c.full));
    }
}
