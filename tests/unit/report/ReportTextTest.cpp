// Texts as the report keeps them: bounded copies, UTF-8 with nothing lost,
// and the ASCII form of the summary line.
#include "report/ReportText.h"

#include <doctest/doctest.h>

using report::boundedText;
using report::percentEncoded;
using report::toUtf8;
using report::utf16Hex;

TEST_CASE("UTF-16 to UTF-8: pairs joined, NULs kept, lone surrogates replaced and flagged")
{
    struct Case {
        std::wstring text;
        std::string utf8;
        bool valid;
    };
    const Case cases[] = {
        {L"", "", true},
        {L"Run", "Run", true},
        {std::wstring(L"Help\0er", 7), std::string("Help\0er", 7), true},
        {L"\x00e9\x20ac", "\xc3\xa9\xe2\x82\xac", true},
        {L"\xd83d\xde00", "\xf0\x9f\x98\x80", true},  // U+1F600 from its pair
        {L"a\xd800z", "a\xef\xbf\xbdz", false},       // high half alone
        {L"\xdc00", "\xef\xbf\xbd", false},           // low half alone
        {L"\xde00\xd83d", "\xef\xbf\xbd\xef\xbf\xbd", false},  // halves in the wrong order
        {L"x\xd83d", "x\xef\xbf\xbd", false},                   // high half at the end
    };
    for (const Case& c : cases) {
        CAPTURE(c.utf8);
        std::string out = "left over";
        CHECK(toUtf8(c.text, out) == c.valid);
        CHECK(out == c.utf8);
    }
}

TEST_CASE("hex carries every unit, low byte first")
{
    CHECK(utf16Hex(L"") == "");
    CHECK(utf16Hex(L"A") == "4100");
    CHECK(utf16Hex(std::wstring(L"a\0\xd800", 3)) == "6100000000d8");
}

TEST_CASE("bounded texts: short ones whole, long ones cut without splitting a pair")
{
    const report::Text shortText = boundedText(L"abc", L"entry.log", 4);
    CHECK(shortText.text == L"abc");
    CHECK(shortText.length == 3);
    CHECK_FALSE(shortText.truncated);
    CHECK(shortText.archiveEntry.empty());  // only a cut text points at the archive

    const report::Text cut = boundedText(L"abcdef", L"entry.log", 4);
    CHECK(cut.text == L"abcd");
    CHECK(cut.length == 6);
    CHECK(cut.truncated);
    CHECK(cut.archiveEntry == L"entry.log");

    // The limit falls between the halves of U+1F600: the pair goes whole.
    const report::Text pair = boundedText(L"abc\xd83d\xde00z", L"", 4);
    CHECK(pair.text == L"abc");
    CHECK(pair.truncated);
    std::string utf8;
    CHECK(toUtf8(pair.text, utf8));

    // A lone surrogate that really is in the text stays.
    const report::Text lone = boundedText(L"abc\xd83dxyz", L"", 4);
    CHECK(lone.text == L"abc\xd83d");

    const std::wstring megabyte(1 << 20, L'x');
    const report::Text big = boundedText(megabyte);
    CHECK(big.text.size() == report::kTextLimit);
    CHECK(big.length == megabyte.size());
}

TEST_CASE("percent encoding leaves printable ASCII alone")
{
    struct Case {
        std::wstring text;
        std::string encoded;
    };
    const Case cases[] = {
        {L"DrevanixCleaner.exe_20261212.101500.1234.json", "DrevanixCleaner.exe_20261212.101500.1234.json"},
        {L"My Cleaner.exe", "My%20Cleaner.exe"},
        {L"100%.exe", "100%25.exe"},
        {L"\x041e.exe", "%D0%9E.exe"},
        {L"a\tb\x7f", "a%09b%7F"},
        {L"\xd800", "%EF%BF%BD"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.encoded);
        CHECK(percentEncoded(c.text) == c.encoded);
    }
}
