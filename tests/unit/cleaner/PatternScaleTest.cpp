// Long texts: near-misses of 10 Ki and 1 Mi characters are decided correctly
// (each holds the last letter the pattern needs, so the engine cannot refuse
// it by a quick look for that letter and must walk the whole text)
// (the engine never gives up on them), and texts of 16 MiB (8 Mi characters)
// and of 16 Mi characters that keep the engine busy end in one ERROR record
// per giving-up test and a "not matching" answer, never in a crash.
#include "cleaner/patterns/ContentPatterns.h"
#include "TestSinks.h"
#include "cleaner/composition/DrevanixCleaner.h"
#include "cleaner/scans/MaliciousContent.h"
#include "support/LogCapture.h"

#include <doctest/doctest.h>

#include <string>
#include <vector>

namespace {

// All sizes count characters: 10 Ki is 10240 characters and 1 Mi is 1048576.
constexpr size_t k10K = 10 * 1024;
constexpr size_t k1M = 1024 * 1024;
constexpr size_t k16MiB = 8 * 1024 * 1024;  // characters: 16 MiB of UTF-16
constexpr size_t k16M = 16 * 1024 * 1024;

// head + unit repeated + tail, exactly `size` characters (the repetition is
// cut to fit).
std::wstring filled(const std::wstring& head, const std::wstring& unit, size_t size, const std::wstring& tail = L"")
{
    // The body is the span between head and tail. Whole units are appended while they fit, and the
    // rest is padded with 'x'. For example, head "ab", unit "xyz", size 10 and tail "c" give a
    // body of 7: two units, one 'x', then the tail. The size must be at least head plus tail.
    std::wstring text = head;
    size_t body = size - head.size() - tail.size();
    text.reserve(size);
    while (text.size() - head.size() + unit.size() <= body) text += unit;
    text.append(body - (text.size() - head.size()), L'x');
    text += tail;
    return text;
}

// Selects which entry point run calls.
enum class Test { Malicious, Mshta, Xsw, RegRead, QuotedPath };

struct Case {
    const char* what;
    Test test;
    std::wstring head, unit, tail;
    std::wstring expected;  // L"1"/L"0" for the yes/no tests, the text for the others
};

// Yes or no answers become "1" or "0", so one string comparison serves every test. "?" is returned
// only for a value outside the enum.
std::wstring run(Test test, const std::wstring& text)
{
    switch (test) {
    case Test::Malicious: {
        // A fresh cleaner and empty name list are made for each call.
        DrevanixCleaner cleaner(testSinks.run, testSinks.system);
        XswKeyNames names;
        return isMaliciousContent(cleaner.context, text, names) ? L"1" : L"0";
    }
    case Test::Mshta: return isMshtaCommand(testSinks.matcher, testSinks.log, text) ? L"1" : L"0";
    case Test::Xsw: return isXswScript(testSinks.matcher, testSinks.log, text) ? L"1" : L"0";
    case Test::RegRead: return extractRegReadKeyName(testSinks.matcher, testSinks.log, text);
    case Test::QuotedPath: return findQuotedHivePath(testSinks.matcher, testSinks.log, text);
    }
    return L"?";
}

const std::vector<Case>& longCases()
{
    // Each near-miss repeats units that never complete the last required piece, such as "RunHTML "
    // without "Application". The matching hit case supplies that piece in the tail. "Line feed at
    // the end" fails because '.' does not match \n.
    static const std::vector<Case> cases = {
        {"A1 near-miss", Test::Malicious, L"rundll32 ", L"javascript:mshtml RunHTML ", L"", L"0"},
        {"A1 hit at the end", Test::Malicious, L"rundll32 ", L"javascript:mshtml RunHTML ", L"RunHTMLApplication", L"1"},
        {"A1 line feed at the end", Test::Malicious, L"rundll32 javascript:mshtml RunHTMLApplication", L" ", L"\n",
         L"0"},
        {"A2 near-miss", Test::Malicious, L"mshta \"", L"<script>WScript.Shell ", L"\"", L"0"},
        {"A2 hit at the end", Test::Malicious, L"mshta \"", L"<script>WScript.Shell ", L"x</script>\"", L"1"},
        {"A3 near-miss", Test::Malicious, L"cmd.exe ", L"powershell Download ", L"", L"0"},
        {"A3 hit at the end", Test::Malicious, L"cmd.exe ", L"powershell Download ", L"http x", L"1"},
        {"A4 near-miss", Test::Malicious, L"mshta javascript:", L"ActiveXObject WScript..Shell ", L"", L"0"},
        {"A4 hit at the end", Test::Malicious, L"mshta javascript:", L"ActiveXObject WScript..Shell ", L"WScript.Shell x",
         L"1"},
        {"A4 blanks", Test::Malicious, L"mshta", L" ", L"javascript", L"0"},
        {"M1 near-miss", Test::Mshta, L"", L"mshta javascript :", L"", L"0"},
        {"M1 hit at the end", Test::Mshta, L"", L"mshta javascript :", L"javascript:", L"1"},
        {"M1 short lines", Test::Mshta, L"", L"mshta x:\n", L"", L"0"},
        {"M2 near-miss", Test::Mshta, L"", L"mshta \"about:<script> ", L"", L"0"},
        {"M2 hit at the end", Test::Mshta, L"", L"mshta \"about:<script> ", L"x</script>\"", L"1"},
        {"X1 near-miss", Test::Xsw, L"x", L"ActiveXObject WScript..Shell ", L"", L"0"},
        {"X1 hit at the end", Test::Xsw, L"x", L"ActiveXObject WScript..Shell ", L"WScript.Shell x", L"1"},
        {"X1 short lines", Test::Xsw, L"", L"xActiveXObject WScript..Shell\n", L"", L"0"},
        {"R1 unclosed statements", Test::RegRead, L"", L"RegRead(\"HKCU\\\\software\\\\abc\\\\x", L"", L""},
        {"R1 closed at the end", Test::RegRead, L"", L"RegRead(\"HKCU\\\\software\\\\abc\\\\x", L"\");", L"abc"},
        {"R1 endless key name", Test::RegRead, L"RegRead(\"HKCU\\\\software\\\\", L"a", L"", L""},
        {"K1 no closing quote", Test::QuotedPath, L"\"HKCU\\", L"\\", L"", L""},
        {"K1 unclosed candidates", Test::QuotedPath, L"", L"\"HKCU\\a", L"", L""},
    };
    return cases;
}

// All cases share one LogCapture, so a record from any case fails the final check.
void checkDecidedAt(size_t size)
{
    LogCapture log(testSinks.log);
    for (const Case& c : longCases()) {
        CAPTURE(c.what);
        std::wstring text = filled(c.head, c.unit, size, c.tail);
        // Guards the filled arithmetic: a wrong length would test a different text than intended.
        REQUIRE(text.size() == size);
        std::wstring got = run(c.test, text);
        if (c.test == Test::QuotedPath && c.expected.empty()) {
            CHECK(got.empty());
        } else {
            CHECK(got == c.expected);
        }
    }
    // No test gave up: no ERROR record, nothing else either.
    CHECK(log.records().empty());
}

// Builds the exact text of the ERROR record a giving-up test writes, with the length given as the
// text's character count.
std::wstring gaveUp(const wchar_t* test, const wchar_t* pattern, size_t length)
{
    return std::wstring(L"ERROR: Pattern test ") + test + L" (" + pattern + L") gave up on a text of " +
           std::to_wstring(length) + L" characters: match limit exceeded; the text counts as not matching";
}

}  // namespace

TEST_CASE("texts of 10 Ki characters are decided, near-misses included")
{
    checkDecidedAt(k10K);
}

TEST_CASE("texts of 1 Mi characters are decided, near-misses included")
{
    checkDecidedAt(k1M);
}

TEST_CASE("texts of 3 Mi characters are still decided")
{
    // 3 × 1 Mi is 3145728 characters, still expected to finish without any record.
    checkDecidedAt(3 * k1M);
}

TEST_CASE("the quoted path of a long text is found whole")
{
    // The path is every character between the two quotes. Backslashes are not quotes, so K1's
    // [^"]+ runs to the closing quote, leaving size - 2 characters from index 1.
    std::wstring text = filled(L"\"HKCU\\", L"\\", k1M, L"\"");
    CHECK(findQuotedHivePath(testSinks.matcher, testSinks.log, text) == text.substr(1, text.size() - 2));
}

TEST_CASE("16 MiB that keep the engine busy: ERROR records and 'not matching'")
{
    struct BigCase {
        const char* what;
        Test test;
        std::wstring head, unit, tail;
        std::vector<std::pair<const wchar_t*, const wchar_t*>> gaveUpTests;  // test, pattern
    };
    // gaveUpTests lists, in the order the records should appear, each test and pattern name
    // expected to give up on that case.
    const std::vector<BigCase> cases = {
        {"A4 near-miss", Test::Malicious, L"mshta javascript:", L"ActiveXObject WScript..Shell ", L"",
         {{L"isMaliciousContent", L"A4"}}},
        // Would be a match, but the engine gives up before it gets there.
        {"A4 hit at the end", Test::Malicious, L"mshta javascript:", L"ActiveXObject WScript..Shell ",
         L"WScript.Shell x", {{L"isMaliciousContent", L"A4"}}},
        {"A1 pathological", Test::Malicious, L"rundll32 ", L"javascript:mshtml RunHTML ", L"",
         {{L"isMaliciousContent", L"A1"}}},
        {"A2 pathological", Test::Malicious, L"mshta \"", L"<script>WScript.Shell ", L"\"",
         {{L"isMaliciousContent", L"A2"}}},
        {"A3 pathological", Test::Malicious, L"cmd.exe ", L"powershell Download ", L"",
         {{L"isMaliciousContent", L"A3"}}},
        {"M1 and M2 near-miss", Test::Mshta, L"", L"mshta javascript :\"about:<script> ", L"",
         {{L"isMshtaCommand", L"M1"}, {L"isMshtaCommand", L"M2"}}},
        {"X1 near-miss", Test::Xsw, L"x", L"ActiveXObject WScript..Shell ", L"", {{L"isXswScript", L"X1"}}},
    };
    // The yes/no Malicious cases run at both sizes. The others run only at 8 Mi characters.
    for (size_t size : {k16MiB, k16M}) {
        for (const BigCase& c : cases) {
            if (size == k16M && c.test != Test::Malicious) continue;  // one size is enough for these
            CAPTURE(c.what);
            CAPTURE(size);
            // A LogCapture per case, so each case's records are compared alone.
            LogCapture log(testSinks.log);
            std::wstring text = filled(c.head, c.unit, size, c.tail);
            // Even "A4 hit at the end" must answer "0", because giving up counts as not matching.
            CHECK(run(c.test, text) == L"0");
            std::vector<std::wstring> expected;
            for (const auto& t : c.gaveUpTests) expected.push_back(gaveUp(t.first, t.second, size));
            CHECK(log.records() == expected);
        }
    }
}

TEST_CASE("16 Mi characters for the capturing tests: still decided, one candidate at a time")
{
    LogCapture log(testSinks.log);
    // Only the tail closes a statement. From the first RegRead, the final .+ runs over every later
    // repetition to the closing "); at the very end, so the key name is abc.
    std::wstring text = filled(L"", L"RegRead(\"HKCU\\\\software\\\\abc\\\\x", k16M, L"\");");
    CHECK(extractRegReadKeyName(testSinks.matcher, testSinks.log, text) == L"abc");
    // There is no closing quote anywhere, so no candidate can finish. The answer must be empty,
    // and no ERROR record may appear.
    text = filled(L"\"HKCU\\", L"\\", k16M);
    CHECK(findQuotedHivePath(testSinks.matcher, testSinks.log, text).empty());
    CHECK(log.records().empty());
}
