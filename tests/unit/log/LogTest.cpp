/*
 * The cases check the bytes a LogFile leaves on disk: a FF FE mark, UTF-16LE text as written,
 * truncation on reopen, the time-stamped record prefixes, and writeFormatted's limits. Each case
 * writes into a ScratchDir file and reads it back with readAll.
 */
#include "log/LogFile.h"
#include "log/Manipulators.h"
#include "log/Records.h"
#include "support/ScratchDir.h"

#include <doctest/doctest.h>

#include <cwchar>
#include <regex>

namespace {
// This gives the raw in-memory bytes, which are UTF-16LE because wchar_t is 2 bytes on Windows.
std::string utf16(const std::wstring& text)
{
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
}
}  // namespace

TEST_CASE("manipulator texts")
{
    CHECK(LogHex(5, 8).text() == L"00000005");
    CHECK(LogHex(0xC0000022u, 8).text() == L"C0000022");
    // The width is a minimum only; nine digits are not cut to four.
    CHECK(LogHex(0x123456789ULL, 4).text() == L"123456789");
    CHECK(LogHorizontalLine(0).text() == std::wstring(80, L'-'));
    CHECK(LogHorizontalLine(-1).text() == std::wstring(80, L'-'));
    CHECK(LogHorizontalLine(79).text() == std::wstring(79, L'-'));
    CHECK(LogBoolean(true).text() == L"True");
    CHECK(LogBoolean(false).text() == L"False");
    CHECK(ConsoleColor(14).text().empty());
    CHECK(ConsoleColor(14).color() == 14);
    std::wstring stamp = LogDateTime().text();
    CHECK(stamp.size() == 23);
    CHECK(std::regex_match(std::string(stamp.begin(), stamp.end()),
                           std::regex(R"(\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}\.\d{3})")));
}

TEST_CASE("a log file starts with FF FE, stores UTF-16LE as written, truncates on reopen")
{
    ScratchDir dir;
    std::wstring path = dir.file(L"run.log");
    LogFile log;
    CHECK_FALSE(log.write(L"x"));
    // Writing to a closed log differs by form: write() returns false, while operator<< throws.
    CHECK_THROWS_AS(log << L"x", LoggerException);
    REQUIRE(log.open(path));
    CHECK(log.write(L""));
    // A std::wstring keeps its embedded NUL ("a\0b" is 3 characters), but the literal "c\0d" stops
    // at its NUL.
    log << L"[" << LogHex(0xAB, 8) << L"] - " << -1 << std::wstring(L"a\0b", 3) << L"c\0d" << L"\r\n";
    CHECK(readAll(path) == std::string("\xff\xfe") + utf16(std::wstring(L"[000000AB] - -1a\0bc\r\n", 21)));
    // Reopening the same path truncates the file, so only "second" remains after the mark.
    REQUIRE(log.open(path));
    log << L"second";
    CHECK(readAll(path) == std::string("\xff\xfe") + utf16(L"second"));
    log.close();
    // A second close is accepted.
    log.close();
    CHECK_FALSE(log.write(L"x"));
}

TEST_CASE("a record starts with the bracketed local time, \" - \" and the level word")
{
    struct Case {
        ILogger& (*start)(ILogger&);
        const wchar_t* level;
    };
    const Case cases[] = {
        {startRecord, L""},
        {startInfo, L"INFO: "},
        {startWarning, L"WARNING: "},
        {startError, L"ERROR: "},
    };
    ScratchDir dir;
    const std::wstring path = dir.file(L"records.log");
    for (const Case& c : cases) {
        CAPTURE(std::string(c.level, c.level + std::wcslen(c.level)));
        LogFile log;
        REQUIRE(log.open(path));
        c.start(log) << std::wstring(L"m\0x", 3) << L"\r\n";
        const std::string bytes = readAll(path);
        const std::wstring body = L"] - " + std::wstring(c.level) + std::wstring(L"m\0x\r\n", 5);
        // FF FE, "[", 23 characters of time, then the fixed rest.
        REQUIRE(bytes.size() == 2 + 2 * (1 + 23 + body.size()));
        CHECK(bytes.substr(0, 4) == std::string("\xff\xfe") + utf16(L"["));
        std::wstring stamp;
        for (size_t i = 0; i < 23; ++i)
            stamp += static_cast<wchar_t>(static_cast<unsigned char>(bytes[4 + 2 * i]) |
                                          static_cast<unsigned char>(bytes[5 + 2 * i]) << 8);
        CHECK(std::regex_match(std::string(stamp.begin(), stamp.end()),
                               std::regex(R"(\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}\.\d{3})")));
        CHECK(bytes.substr(4 + 2 * 23) == utf16(body));
    }
    LogFile closed;
    CHECK_THROWS_AS(startRecord(closed), LoggerException);
    CHECK_THROWS_AS(startError(closed), LoggerException);
}

TEST_CASE("a log file that cannot be created answers false and refuses writes")
{
    LogFile log;
    CHECK_FALSE(log.open(L"Z:\\no\\such\\directory\\run.log"));
    CHECK_FALSE(log.write(L"x"));
}

TEST_CASE("writeFormatted formats, truncates at 1000 characters and never throws")
{
    ScratchDir dir;
    std::wstring path = dir.file(L"fmt.log");
    LogFile log;
    REQUIRE(log.open(path));
    CHECK(writeFormatted(log, L"%d-%ls", 42, L"x"));
    // A format that produces no text answers false.
    CHECK_FALSE(writeFormatted(log, L"%ls", L""));
    std::wstring longText(1500, L'y');
    CHECK(writeFormatted(log, L"%ls", longText.c_str()));
    std::string content = readAll(path);
    // The second write keeps 999 of the 1500 'y's, so the file holds 2 + (4 + 999) * 2 = 2008
    // bytes.
    CHECK(content.size() == 2 + (4 + 999) * 2);
    LogFile closed;
    CHECK_FALSE(writeFormatted(closed, L"%d", 1));
}
