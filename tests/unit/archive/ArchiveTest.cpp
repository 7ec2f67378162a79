// The archive writer and the content digest, against real files in a
// scratch directory.
#include "archive/ArchiveFile.h"
#include "archive/ContentDigest.h"
#include "archive/Zipper.h"
#include "support/ScratchDirectory.h"
#include "support/ZipListing.h"

#include <doctest/doctest.h>

#include <windows.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace {

// sizeof includes the terminating zero, so entries added with sizeof(kData) hold 11 bytes, the
// zero among them.
const char kData[] = "some bytes";

}  // namespace

TEST_CASE("md5Hex: the RFC 1321 test vectors, upper case")
{
    struct Case {
        std::string input;
        const wchar_t* digest;
    };
    const Case cases[] = {
        {"", L"D41D8CD98F00B204E9800998ECF8427E"},
        {"abc", L"900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", L"F96B697D7CB7938D525A2F31AAF161D0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         L"57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.input);
        CHECK(md5Hex(c.input.data(), c.input.size()) == c.digest);
    }
}

TEST_CASE("contentDigest: the MD5 of the code units and the zero unit")
{
    // contentDigest hashes the UTF-16LE code units followed by one zero unit; the next check
    // recomputes it with md5Hex over exactly those six bytes.
    CHECK(contentDigest(L"ab") == L"6179DE1560BCA6923F44921154A7C6EA");  // 61 00 62 00 00 00
    CHECK(contentDigest(L"") == L"C4103F122D27677C9DB144CAE1394A66");    // 00 00
    const unsigned char bytes[] = {0x61, 0x00, 0x62, 0x00, 0x00, 0x00};
    CHECK(md5Hex(bytes, sizeof(bytes)) == contentDigest(L"ab"));
    // The length of the wstring counts, not its C-string form, so an inner NUL gives a different
    // digest.
    CHECK(contentDigest(std::wstring(L"a\0b", 3)) != contentDigest(L"ab"));
}

TEST_CASE("narrowName: every code unit becomes its low byte")
{
    CHECK(narrowName(L"autorun_js_AB.log") == "autorun_js_AB.log");
    // Only the low byte of each unit survives: U+0416 becomes 0x16, U+4E2D becomes 0x2D and U+00E9
    // becomes 0xE9.
    CHECK(narrowName(L"xsw_value_\u0416\u4E2D\u00E9x") == std::string("xsw_value_\x16\x2D\xE9x"));
    CHECK(narrowName(std::wstring(L"a\0b", 3)) == std::string("a\0b", 3));
    CHECK(narrowName(L"") == "");
}

TEST_CASE("Zipper: refusals")
{
    ScratchDirectory dir;
    utils::Zipper zip;
    // Before open, both ways of adding fail.
    CHECK_FALSE(zip.addData(L"name", kData, sizeof(kData)));  // nothing open
    CHECK_FALSE(zip.addFile(dir.file(L"any")));
    CHECK_FALSE(zip.open(dir.file(L"missing\\a.zip"), false, kArchivePassword));
    // The system's own error of the file that could not be created.
    CHECK(zip.lastError() == ERROR_PATH_NOT_FOUND);
    CHECK_FALSE(zip.addData(L"name", kData, sizeof(kData)));
    CHECK_FALSE(zip.finish());

    REQUIRE(zip.open(dir.file(L"a.zip"), false, kArchivePassword));
    CHECK(zip.lastError() == 0);
    // An empty name, a null pointer and a zero size are each refused, so addData never stores an
    // empty entry; addFile of an empty file, below, does.
    CHECK_FALSE(zip.addData(L"", kData, sizeof(kData)));
    CHECK_FALSE(zip.addData(L"name", nullptr, sizeof(kData)));
    CHECK_FALSE(zip.addData(L"name", kData, 0));
    CHECK_FALSE(zip.addFile(L""));
    CHECK_FALSE(zip.addFile(dir.file(L"no such file")));
    // Finishing with no entries still leaves a complete archive on disk.
    CHECK(zip.finish());
    ZipListing listing = listZip(dir.file(L"a.zip"));
    CHECK(listing.complete);
    CHECK(listing.entries.empty());
}

TEST_CASE("Zipper: deflated, encrypted entries; append keeps what is there")
{
    ScratchDirectory dir;
    const std::wstring path = dir.file(L"a.zip");
    {
        utils::Zipper zip;
        REQUIRE(zip.open(path, false, kArchivePassword));
        CHECK(zip.addData(L"first.log", kData, sizeof(kData)));
        CHECK(zip.addData(L"second\u0416.log", kData, 4));
    }  // the destructor completes the archive
    ZipListing listing = listZip(path);
    REQUIRE(listing.complete);
    CHECK(entryNames(listing) == std::vector<std::string>{"first.log", "second\x16.log"});
    for (const ZipEntry& e : listing.entries) {
        // Method 8 is deflate, flag bit 1 marks an encrypted entry, and bit 0x800 staying clear
        // means names are stored as narrowed bytes, not marked as UTF-8.
        CHECK(e.method == 8);
        CHECK((e.flags & 1) == 1);
        CHECK((e.flags & 0x800) == 0);
    }
    CHECK(listing.entries[0].uncompressedSize == sizeof(kData));
    // The stored CRC is zlib's crc32 of the plain bytes, before compression and encryption.
    CHECK(listing.entries[0].crc == crc32(0, reinterpret_cast<const Bytef*>(kData), sizeof(kData)));
    CHECK(listing.entries[1].uncompressedSize == 4);

    utils::Zipper zip;
    // Opening with append set keeps the existing entries and adds after them.
    REQUIRE(zip.open(path, true, kArchivePassword));
    CHECK(zip.addData(L"third.log", kData, 1));
    zip.close();
    CHECK(entryNames(listZip(path)) == std::vector<std::string>{"first.log", "second\x16.log", "third.log"});

    // Create replaces an existing file.
    REQUIRE(zip.open(path, false, kArchivePassword));
    zip.close();
    listing = listZip(path);
    CHECK(listing.complete);
    CHECK(listing.entries.empty());
}

namespace {

// Returns 0 when the attributes cannot be read; otherwise joins the high and low halves into one
// 64-bit size.
uint64_t sizeOnDisk(const std::wstring& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::string contentOf(const std::wstring& path)
{
    // Opens the file for reading and reads it in one call; the REQUIRE fails the test on a short
    // read.
    RawFile file(0xFFFFFFFFu, 0xFFFFFFFFu, FileOpenRequest{path.c_str(), FileModeRead});
    std::string text(static_cast<size_t>(file.size()), '\0');
    if (!text.empty()) REQUIRE(file.read(&text[0], static_cast<uint32_t>(text.size())) == int32_t(text.size()));
    return text;
}

}  // namespace

TEST_CASE("ArchiveFile: writes gathered and patched in memory reach the file in one write")
{
    ScratchDirectory dir;
    const std::wstring path = dir.file(L"gathered.bin");
    std::unique_ptr<RawFile> raw(new RawFile(0xFFFFFFFFu, 0xFFFFFFFFu, FileOpenRequest{path.c_str(), FileModeCreate}));
    REQUIRE(raw->getError() == 0);
    ArchiveFile file(std::move(raw));
    CHECK(file.write("head", 4) == 4);
    CHECK(file.write("-data-", 6) == 6);
    CHECK(file.tell() == 10);
    // A header patched after its data, as the zip library does.
    REQUIRE(file.seek(0, FILE_BEGIN));
    CHECK(file.write("HE", 2) == 2);
    REQUIRE(file.seek(10, FILE_BEGIN));
    // Writes and seeks inside the gathered bytes have not touched the file yet: no system write
    // and a size of 0.
    CHECK(file.raw().systemWriteCount() == 0);
    CHECK(sizeOnDisk(path) == 0);
    REQUIRE(file.flush());
    CHECK(file.raw().systemWriteCount() == 1);
    CHECK(contentOf(path) == "HEad-data-");

    // Going on after a flush, and a seek outside what is gathered, which
    // writes it first; the position is kept across the flush.
    CHECK(file.write("tail", 4) == 4);
    REQUIRE(file.seek(2, FILE_BEGIN));
    // After the flush only "tail" at 10..14 is gathered, so seeking to 2 lies outside it and
    // writes "tail" first, the second system write.
    CHECK(file.raw().systemWriteCount() == 2);
    CHECK(file.tell() == 2);
    CHECK(file.write("xy", 2) == 2);
    REQUIRE(file.seek(0, FILE_END));
    CHECK(file.tell() == 14);
    // The overwrite at 2..3 reached the file, and the end still sits at 14.
    CHECK(contentOf(path) == "HExy-data-tail");
}

TEST_CASE("Zipper: each entry is in the file once added, before the archive is finished")
{
    ScratchDirectory dir;
    const std::wstring path = dir.file(L"entries.zip");
    utils::Zipper zip;
    REQUIRE(zip.open(path, false, kArchivePassword));
    REQUIRE(zip.addData(L"first.log", kData, sizeof(kData)));
    const uint64_t afterFirst = sizeOnDisk(path);
    // 30 bytes is the fixed part of a zip local header and 9 the length of "first.log", so the
    // file already holds more than the header: the entry's data is written as it is added.
    CHECK(afterFirst > 30 + 9);
    REQUIRE(zip.addData(L"second.log", kData, sizeof(kData)));
    CHECK(sizeOnDisk(path) > afterFirst);
    CHECK(zip.finish());
    CHECK(entryNames(listZip(path)) == std::vector<std::string>{"first.log", "second.log"});
}

TEST_CASE("Zipper::addFile: the file's content in 1 MiB chunks, named after the file")
{
    ScratchDirectory dir;
    std::vector<unsigned char> big(3 * 1024 * 1024 + 17);
    // 3 MiB and 17 bytes make three full 1 MiB chunks and a last one of 17 bytes; the byte pattern
    // is cast from (i * 131) >> 3 so the content is not uniform.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>((i * 131) >> 3);
    REQUIRE(ScratchDirectory::write(dir.file(L"big.bin"), big));
    REQUIRE(ScratchDirectory::write(dir.file(L"empty.bin"), {}));
    utils::Zipper zip;
    REQUIRE(zip.open(dir.file(L"a.zip"), false, kArchivePassword));
    CHECK(zip.addFile(dir.file(L"big.bin")));
    CHECK(zip.addFile(dir.file(L"empty.bin")));
    CHECK(zip.finish());
    ZipListing listing = listZip(dir.file(L"a.zip"));
    REQUIRE(listing.complete);
    CHECK(entryNames(listing) == std::vector<std::string>{"big.bin", "empty.bin"});
    CHECK(listing.entries[0].uncompressedSize == big.size());
    CHECK(listing.entries[0].crc == crc32(0, big.data(), static_cast<uInt>(big.size())));
    // An empty file still becomes an entry, of size 0.
    CHECK(listing.entries[1].uncompressedSize == 0);
}

TEST_CASE("ZipperSafe: a complete archive on disk after every call")
{
    ScratchDirectory dir;
    const std::wstring path = dir.file(L"safe.zip");
    // A ZipperSafe that was never opened refuses every addition.
    utils::ZipperSafe never;
    CHECK_FALSE(never.addData(L"x", kData, 1));

    utils::ZipperSafe safe;
    // The path already holds 100 bytes that are no archive; open must replace them.
    REQUIRE(ScratchDirectory::write(path, std::vector<unsigned char>(100, 'x')));
    REQUIRE(safe.open(path, false, kArchivePassword));
    ZipListing listing = listZip(path);
    CHECK(listing.complete);  // the old file was replaced by an empty archive
    CHECK(listing.entries.empty());
    // After each addition the file is a complete archive with one more entry, so every call leaves
    // a finished archive behind.
    for (int i = 1; i <= 3; ++i) {
        CHECK(safe.addData(L"entry" + std::to_wstring(i), kData, sizeof(kData)));
        listing = listZip(path);
        CHECK(listing.complete);
        CHECK(listing.entries.size() == static_cast<size_t>(i));
    }
    // A refused addition leaves the archive as it was, still 3 entries.
    CHECK_FALSE(safe.addData(L"", kData, 1));
    CHECK(listZip(path).entries.size() == 3);
    REQUIRE(ScratchDirectory::write(dir.file(L"f.txt"), {'a', 'b'}));
    CHECK(safe.addFile(dir.file(L"f.txt")));
    CHECK(entryNames(listZip(path)).back() == "f.txt");

    safe.close();  // forgets the path
    // After close the object no longer has a path, so additions fail and the file keeps its 4
    // entries.
    CHECK_FALSE(safe.addData(L"late", kData, 1));
    CHECK(listZip(path).entries.size() == 4);

    utils::ZipperSafe missing;
    CHECK_FALSE(missing.open(dir.file(L"missing\\x.zip"), false, kArchivePassword));
    CHECK_FALSE(missing.addData(L"x", kData, 1));
}
