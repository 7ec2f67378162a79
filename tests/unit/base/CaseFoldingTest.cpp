#include <doctest/doctest.h>

#include "base/CaseFolding.h"

#include <cstdio>
#include <cwctype>
#include <string>

namespace {

// Texts with embedded NULs need their length spelled out.
template <size_t N>
std::wstring text(const wchar_t (&units)[N])
{
    return std::wstring(units, N - 1);
}

struct Pair {
    std::wstring a;
    std::wstring b;
    bool equal;
};

std::string shown(const std::wstring& w)
{
    std::string out;
    for (wchar_t c : w) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned>(c));
            out += hex;
        }
    }
    return out;
}

}  // namespace

TEST_CASE("the ASCII rule folds A-Z and a-z only")
{
    CHECK(asciiLower(text(L"LocalServer32")) == L"localserver32");
    // The neighbours of the letter ranges stay: @ [ ` {.
    CHECK(asciiLower(text(L"@AZ[`az{")) == L"@az[`az{");
    CHECK(asciiUpper(text(L"@AZ[`az{")) == L"@AZ[`AZ{");
    CHECK(asciiLower(text(L"A\0B")) == text(L"a\0b"));
    CHECK(asciiUpper(text(L"%userprofile%\0x")) == text(L"%USERPROFILE%\0X"));
    // Ä, ß, the Turkish İ and ı, the Kelvin sign, full-width A and a.
    const std::wstring beyond = text(L"\u00C4\u00E4\u00DF\u0130\u0131\u212A\uFF21\uFF41");
    CHECK(asciiLower(beyond) == beyond);
    CHECK(asciiUpper(beyond) == beyond);

    const Pair pairs[] = {
        {text(L"LocalServer32"), text(L"localserver32"), true},
        {text(L"WOW6432NODE"), text(L"Wow6432Node"), true},
        {text(L""), text(L""), true},
        {text(L"\u00C4"), text(L"\u00E4"), false},          // Ä, ä
        {text(L"stra\u00DFe"), text(L"STRASSE"), false},    // ß does not expand
        {text(L"I"), text(L"\u0131"), false},               // dotless ı
        {text(L"i"), text(L"\u0130"), false},               // dotted İ
        {text(L"K"), text(L"\u212A"), false},               // Kelvin sign
        {text(L"\uFF21"), text(L"\uFF41"), false},          // full-width A, a
        {text(L"A\0B"), text(L"a\0b"), true},
        {text(L"a\0b"), text(L"a\0c"), false},
        {text(L"a"), text(L"a\0"), false},
    };
    for (const Pair& p : pairs) {
        CAPTURE(shown(p.a));
        CAPTURE(shown(p.b));
        CHECK(asciiEqualIgnoringCase(p.a, p.b) == p.equal);
        CHECK(asciiEqualIgnoringCase(p.b, p.a) == p.equal);
    }
    // Only the given length counts; a prefix and what follows it.
    CHECK(asciiEqualIgnoringCase(L"SYSTEM32\\drivers", L"system32", 8));
    CHECK_FALSE(asciiEqualIgnoringCase(L"SYSTEM3\u00C4", L"system3\u00E4", 8));
    CHECK(asciiStartsWithIgnoringCase(L"\\REGISTRY\\machine\\Software", L"\\Registry\\Machine"));
    CHECK(asciiStartsWithIgnoringCase(L"x", L""));
    CHECK_FALSE(asciiStartsWithIgnoringCase(L"\\Registry", L"\\Registry\\Machine"));
    CHECK_FALSE(asciiStartsWithIgnoringCase(L"\u00C4x", L"\u00E4"));

    // The C runtime in the "C" locale (which the program never leaves) folds
    // the same units, so code that folded with towlower/towupper folds alike.
    int differing = 0;
    for (unsigned c = 0; c <= 0xFFFF; ++c) {
        const wchar_t unit = static_cast<wchar_t>(c);
        if (asciiLower(unit) != static_cast<wchar_t>(towlower(unit)) ||
            asciiUpper(std::wstring(1, unit))[0] != static_cast<wchar_t>(towupper(unit)))
            ++differing;
    }
    CHECK(differing == 0);
}

TEST_CASE("the upcase rule upper-cases unit by unit, without locale or expansion")
{
    const Pair pairs[] = {
        {text(L"Software"), text(L"SOFTWARE"), true},
        {text(L""), text(L""), true},
        {text(L"\u00C4pfel"), text(L"\u00E4PFEL"), true},   // Ä, ä
        {text(L"\uFF21"), text(L"\uFF41"), true},           // full-width A, a
        {text(L"stra\u00DFe"), text(L"STRASSE"), false},    // ß does not expand
        {text(L"\u00DF"), text(L"\u1E9E"), false},          // ß, capital ẞ
        {text(L"i"), text(L"I"), true},                     // no Turkish locale
        {text(L"\u0130"), text(L"I"), false},               // dotted İ
        {text(L"\u0130"), text(L"i"), false},
        {text(L"k"), text(L"\u212A"), false},               // Kelvin sign
        {text(L"A\0b"), text(L"a\0B"), true},               // NUL is a unit like any other
        {text(L"a\0b"), text(L"a\0c"), false},
        {text(L"a"), text(L"a\0"), false},
    };
    for (const Pair& p : pairs) {
        CAPTURE(shown(p.a));
        CAPTURE(shown(p.b));
        CHECK(upcaseEqualIgnoringCase(p.a, p.b) == p.equal);
        CHECK(upcaseEqualIgnoringCase(p.b, p.a) == p.equal);
    }
}

TEST_CASE("the user locale rule compares linguistically up to the first NUL")
{
    struct Row {
        const wchar_t* a;
        const wchar_t* b;
        bool equal;
    };
    const Row rows[] = {
        {L"DLLHOST.EXE", L"dllhost.exe", true},
        {L"RegSvr32.exe", L"regsvr32.exe", true},
        {L"\u00C4", L"\u00E4", true},               // Ä, ä
        {L"stra\u00DFe", L"strasse", true},         // ß is "ss" in the language
        {L"regsvr32.exe", L"regsvr33.exe", false},
        {L"dllhost.exe", L"dllhost.ex", false},
        {L"a\0b", L"a\0c", true},                   // the texts end at NUL
    };
    for (const Row& r : rows) {
        CAPTURE(shown(r.a));
        CAPTURE(shown(r.b));
        CHECK(userLocaleEqualIgnoringCase(r.a, r.b) == r.equal);
        CHECK(userLocaleEqualIgnoringCase(r.b, r.a) == r.equal);
    }
}

TEST_CASE("upcase is the upcase rule's fold")
{
    CHECK(upcase(L"Software\\Ärger\u00DF") == L"SOFTWARE\\\u00C4RGER\u00DF");
    CHECK(upcase(std::wstring(L"a\0b", 3)) == std::wstring(L"A\0B", 3));
    CHECK(upcase(L"") == L"");
}
