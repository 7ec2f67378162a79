// The run's own files: created new only (a name that is taken, a link
// included, is refused), the reserved file opened only as the plain empty
// file it was, whole buffers written and read back, and a reserved name the
// run never wrote given back by deleting that very file only.
#include "support/TempDir.h"

#include "platform/fs/ReservedName.h"
#include "platform/fs/RunFile.h"

#include <doctest/doctest.h>

#include <windows.h>

namespace {

bool present(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

}  // namespace

TEST_CASE("a run file is created new, written whole and read back")
{
    TempDir dir;
    const std::wstring path = dir / L"run.undo";
    UniqueFileHandle file;
    REQUIRE(createRunFile(path, RunFileOptions{false, true}, file) == 0);
    const std::vector<uint8_t> data = bytesOf("journal bytes");
    CHECK(writeRunFile(file.get(), data.data(), data.size()) == 0);
    CHECK(flushRunFile(file.get()) == 0);
    file.reset();
    std::vector<uint8_t> back;
    CHECK(readWholeFile(path, 1024, back) == 0);
    CHECK(back == data);
    CHECK(readWholeFile(path, 4, back) == ERROR_FILE_TOO_LARGE);

    UniqueFileHandle second;
    CHECK(createRunFile(path, RunFileOptions{}, second) == ERROR_FILE_EXISTS);
    CHECK_FALSE(second.valid());
    CHECK(readWholeFile(dir / L"absent", 1024, back) == ERROR_FILE_NOT_FOUND);
}

TEST_CASE("a reserved name is opened only as the plain empty file the run created")
{
    TempDir dir;
    const std::wstring path = dir / L"run.log";
    ReservedName name;
    bool taken = false;
    unsigned long error = 0;
    REQUIRE(name.reserve(path, taken, error));
    UniqueFileHandle file;
    REQUIRE(createRunFile(path, RunFileOptions{true, false}, file) == 0);
    const std::vector<uint8_t> data = bytesOf("x");
    CHECK(writeRunFile(file.get(), data.data(), data.size()) == 0);
    file.reset();
    // Now it holds something: it is no longer the file the run reserved.
    CHECK(createRunFile(path, RunFileOptions{true, false}, file) == ERROR_FILE_EXISTS);
    name.release(true);
    CHECK(present(path));  // written to, so kept

    ReservedName other;
    CHECK_FALSE(other.reserve(path, taken, error));
    CHECK(taken);
}

TEST_CASE("a reserved name the run never wrote goes at the end, and only that file")
{
    TempDir dir;
    const std::wstring path = dir / L"run.undo";
    {
        ReservedName name;
        bool taken = false;
        unsigned long error = 0;
        REQUIRE(name.reserve(path, taken, error));
        name.release(true);
        CHECK_FALSE(present(path));
    }
    {
        ReservedName name;
        bool taken = false;
        unsigned long error = 0;
        REQUIRE(name.reserve(path, taken, error));
        name.release(false);
        CHECK(present(path));
    }
}

TEST_CASE("a file deleted through its handle goes, and only it")
{
    TempDir dir;
    const std::wstring path = dir / L"gone.json";
    UniqueFileHandle file;
    REQUIRE(createRunFile(path, RunFileOptions{}, file) == 0);
    CHECK(deleteRunFile(file.get()) == 0);
    file.reset();
    CHECK_FALSE(present(path));
    CHECK(appendToFile(dir / L"mark", "a\r\n") == 0);
    CHECK(appendToFile(dir / L"mark", "b\r\n") == 0);
    std::vector<uint8_t> back;
    CHECK(readWholeFile(dir / L"mark", 64, back) == 0);
    CHECK(back == bytesOf("a\r\nb\r\n"));
}
