// The manipulators' texts and colours.
#include "log/Manipulators.h"

#include <doctest/doctest.h>

#include <cwctype>

TEST_CASE("LogHex: upper-case hexadecimal, zero-padded to the width")
{
    struct Case {
        uint64_t value;
        int width;
        const wchar_t* text;
    };
    // Width is only a minimum: 0x1234 at width 2 gives "1234", width 0 gives no padding, and
    // values past 32 bits print in full.
    const Case cases[] = {
        {5, 8, L"00000005"},          {0xC0000022, 8, L"C0000022"}, {0, 8, L"00000000"},
        {0xFFFFFFFF, 8, L"FFFFFFFF"}, {0x1234, 2, L"1234"},         {0x123456789AULL, 8, L"123456789A"},
        {0xabc, 0, L"ABC"},
    };
    for (const Case& c : cases) {
        LogHex hex(c.value, c.width);
        CHECK(hex.text() == c.text);
        // LogHex always carries colour 0.
        CHECK(hex.color() == 0);
    }
}

TEST_CASE("LogHorizontalLine: a run of '-', 80 for 0 or -1")
{
    // 0 and -1 both give the default 80 dashes.
    CHECK(LogHorizontalLine(0).text() == std::wstring(80, L'-'));
    CHECK(LogHorizontalLine(-1).text() == std::wstring(80, L'-'));
    CHECK(LogHorizontalLine(79).text() == std::wstring(79, L'-'));
    CHECK(LogHorizontalLine(1).text() == L"-");
}

TEST_CASE("LogBoolean, ConsoleColor and LogDateTime")
{
    CHECK(LogBoolean(true).text() == L"True");
    CHECK(LogBoolean(false).text() == L"False");
    ConsoleColor colour(12);
    CHECK(colour.text().empty());
    CHECK(colour.color() == 12);

    const std::wstring stamp = LogDateTime().text();
    REQUIRE(stamp.size() == 23);
    // A 'd' marks a digit position; every other character must match exactly, and CAPTURE names
    // the failing index.
    const std::wstring shape = L"dddd.dd.dd dd:dd:dd.ddd";
    for (size_t i = 0; i < shape.size(); ++i) {
        CAPTURE(i);
        if (shape[i] == L'd')
            CHECK(iswdigit(stamp[i]));
        else
            CHECK(stamp[i] == shape[i]);
    }
}
