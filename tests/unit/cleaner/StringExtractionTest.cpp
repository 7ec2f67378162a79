// String extraction from binary files: the documented edge cases, agreement
// with the whole-file algorithm on files that cross the reading chunks, and
// bounded memory on a 2 GB file.
#include <doctest/doctest.h>

#include "cleaner/scans/StartupFolderScan.h"
#include "cleaner/patterns/StringExtraction.h"
#include "support/TempDir.h"

#include <windows.h>
#include <winioctl.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// The whole-file algorithm, straight from its description: the file in
// memory, three passes, runs of at least 4 printable units ended by a
// non-printable one.
std::vector<std::wstring> referenceStrings(const std::string& bytes)
{
    std::vector<std::wstring> out;
    // Collects runs of units in 0x20..0x7E. A run is kept only when a non-printable unit ends it,
    // so a run still open at the end of the units is dropped. With "AAAA\0BBBBB", AAAA is kept at
    // the zero byte and BBBBB is lost.
    auto pass = [&](const std::vector<uint32_t>& units) {
        std::wstring run;
        for (uint32_t u : units) {
            if (u >= 0x20 && u <= 0x7E) {
                run.push_back(static_cast<wchar_t>(u));
            } else {
                if (run.size() >= 4) out.push_back(run);
                run.clear();
            }
        }
    };
    const size_t size = bytes.size();
    // Goes through uint8_t so bytes above 0x7F do not sign-extend into large units.
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])); };
    std::vector<uint32_t> units;
    for (size_t i = 0; i < size; ++i) units.push_back(b(i));
    pass(units);
    units.clear();
    // The even pass pairs bytes little-endian from offset 0, so "R\0" becomes 0x0052. An odd last
    // byte has no partner and is skipped, which leaves its run open.
    for (size_t i = 0; i + 1 < size; i += 2) units.push_back(b(i) | (b(i + 1) << 8));
    pass(units);
    units.clear();
    // The size check keeps size - 1 from wrapping on an empty file.
    if (size > 0) {
        // The odd pass pairs bytes from offset 1. For size 10, (10 - 1) / 2 = 4 pairs cover bytes
        // 1..8.
        for (size_t k = 0; k < (size - 1) / 2; ++k) units.push_back(b(1 + 2 * k) | (b(2 + 2 * k) << 8));
        // On an even size the last byte has no partner, and a zero unit stands in for it. This
        // closes the open run, which is how "\x01ABCD\x01" in UTF-16 yields ABCD. On an odd size
        // nothing is added and the run stays open.
        if (size % 2 == 0) units.push_back(0);
    }
    pass(units);
    return out;
}

// Makes UTF-16LE bytes from ASCII by giving every character a zero high byte.
std::string utf16(const std::string& ascii)
{
    std::string out;
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

std::string narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

std::vector<std::string> narrowAll(const std::vector<std::wstring>& list)
{
    std::vector<std::string> out;
    for (const std::wstring& s : list) out.push_back(narrow(s));
    return out;
}

// Writes the bytes to a fixed file name in dir, so each call replaces the previous sample. The
// extraction must succeed.
std::vector<std::string> extract(const TempDir& dir, const std::string& bytes)
{
    std::wstring path = dir / L"sample.bin";
    REQUIRE(TempDir::writeFile(path, bytes));
    std::vector<std::wstring> list;
    REQUIRE(extractStrings(path, list));
    return narrowAll(list);
}

// Empty needles are skipped, so a list holding only empty needles never matches.
bool anyContains(const std::vector<std::wstring>& strings, const std::vector<std::wstring>& needles)
{
    for (const std::wstring& s : strings)
        for (const std::wstring& n : needles)
            if (!n.empty() && s.find(n) != std::wstring::npos) return true;
    return false;
}

// A pseudo-random mix of printable text, UTF-16 text at both parities and
// binary noise, with long runs that cross the reading chunks.
std::string mixedContent(uint32_t seed, size_t size)
{
    std::string out;
    // A linear congruential step returning 15 bits. The same seed always gives the same content,
    // so a failing size can be reproduced.
    uint32_t x = seed;
    auto next = [&]() {
        x = x * 1103515245u + 12345u;
        return (x >> 16) & 0x7FFF;
    };
    while (out.size() < size) {
        // The five pieces are: up to 6 zero bytes, an ASCII run of one letter, a UTF-16 run of one
        // capital, a single random byte, and a run of 40 or 70000 bytes of one of five letters.
        // The long runs are what make straddling a chunk boundary likely.
        switch (next() % 5) {
        case 0: out.append(next() % 7, '\0'); break;
        case 1: out.append(std::string(1 + next() % 9, static_cast<char>('a' + next() % 26))); break;
        case 2: out.append(utf16(std::string(1 + next() % 12, static_cast<char>('A' + next() % 26)))); break;
        case 3: out.push_back(static_cast<char>(next() & 0xFF)); break;
        case 4: out.append(std::string(next() % 3 == 0 ? 70000 : 40, static_cast<char>('k' + next() % 5))); break;
        }
    }
    // Cuts the last piece so the file has exactly the wanted size. This may split a UTF-16 pair or
    // leave a run open at the end.
    out.resize(size);
    return out;
}

}  // namespace

TEST_CASE("the documented small files")
{
    TempDir dir;
    // Each case is checked against both extractStrings and referenceStrings, so the reference is
    // held to the documented results too. In "abcdefgh\n", pairs such as 'a','b' form 0x6261,
    // outside the printable range, so the 16-bit passes add nothing.
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> strings;
    } cases[] = {
        {"the 10-byte file: the open run at the end is not a string",
         std::string("AAAA\0BBBBB", 10), {"AAAA"}},
        {"RegRead in UTF-16 at an even offset is found by the even pass",
         utf16("RegRead") + std::string(2, '\0'), {"RegRead"}},
        {"RegRead in UTF-16 at an odd offset is found by the odd pass",
         std::string(1, '\x01') + utf16("RegRead") + std::string(2, '\0'), {"RegRead"}},
        {"an empty file", std::string(), {}},
        {"one byte", std::string("A"), {}},
        {"runs of three are too short", std::string("abc\0def\0", 8), {}},
        {"the byte strings come before the 16-bit ones",
         std::string("text\0", 5) + std::string(1, '\0') + utf16("wide") + std::string(2, '\0'), {"text", "wide"}},
        {"an even size closes the odd pass with a zero unit",
         std::string("\x01", 1) + utf16("ABCD") + std::string("\x01", 1), {"ABCD"}},
        {"an odd size leaves the odd pass open",
         std::string("\x01", 1) + utf16("ABCD"), {}},
        {"the even pass ignores an odd last byte and leaves its run open",
         utf16("ABCD") + std::string("\x01", 1), {}},
        {"printable bytes pair into non-printable 16-bit units",
         std::string("abcdefgh\n", 9), {"abcdefgh"}},
    };
    for (const Case& c : cases) {
        CAPTURE(c.name);
        CHECK(extract(dir, c.bytes) == c.strings);
        CHECK(narrowAll(referenceStrings(c.bytes)) == c.strings);
    }
}

TEST_CASE("the strings are appended to the list")
{
    TempDir dir;
    std::wstring path = dir / L"a.bin";
    REQUIRE(TempDir::writeFile(path, std::string("first\0", 6)));
    std::vector<std::wstring> list = {L"kept"};
    REQUIRE(extractStrings(path, list));
    // Extraction appends after what the list already holds.
    CHECK(narrowAll(list) == std::vector<std::string>{"kept", "first"});
}

TEST_CASE("files that cannot be read give false and leave the list alone")
{
    TempDir dir;
    std::vector<std::wstring> list = {L"kept"};
    // found starts true, and the check at the end shows that a failed search does not write it.
    bool found = true;
    SUBCASE("a missing file")
    {
        CHECK_FALSE(extractStrings(dir / L"missing.lnk", list));
        CHECK_FALSE(fileStringsContain(dir / L"missing.lnk", {L"RegRead"}, found));
    }
    SUBCASE("a directory")
    {
        CHECK_FALSE(extractStrings(dir.path(), list));
        CHECK_FALSE(fileStringsContain(dir.path(), {L"RegRead"}, found));
    }
    SUBCASE("a file held open without sharing")
    {
        std::wstring path = dir / L"held.lnk";
        REQUIRE(TempDir::writeFile(path, std::string("RegRead\0", 8)));
        // A share mode of 0 makes every further open of the file fail while h is held.
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        REQUIRE(h != INVALID_HANDLE_VALUE);
        CHECK_FALSE(extractStrings(path, list));
        CHECK_FALSE(fileStringsContain(path, {L"RegRead"}, found));
        CloseHandle(h);
    }
    CHECK(list.size() == 1);
    CHECK(found);
}

TEST_CASE("reading in chunks gives exactly the strings of the whole-file algorithm")
{
    TempDir dir;
    // Sizes around the chunk size and its multiples, both parities.
    const size_t sizes[] = {262143, 262144, 262145, 524289, 600000, 786434};
    // Two variants per size with different seeds. The sizes straddle 262144 and its multiples:
    // 262143, 262144 and 262145, then 524289, and 786434, which is 3 × 262144 + 2.
    uint32_t seed = 7;
    for (size_t size : sizes) {
        for (int variant = 0; variant < 2; ++variant) {
            std::string bytes = mixedContent(seed++, size);
            CAPTURE(size);
            std::vector<std::wstring> expected = referenceStrings(bytes);
            std::wstring path = dir / L"mixed.bin";
            REQUIRE(TempDir::writeFile(path, bytes));
            std::vector<std::wstring> got;
            REQUIRE(extractStrings(path, got));
            CHECK(got == expected);
        }
    }
}

TEST_CASE("strings crossing a chunk boundary at every alignment")
{
    TempDir dir;
    const size_t chunk = 256 * 1024;
    for (size_t shift = 0; shift < 20; ++shift) {
        // The pattern starts 10 bytes before the chunk boundary and moves right by shift. This
        // puts the boundary at each of the first 20 positions inside "Reg" and the UTF-16
        // "RegRead" that follows. The byte pass alone already finds "RegR" before the first zero
        // byte.
        std::string bytes(chunk - 10 + shift, '\0');
        bytes += "Reg" + utf16("RegRead") + std::string(1, '\0') + utf16("xRegReadx") + std::string(3, '\0');
        // On odd shifts a trailing 0x7F, which is not printable, flips the file size to the other
        // parity.
        bytes += std::string(shift % 2, '\x7F');
        CAPTURE(shift);
        std::wstring path = dir / L"boundary.bin";
        REQUIRE(TempDir::writeFile(path, bytes));
        std::vector<std::wstring> got;
        REQUIRE(extractStrings(path, got));
        CHECK(got == referenceStrings(bytes));
        bool found = false;
        REQUIRE(fileStringsContain(path, {L"RegRead"}, found));
        // The streaming search must agree with a search of the reference list, whatever that
        // finds.
        CHECK(found == anyContains(referenceStrings(bytes), {L"RegRead"}));
    }
}

TEST_CASE("searching the strings agrees with searching the extracted list")
{
    TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::wstring> needles;
        bool found;
    } cases[] = {
        {"a needle in a byte string", std::string("run q\\w.xyz now\0", 16), {L".xyz"}, true},
        {"a needle in an open run at the end", std::string("\0run q\\w.xyz", 12), {L".xyz"}, false},
        {"a needle filling a run too short to count", std::string("\0.xy\0", 5), {L".xy"}, false},
        {"a needle as long as the shortest string", std::string("\0.xyz\0", 6), {L".xyz"}, true},
        {"a needle split by a non-printable unit", std::string("Reg\x01Read\0", 9), {L"RegRead"}, false},
        {"letter case counts", std::string("regread\0", 8), {L"RegRead"}, false},
        {"RegRead in UTF-16 at an odd offset", std::string(1, '\x05') + utf16("xRegRead") + std::string(2, '\0'),
         {L".abc", L"RegRead"}, true},
        {"the second of several needles", std::string("open c:\\p.qwe\0", 14), {L".abc", L".qwe"}, true},
        {"empty needles are ignored", std::string("anything\0", 9), {L"", L".none"}, false},
        {"no needles", std::string("anything\0", 9), {}, false},
        {"a needle at the end of a long run",
         std::string(1, '\0') + std::string(600000, 'z') + "RegRead" + std::string(1, '\0'), {L"RegRead"}, true},
        {"a needle at the start of a long open run",
         std::string(1, '\0') + "RegRead" + std::string(600000, 'z'), {L"RegRead"}, false},
    };
    for (const Case& c : cases) {
        CAPTURE(c.name);
        std::wstring path = dir / L"needle.lnk";
        REQUIRE(TempDir::writeFile(path, c.bytes));
        // found starts opposite to the expectation, so a search that never sets it fails the
        // check.
        bool found = !c.found;
        // The cases cover the boundaries. A needle in a run left open at the end is not found.
        // ".xy" fills a run of 3, too short to count, while ".xyz" is exactly 4. Letter case must
        // match. Runs of 600000 bytes span several chunks, and the open one is still dropped.
        REQUIRE(fileStringsContain(path, c.needles, found));
        CHECK(found == c.found);
        std::vector<std::wstring> list;
        REQUIRE(extractStrings(path, list));
        // The same verdict must come from searching the extracted list, tying the two functions
        // together.
        CHECK(anyContains(list, c.needles) == c.found);
    }
    for (uint32_t seed = 100; seed < 106; ++seed) {
        std::string bytes = mixedContent(seed, 300000);
        std::wstring path = dir / L"mixed.lnk";
        REQUIRE(TempDir::writeFile(path, bytes));
        std::vector<std::wstring> needles = {L"kkkkk", L"ABAB", L"zzzz"};
        bool found = false;
        REQUIRE(fileStringsContain(path, needles, found));
        // On random content the search is compared with the reference list rather than a fixed
        // answer.
        CHECK(found == anyContains(referenceStrings(bytes), needles));
    }
}

TEST_CASE("fileExtension takes the text after the last dot of the whole path")
{
    struct Case {
        const wchar_t* path;
        const wchar_t* extension;
    } cases[] = {
        {L"C:\\u\\Startup\\a.lnk", L"lnk"},
        {L"C:\\u\\Startup\\x.Lnk", L"Lnk"},
        {L"C:\\u\\q\\w.tar.xyz", L"xyz"},
        {L"C:\\u\\noext", L""},
        {L"C:\\u.d\\file", L"d\\file"},
        {L"C:\\u\\trailing.", L""},
        {L"C:\\u\\.", L""},
        {L"", L""},
    };
    for (const Case& c : cases) {
        CAPTURE(narrow(c.path));
        CHECK(narrow(fileExtension(c.path)) == narrow(c.extension));
    }
}

namespace {

using GetProcessMemoryInfo_t = BOOL(WINAPI*)(HANDLE, void*, DWORD);

// Laid out field for field like the PROCESS_MEMORY_COUNTERS structure that GetProcessMemoryInfo
// fills. cb carries the size of the structure to that call.
struct MemoryCounters {
    DWORD cb;
    DWORD PageFaultCount;
    SIZE_T PeakWorkingSetSize;
    SIZE_T WorkingSetSize;
    SIZE_T QuotaPeakPagedPoolUsage;
    SIZE_T QuotaPagedPoolUsage;
    SIZE_T QuotaPeakNonPagedPoolUsage;
    SIZE_T QuotaNonPagedPoolUsage;
    SIZE_T PagefileUsage;
    SIZE_T PeakPagefileUsage;
};

MemoryCounters memoryCounters()
{
    // Looked up once from psapi.dll through GetProcAddress and kept in a static. The REQUIRE below
    // fails the test when the lookup gave nothing.
    static GetProcessMemoryInfo_t query = reinterpret_cast<GetProcessMemoryInfo_t>(
        reinterpret_cast<void*>(GetProcAddress(LoadLibraryW(L"psapi.dll"), "GetProcessMemoryInfo")));
    MemoryCounters counters = {};
    counters.cb = sizeof counters;
    REQUIRE(static_cast<bool>(query));
    REQUIRE(query(GetCurrentProcess(), &counters, sizeof counters));
    return counters;
}

}  // namespace

TEST_CASE("a 2 GB file is searched in small memory")
{
    TempDir dir;
    std::wstring path = dir / L"huge.lnk";
    const uint64_t size = 2ull * 1024 * 1024 * 1024;
    {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        REQUIRE(h != INVALID_HANDLE_VALUE);
        DWORD ignored = 0;
        // Marks the file sparse so the long unwritten range need not be stored on disk.
        DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
        // The script reader's name in UTF-16 near the end, at an even offset.
        std::string tail = utf16("RegRead") + std::string(2, '\0');
        LARGE_INTEGER at;
        // The tail is written 64 bytes before the end, at an even offset. Its 16 bytes are
        // followed by 48 zero bytes. Zero units close the even pass's run, while the byte and odd
        // passes see only single letters or units like 0x5200. That leaves exactly one string,
        // "RegRead".
        at.QuadPart = static_cast<LONGLONG>(size - 64);
        REQUIRE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
        DWORD written = 0;
        REQUIRE(WriteFile(h, tail.data(), static_cast<DWORD>(tail.size()), &written, nullptr));
        at.QuadPart = static_cast<LONGLONG>(size);
        REQUIRE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
        // Sets the file length to exactly 2 GB after the tail.
        REQUIRE(SetEndOfFile(h));
        CloseHandle(h);
    }
    const MemoryCounters before = memoryCounters();

    bool found = false;
    REQUIRE(fileStringsContain(path, {L".xyz", L"RegRead"}, found));
    CHECK(found);
    std::vector<std::wstring> list;
    REQUIRE(extractStrings(path, list));
    CHECK(narrowAll(list) == std::vector<std::string>{"RegRead"});

    const MemoryCounters after = memoryCounters();
    // Peak private bytes and peak working set may each grow by at most 16 MB while reading 2 GB,
    // so the file cannot be held in memory whole.
    const SIZE_T limit = 16u * 1024 * 1024;
    CHECK(after.PeakPagefileUsage <= before.PeakPagefileUsage + limit);
    CHECK(after.PeakWorkingSetSize <= before.PeakWorkingSetSize + limit);
    MESSAGE("peak private bytes grew by " << (after.PeakPagefileUsage - before.PeakPagefileUsage) / 1024
                                          << " KB, peak working set by "
                                          << (after.PeakWorkingSetSize - before.PeakWorkingSetSize) / 1024 << " KB");
}
