/*
 * Exercises RawFile on temporary files from a ScratchDir, reading results back through its input
 * and output views and through readAll on the path. The tests pin down the error codes it stores,
 * and show that the first stored error blocks later writes while refused seeks leave it in place.
 * They also show that writes reach the disk with no buffering in the object, that the first
 * constructor argument caps how far writes and seeks may go, and that the size of a write decides
 * between a 65,536-byte buffer and 4,096-byte chunks.
 */
#include "platform/streams/RawFile.h"
#include "support/ScratchDir.h"

#include <doctest/doctest.h>

#include <vector>

TEST_CASE("a missing file opened for reading keeps error 7 and refuses reads")
{
    ScratchDir dir;
    std::wstring path = dir.file(L"missing.bin");
    // The file does not exist, so opening it in read mode stores an error code that the failed
    // read below keeps rather than replaces.
    RawFile file(0xFFFFFFFF, 0xFFFFFFFF, {path.c_str(), FileModeRead});
    char buffer[4];
    CHECK(file.getError() == 7);
    CHECK(file.input().read(buffer, 4) == -1);
    CHECK(file.getError() == 7);
}

TEST_CASE("create truncates, writes land at once, seeks follow the origins")
{
    ScratchDir dir;
    std::wstring path = dir.file(L"data.bin");
    {
        // This object writes ten bytes so that reopening in create mode below can show they are
        // truncated away.
        RawFile first(0xFFFFFFFF, 0, {path.c_str(), FileModeCreate});
        CHECK(first.output().write("0123456789", 10) == 10);
    }
    RawFile file(0xFFFFFFFF, 0, {path.c_str(), FileModeCreate});
    CHECK(file.getError() == 0);
    CHECK(file.size() == 0);
    CHECK(file.tell() == 0);
    CHECK(file.output().write("", 0) == 0);
    CHECK(file.size() == 0);
    CHECK(file.output().write("abcdef", 6) == 6);
    CHECK(readAll(path) == "abcdef");  // no buffering in the object
    // Origins 0, 1 and 2 count from the start, the current position and the end: the end is at 6,
    // and moving back 2 from there gives 4.
    CHECK(file.seek(0, 2) == 6);
    CHECK(file.seek(-2, 1) == 4);
    CHECK(file.seekTo(1));
    // A negative target is refused; the position stays at 1, so the 8-byte read returns the 5
    // bytes left, "bcdef".
    CHECK_FALSE(file.seekTo(-1));
    char buffer[8] = {};
    CHECK(file.input().read(buffer, 8) == 5);
    CHECK(std::string(buffer, 5) == "bcdef");
    // peekAt reads at an explicit offset without moving the position, which stays at 6 where the
    // read ended.
    CHECK(file.input().peekAt(buffer, 2, 0) == 2);
    CHECK(file.tell() == 6);
    // Origin 5 is none of 0, 1 or 2, so the seek returns all ones and stores an error.
    CHECK(file.seek(0, 5) == ~uint64_t(0));
    CHECK(file.getError() == 4);
    CHECK(file.output().write("x", 1) == -1);  // an error sticks
}

TEST_CASE("writes stop exactly at the limit without storing an error")
{
    ScratchDir dir;
    std::wstring path = dir.file(L"limit.bin");
    // With a limit of 8, a write that reaches it exactly succeeds, while one more byte or a seek
    // to 9 fails without storing any error.
    RawFile file(8, 0, {path.c_str(), FileModeCreate});
    CHECK(file.output().write("12345678", 8) == 8);
    CHECK(file.output().write("9", 1) == -1);
    CHECK(file.getError() == 0);
    CHECK(file.seek(9, 0) == ~uint64_t(0));
    CHECK(file.getError() == 0);
}

TEST_CASE("a read-mode file refuses writes with error 3, and the first error sticks")
{
    ScratchDir dir;
    std::wstring path = dir.file(L"ro.bin");
    { RawFile(0xFFFFFFFF, 0, {path.c_str(), FileModeCreate}).output().write("abc", 3); }
    RawFile file(0xFFFFFFFF, 0xFFFFFFFF, {path.c_str(), FileModeRead});
    CHECK(file.size() == 3);
    CHECK(file.output().write("x", 1) == -1);
    CHECK(file.getError() == 3);
    // An error is already stored; a bad origin still fails but leaves the first code in place.
    CHECK(file.seek(0, 9) == ~uint64_t(0));
    CHECK(file.getError() == 3);
    CHECK_FALSE(file.setSize(0));
}

TEST_CASE("a seek past the end of a read-mode file stores error 2")
{
    ScratchDir dir;
    std::wstring path = dir.file(L"short.bin");
    { RawFile(0xFFFFFFFF, 0, {path.c_str(), FileModeCreate}).output().write("abc", 3); }
    RawFile file(0xFFFFFFFF, 0xFFFFFFFF, {path.c_str(), FileModeRead});
    // In read mode a seek to the end is allowed, and one byte past it fails.
    CHECK(file.seek(3, 0) == 3);
    CHECK(file.seek(4, 0) == ~uint64_t(0));
    CHECK(file.getError() == 2);
}

TEST_CASE("large writes use the 65,536-byte buffer in one system call, small ones 4,096-byte chunks")
{
    ScratchDir dir;
    std::wstring path = dir.file(L"big.bin");
    RawFile file(0xFFFFFFFF, 0, {path.c_str(), FileModeCreate});
    std::vector<char> small(4096 * 2 + 10, 's');
    // Before any large write, an 8 KB write is not "large" per chunk: it is
    // larger than 4,096 so the big buffer is taken at once.
    std::vector<char> data(5000, 'x');
    CHECK(file.output().write(data.data(), 5000) == 5000);
    CHECK(file.hasWriteBuffer());
    CHECK(file.systemWriteCount() == 1);
    CHECK(file.output().write(data.data(), 10) == 10);
    CHECK(file.systemWriteCount() == 2);
    std::vector<char> huge(65536 * 2 + 1, 'h');
    // The 131,073-byte write goes out as 65,536 + 65,536 + 1, three system calls, taking the count
    // from 2 to 5.
    CHECK(file.output().write(huge.data(), static_cast<uint32_t>(huge.size())) == static_cast<int32_t>(huge.size()));
    CHECK(file.systemWriteCount() == 5);
    CHECK(file.size() == 5010 + huge.size());

    std::wstring path2 = dir.file(L"small.bin");
    RawFile second(0xFFFFFFFF, 0, {path2.c_str(), FileModeCreate});
    // Exactly 4,096 bytes is not above the chunk size, so no large buffer is made and one call is
    // used.
    CHECK(second.output().write(small.data(), 4096) == 4096);
    CHECK_FALSE(second.hasWriteBuffer());
    CHECK(second.systemWriteCount() == 1);
}

TEST_CASE("copyTo moves bytes between files and refuses to read past the end")
{
    ScratchDir dir;
    std::wstring a = dir.file(L"a.bin"), b = dir.file(L"b.bin");
    std::vector<char> data(20000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    { RawFile(0xFFFFFFFF, 0, {a.c_str(), FileModeCreate}).output().write(data.data(), 20000); }
    RawFile source(0xFFFFFFFF, 0xFFFFFFFF, {a.c_str(), FileModeRead});
    RawFile target(0xFFFFFFFF, 0, {b.c_str(), FileModeCreate});
    // 20,001 is one byte past the 20,000 in the source, and -1 is refused as well; the full copy
    // that follows still matches, so these calls write nothing to the target.
    CHECK_FALSE(source.input().copyTo(target.output(), 20001));
    CHECK_FALSE(source.input().copyTo(target.output(), -1));
    CHECK(source.input().copyTo(target.output(), 20000));
    CHECK(readAll(b) == std::string(data.begin(), data.end()));
    // An output view can serve neither as a copy source nor for peeking, returning false and -1.
    CHECK(target.output().copyTo(source.output(), 1) == false);
    CHECK(target.output().peekAt(nullptr, 1, 0) == -1);
}

TEST_CASE("setSize moves the end and the position")
{
    ScratchDir dir;
    std::wstring path = dir.file(L"size.bin");
    RawFile file(0xFFFFFFFF, 0, {path.c_str(), FileModeCreate});
    file.output().write("abcdef", 6);
    // Shrinking to 3 also pulls the position back from 6 to the new end.
    CHECK(file.setSize(3));
    CHECK(file.size() == 3);
    CHECK(file.tell() == 3);
    CHECK(readAll(path) == "abc");
}
