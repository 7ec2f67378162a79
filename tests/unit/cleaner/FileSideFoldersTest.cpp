// Which paths lie in the folders the file side works in: judged by the
// path's own text, with nothing Windows would resolve elsewhere let through.
#include "cleaner/profiles/FileSideFolders.h"
#include "platform/system/TargetMachine.h"

#include <doctest/doctest.h>

#include <string>
#include <vector>

TEST_CASE("insideFolders: plain drive paths below a folder, nothing else")
{
    const std::vector<std::wstring> folders = {L"C:\\users\\ann\\AppData\\Roaming", L"C:\\windows\\pss"};
    struct Case {
        const wchar_t* path;
        bool inside;
    };
    // A path counts only when strictly below a folder, compared without regard to letter case and
    // allowed a leading \\?\; the folder itself, a sibling sharing its prefix such as Roaming2,
    // "." or ".." elements, empty elements, forward slashes, a trailing separator, server, device
    // and relative paths, and the empty string are all outside.
    const Case cases[] = {
        {L"C:\\users\\ann\\AppData\\Roaming\\x\\run.js", true},
        {L"c:\\USERS\\ann\\appdata\\roaming\\x", true},
        {L"\\\\?\\C:\\users\\ann\\AppData\\Roaming\\x", true},
        {L"C:\\users\\ann\\AppData\\Roaming\\p1\\con", true},  // a name of its own, as the file side reaches it
        {L"C:\\users\\ann\\AppData\\Roaming\\p1\\x.", true},
        {L"C:\\windows\\pss\\entry.lnk", true},
        {L"C:\\users\\ann\\AppData\\Roaming", false},  // the folder itself
        {L"C:\\users\\ann\\AppData\\Roaming2\\x", false},
        {L"C:\\windows\\system32\\evil.dll", false},
        {L"C:\\users\\ann\\AppData\\Roaming\\..\\..\\..\\..\\windows\\system32\\evil.dll", false},
        {L"C:\\users\\ann\\AppData\\Roaming\\.\\x", false},
        {L"C:\\users\\ann\\AppData\\Roaming\\\\x", false},
        {L"C:\\users\\ann\\AppData\\Roaming/../../x", false},
        {L"C:\\users\\ann\\AppData\\Roaming\\x\\", false},
        {L"\\\\server\\share\\users\\ann\\AppData\\Roaming\\x", false},
        {L"\\\\.\\C:\\users\\ann\\AppData\\Roaming\\x", false},
        {L"users\\ann\\AppData\\Roaming\\x", false},
        {L"", false},
    };
    // The path is captured as a narrow copy so a failing check shows which row of the table it
    // was.
    for (const Case& c : cases) {
        CAPTURE(std::string(c.path, c.path + std::wstring(c.path).size()));
        CHECK(insideFolders(c.path, folders) == c.inside);
    }
}

TEST_CASE("fileSideFolders: each profile's application data and Startup folders, then pss")
{
    const std::vector<std::wstring> folders = fileSideFolders(TargetMachine(querySystemFacts()), {L"C:\\users\\ann", L"C:\\users\\bob"});
    for (const wchar_t* profile : {L"C:\\users\\ann", L"C:\\users\\bob"}) {
        std::wstring p = profile;
        CAPTURE(std::string(p.begin(), p.end()));
        // The != demands that exactly one of the two application-data layouts be in the list, so
        // the check holds whichever layout the machine facts select.
        CHECK(insideFolders(p + L"\\AppData\\Roaming\\x", folders) != insideFolders(p + L"\\Application Data\\x", folders));
        // The Startup folders of both layouts are looked at on every system.
        CHECK(insideFolders(p + L"\\Start Menu\\Programs\\Startup\\x.lnk", folders));
        // The newer layout's Startup folder is inside exactly when the older application-data
        // folder is not.
        CHECK(insideFolders(p + L"\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\x.lnk",
                            folders) != insideFolders(p + L"\\Application Data\\x.lnk", folders));
        CHECK_FALSE(insideFolders(p + L"\\Documents\\x", folders));
        CHECK_FALSE(insideFolders(p + L"\\x", folders));
    }
    std::wstring pss, windows;
    // windowsPssFolder must fill both strings; entries below pss are inside, while system32 below
    // the Windows folder stays outside.
    REQUIRE(windowsPssFolder(pss, windows));
    CHECK(insideFolders(pss + L"\\entry.lnk", folders));
    CHECK_FALSE(insideFolders(windows + L"\\system32\\x.dll", folders));
}
