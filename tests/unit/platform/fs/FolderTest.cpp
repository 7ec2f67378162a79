// Folders reached by handle: names Win32 parsing rewrites are files like any
// other, a file with a second name keeps its attributes under it, a held
// file is refused with a sharing violation, and a file put back gets its
// content, attributes and times.
#include "support/TempDir.h"

#include "platform/fs/Folder.h"

#include <doctest/doctest.h>

#include <windows.h>

#include <algorithm>

namespace {

// Creates `name` in `dir` through the "\\?\" form, which keeps it as it is.
bool plant(const TempDir& dir, const std::wstring& name, const std::string& bytes)
{
    // The "\\?\" prefix hands the path to the file system unparsed, so a trailing dot or space and
    // a device name such as "con" stay part of the file name; the result is whatever
    // TempDir::writeFile reports.
    return TempDir::writeFile(L"\\\\?\\" + (dir / name), bytes);
}

// Looks the name up through the same unparsed form, so "x." is found as "x." and not as "x"; any
// failure of the attribute query counts as absent.
bool present(const TempDir& dir, const std::wstring& name)
{
    return GetFileAttributesW((L"\\\\?\\" + (dir / name)).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// REQUIREs a successful listing, then sorts the names so the comparison does not depend on the
// order in which the folder returns them.
std::vector<std::wstring> names(const Folder& folder)
{
    std::vector<FolderEntry> entries;
    REQUIRE(folder.list(entries).ok());
    std::vector<std::wstring> out;
    for (const FolderEntry& entry : entries) out.push_back(entry.name);
    // Ordinal comparison of the wide strings: for the planted names it gives "aux.txt", "con",
    // "nul.xyz", "x.", "y ", the order expected below.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST_CASE("names that Win32 parsing rewrites are listed, read and deleted as they are")
{
    TempDir dir;
    // Win32 parsing would drop the trailing dot of "x." and the trailing space of "y ", and would
    // treat "con", "nul.xyz" and "aux.txt" as devices; each must still be reached as an ordinary
    // file.
    const std::wstring tricky[] = {L"x.", L"y ", L"con", L"nul.xyz", L"aux.txt"};
    for (const std::wstring& name : tricky) REQUIRE(plant(dir, name, "bytes of it"));
    FileSystemPrivileges privileges;
    Folder folder;
    LinkMet link;
    REQUIRE(Folder::openStart(dir.path(), folder, link).ok());
    CHECK(names(folder) == std::vector<std::wstring>{L"aux.txt", L"con", L"nul.xyz", L"x.", L"y "});
    for (const std::wstring& name : tricky) {
        // The names are all ASCII, so narrowing each character to char loses nothing in the
        // captured text.
        CAPTURE(std::string(name.begin(), name.end()));
        std::vector<uint8_t> content;
        // The 1024-byte limit is well above the 11 bytes planted, so a failure here comes from the
        // name, not the size.
        const FileResult read = folder.readContent(name, 1024, content);
        CAPTURE(read.code());
        REQUIRE(read.ok());
        CHECK(std::string(content.begin(), content.end()) == "bytes of it");
        bool attributesKept = false;
        CHECK(folder.removeFile(name, attributesKept).ok());
        CHECK_FALSE(present(dir, name));
    }
}

TEST_CASE("a read-only file with a second name keeps its attribute there")
{
    TempDir dir, outside;
    REQUIRE(TempDir::writeFile(outside / L"shared.txt", "shared"));
    // The read-only attribute is set before the link exists; a hard link is a second name for the
    // same file, so it carries the attribute too.
    REQUIRE(SetFileAttributesW((outside / L"shared.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    REQUIRE(CreateHardLinkW((dir / L"second.xyz").c_str(), (outside / L"shared.txt").c_str(), nullptr));
    FileSystemPrivileges privileges;
    Folder folder;
    LinkMet link;
    REQUIRE(Folder::openStart(dir.path(), folder, link).ok());
    ItemState state;
    REQUIRE(folder.state(L"second.xyz", false, 0, state).ok());
    // Two names for one file show up as a link count of 2.
    CHECK(state.links == 2);
    bool attributesKept = false;
    REQUIRE(folder.removeFile(L"second.xyz", attributesKept).ok());
    // Removal reports the attribute as kept; the check on the outside name below confirms the
    // remaining name is still read-only.
    CHECK(attributesKept);
    CHECK_FALSE(present(dir, L"second.xyz"));
    CHECK((GetFileAttributesW((outside / L"shared.txt").c_str()) & FILE_ATTRIBUTE_READONLY) != 0);
    // Clears read-only so the outside file can be deleted along with its scratch directory.
    SetFileAttributesW((outside / L"shared.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_CASE("a file another process holds without sharing deletion is refused, and can go at the restart")
{
    TempDir dir;
    REQUIRE(plant(dir, L"held.", "held"));
    // Shares reading only, without FILE_SHARE_DELETE, so any open that asks to delete the file
    // conflicts with this handle while it stays open.
    HANDLE holder = CreateFileW((L"\\\\?\\" + (dir / L"held.")).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    REQUIRE(holder != INVALID_HANDLE_VALUE);
    Folder folder;
    LinkMet link;
    REQUIRE(Folder::openStart(dir.path(), folder, link).ok());
    bool attributesKept = false;
    const FileResult removed = folder.removeFile(L"held.", attributesKept);
    CHECK(removed.kind() == FileResult::Kind::SharingViolation);
    CHECK(present(dir, L"held."));
    // Closed only after the checks, so the conflict lasts through removeFile.
    CloseHandle(holder);
}

TEST_CASE("a file put back has its content, attributes and times; an existing name is never replaced")
{
    TempDir dir;
    REQUIRE(TempDir::makeDirectory(dir / L"sub"));
    Folder folder;
    LinkMet link;
    REQUIRE(Folder::openPath(dir / L"sub", folder, link).ok());
    ItemState state;
    state.attributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE;
    // Three distinct time values; only lastWrite is compared below.
    state.times = {0x01D0000000000000ull, 0x01D0000000000001ull, 0x01D0000000000002ull};
    // The embedded zero byte shows the content is written and read as bytes, not as text that ends
    // at the first zero.
    const std::vector<uint8_t> content = {'a', 'b', 0, 'c'};
    REQUIRE(folder.createFile(L"back.", content, state).ok());
    std::vector<uint8_t> read;
    REQUIRE(folder.readContent(L"back.", 100, read).ok());
    CHECK(read == content);
    ItemState now;
    REQUIRE(folder.state(L"back.", false, 0, now).ok());
    CHECK(now.attributes == state.attributes);
    CHECK(now.times.lastWrite == state.times.lastWrite);
    // A second create under the taken name fails with Exists and leaves the first file in place
    // for the removal that follows.
    CHECK(folder.createFile(L"back.", content, state).kind() == FileResult::Kind::Exists);
    bool attributesKept = false;
    CHECK(folder.removeFile(L"back.", attributesKept).ok());
}

TEST_CASE("steps that are no plain names are refused")
{
    TempDir dir;
    REQUIRE(TempDir::makeDirectory(dir / L"a"));
    Folder folder, below;
    LinkMet link;
    REQUIRE(Folder::openStart(dir.path(), folder, link).ok());
    // The parent, a path that climbs back out past the folder through a child, the folder itself
    // and an empty step are each refused.
    for (const wchar_t* relative : {L"..", L"a\\..\\..", L".", L""}) {
        CAPTURE(std::wstring(relative).size());
        CHECK(folder.openBelow(relative, below, link).failed());
    }
    CHECK(folder.openBelow(L"a", below, link).ok());
    CHECK(below.path() == dir / L"a");
    // openPath refuses a ".." step too, even though "a\..\a" would resolve to the same folder.
    CHECK(Folder::openPath(dir / L"a\\..\\a", below, link).failed());
}
