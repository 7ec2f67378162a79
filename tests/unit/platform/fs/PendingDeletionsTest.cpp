// Taking back a deletion registered for the next restart: only that entry
// leaves the session manager's pending list, the others stay as they were.
#include "support/TempDir.h"

#include "platform/fs/Folder.h"
#include "platform/fs/PendingDeletions.h"
#include "platform/registry/NativeRegistry.h"

#include <doctest/doctest.h>

#include <windows.h>

namespace {

const wchar_t sessionManager[] = L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Session Manager";

// The pending list as it is now (empty when there is none).
std::vector<uint8_t> pendingList()
{
    NativeRegistry key;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (key.open(nullptr, sessionManager, 0x20019 | keyWow64_64).ok())
        static_cast<void>(key.queryValue(L"PendingFileRenameOperations", type, data));
    return data;
}

bool listed(const std::wstring& path)
{
    const std::vector<uint8_t> data = pendingList();
    const std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), data.size() / 2);
    return text.find(L"\\??\\" + path) != std::wstring::npos;
}

}  // namespace

TEST_CASE("a deletion at the restart is taken back alone")
{
    TempDir dir;
    const std::wstring first = dir / L"first.dvx", second = dir / L"second.dvx";
    REQUIRE(TempDir::writeFile(first, "1"));
    REQUIRE(TempDir::writeFile(second, "2"));
    const std::vector<uint8_t> before = pendingList();
    Folder folder;
    LinkMet link;
    REQUIRE(Folder::openStart(dir.path(), folder, link).ok());
    REQUIRE(folder.removeAtRestart(L"first.dvx").ok());
    REQUIRE(folder.removeAtRestart(L"second.dvx").ok());
    REQUIRE(listed(first));

    bool removed = false;
    CHECK(cancelDeletionAtRestart(first, removed));
    CHECK(removed);
    CHECK_FALSE(listed(first));
    CHECK(listed(second));
    // Taking back what is not listed changes nothing.
    CHECK(cancelDeletionAtRestart(first, removed));
    CHECK_FALSE(removed);

    CHECK(cancelDeletionAtRestart(second, removed));
    CHECK(removed);
    CHECK(pendingList() == before);
}
