// The compiled forms decide exactly as the plain ECMAScript patterns do: every
// test is compared with std::wregex (ECMAScript, icase) running the plain
// pattern on thousands of short texts made by mutating a matching text
// (tokens inserted, dropped, doubled, swapped, re-cased; line terminators,
// quotes and backslashes among them). Short texts only: std::wregex recurses
// once per character.
#include "cleaner/patterns/ContentPatterns.h"
#include "TestSinks.h"
#include "cleaner/composition/DrevanixCleaner.h"
#include "cleaner/scans/MaliciousContent.h"
#include "support/LogCapture.h"

#include <doctest/doctest.h>

#include <cwctype>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace {

// The plain patterns, as the cleaner describes them.
const wchar_t* const kPlainA1 = LR"re(rundll32.*javascript:.*mshtml.*RunHTMLApplication.*)re";
const wchar_t* const kPlainA2 = LR"re(mshta \".*\<script\>.+WScript\.Shell.+\<\/script\>.*\")re";
const wchar_t* const kPlainA3 = LR"re(cmd\.exe.+powershell.+Download.+http.+)re";
const wchar_t* const kPlainA4 = LR"re(mshta\s+javascript:.+ActiveXObject.+WScript\.Shell.+)re";
const wchar_t* const kPlainM1 = LR"re(mshta.+javascript:)re";
const wchar_t* const kPlainM2 = LR"re(mshta.+"about:<script>.+</script>")re";
const wchar_t* const kPlainR1 = LR"re(RegRead\("(HKLM|HKCU)\\\\software\\\\(Wow6432Node\\\\)?([^\\]+)\\\\.+"\);)re";
const wchar_t* const kPlainK1 = LR"re("(HK(?:CU|LM)\\[^"]+\\[^"]+)")re";
const wchar_t* const kPlainX1 = LR"re(.+ActiveXObject.+WScript.Shell.+)re";
// R1 with the Wow6432Node element taken whenever it is there (an atomic
// optional group, written as a lookahead and a back reference); the key name
// is group 4.
const wchar_t* const kTakenWowR1 =
    LR"re(RegRead\("(HKLM|HKCU)\\\\software\\\\(?=((Wow6432Node\\\\)?))\2([^\\]+)\\\\.+"\);)re";

// Every reference regex is built with the ECMAScript grammar and case folding, so all comparisons
// read the plain patterns the same way.
std::wregex plain(const wchar_t* pattern)
{
    return std::wregex(pattern, std::regex_constants::ECMAScript | std::regex_constants::icase);
}

// Compares case-insensitively with the 11-letter element name, lowering each character of the
// text. Any other length returns false before comparing, so an empty string is never taken for the
// element.
bool isWow(const std::wstring& s)
{
    static const wchar_t w[] = L"wow6432node";
    if (s.size() != 11) return false;
    for (size_t i = 0; i < 11; ++i)
        if (std::towlower(s[i]) != w[i]) return false;
    return true;
}

// Each call to next copies the canonical tokens, applies zero to four random edits, and then joins
// the tokens, re-casing some of them. With a given seed the mt19937 engine always yields the same
// run of texts, so a failure can be repeated.
class TextMaker {
public:
    TextMaker(std::vector<std::wstring> canonical, std::vector<std::wstring> words, unsigned seed)
        : canonical_(std::move(canonical)), pool_(std::move(words)), rng_(seed)
    {
        const wchar_t* common[] = {L"x", L" ", L"\"", L"\\", L"\\\\", L"\n", L"\r", L"\u2028", L"\u2029", L"\t",
                                   L"(", L")", L";", L":", L".", L"'", L"\u00E9", L"\u0085", L"ab"};
        for (const wchar_t* c : common) pool_.push_back(c);
        // The NUL is added with an explicit count because a wchar_t* literal would end at it.
        pool_.push_back(std::wstring(1, L'\0'));
    }

    std::wstring next()
    {
        std::vector<std::wstring> t = canonical_;
        // The count is 0 to 4. With zero edits the text is the canonical one, which the plain
        // pattern matches.
        int edits = pick(5);
        for (int e = 0; e < edits; ++e) {
            // There are six choices and only five edits, so each edit slot has a one-in-six chance
            // of leaving the text unchanged.
            switch (pick(6)) {
            // There are size + 1 positions, so the token may also land after the last one.
            case 0: t.insert(t.begin() + pick(static_cast<int>(t.size()) + 1), pool_[pick(pool_.size())]); break;
            case 1:
                if (!t.empty()) t.erase(t.begin() + pick(t.size()));
                break;
            case 2:
                if (!t.empty()) {
                    size_t i = pick(t.size());
                    // Token i is doubled in place.
                    t.insert(t.begin() + i, t[i]);
                }
                break;
            case 3:
                if (t.size() > 1) {
                    // This picks among size - 1 positions, so i + 1 is always a valid index.
                    size_t i = pick(t.size() - 1);
                    std::swap(t[i], t[i + 1]);
                }
                break;
            case 4:
                if (!t.empty()) t[pick(t.size())] = pool_[pick(pool_.size())];
                break;
            default:
                break;
            }
        }
        std::wstring out;
        for (std::wstring& piece : t) {
            // Each token has a one-in-four chance of being re-cased, with each character then made
            // upper or lower at random. The reference uses icase, so the compiled forms must
            // ignore case too.
            if (pick(4) == 0)
                for (wchar_t& c : piece) c = pick(2) ? std::towupper(c) : std::towlower(c);
            out += piece;
        }
        return out;
    }

private:
    // Returns a uniform value in 0..n-1. Every caller passes at least 1: the first case uses size
    // + 1, the others check for a non-empty list, and the pools are never empty.
    int pick(size_t n) { return static_cast<int>(std::uniform_int_distribution<size_t>(0, n - 1)(rng_)); }

    std::vector<std::wstring> canonical_;
    std::vector<std::wstring> pool_;
    std::mt19937 rng_;
};

// This is the number of texts per comparison. checkBalanced then needs at least 1500 / 20 = 75 of
// each answer.
constexpr int kTexts = 1500;

struct Tally {
    int matches = 0;
    int misses = 0;
    void add(bool m) { (m ? matches : misses) += 1; }
    // Both answers must be well represented for the comparison to mean anything.
    void checkBalanced() const
    {
        CHECK(matches >= kTexts / 20);
        CHECK(misses >= kTexts / 20);
    }
};

// regex_match accepts only when the whole text matches, which suits the whole-text tests. The
// maker is taken by value, so each call owns its generator state.
void compareWholeText(ContentPattern id, const wchar_t* plainPattern, TextMaker maker)
{
    std::wregex reference = plain(plainPattern);
    Tally tally;
    for (int i = 0; i < kTexts; ++i) {
        std::wstring text = maker.next();
        bool expected = std::regex_match(text, reference);
        CAPTURE(text);
        // The compiled test must give exactly the reference's yes or no for the same text. CAPTURE
        // shows the text when the check fails.
        CHECK(contentPatternMatches(testSinks.matcher, testSinks.log, id, text, L"test") == expected);
        tally.add(expected);
    }
    tally.checkBalanced();
}

// Like compareWholeText, except that regex_search accepts a match starting anywhere in the text.
void compareSearch(ContentPattern id, const wchar_t* plainPattern, TextMaker maker)
{
    std::wregex reference = plain(plainPattern);
    Tally tally;
    for (int i = 0; i < kTexts; ++i) {
        std::wstring text = maker.next();
        bool expected = std::regex_search(text, reference);
        CAPTURE(text);
        CHECK(contentPatternMatches(testSinks.matcher, testSinks.log, id, text, L"test") == expected);
        tally.add(expected);
    }
    tally.checkBalanced();
}

// Joined, these tokens form a text that the plain A1 pattern matches whole. Mutations of single
// tokens then move texts across the boundary.
const std::vector<std::wstring> kA1 = {L"rundll32", L".exe ", L"javascript:", L"\"\\..\\", L"mshtml", L",",
                                       L"RunHTMLApplication", L" \""};
const std::vector<std::wstring> kA2 = {L"mshta", L" ", L"\"", L"about:", L"<script>", L"x", L"WScript.Shell", L"x",
                                       L"</script>", L"\""};
const std::vector<std::wstring> kA3 = {L"cmd.exe", L" /c ", L"powershell", L" ", L"Download", L"(", L"http", L"://"};
const std::vector<std::wstring> kA4 = {L"mshta", L" ", L"javascript:", L"x", L"ActiveXObject", L"(", L"WScript.Shell",
                                       L")"};

TextMaker makerA1(unsigned seed)
{
    // Extra pool words are the pattern's literals plus near forms such as the prefix "Run", so
    // edits can complete or break each required piece.
    return TextMaker(kA1, {L"rundll32", L"javascript:", L"mshtml", L"RunHTMLApplication", L"Run"}, seed);
}
TextMaker makerA2(unsigned seed)
{
    // In A2 the dot of WScript\.Shell is escaped, so "WScriptxShell" must be refused where
    // "WScript.Shell" is accepted.
    return TextMaker(kA2, {L"mshta", L"<script>", L"</script>", L"WScript.Shell", L"WScriptxShell", L"\""}, seed);
}
TextMaker makerA3(unsigned seed)
{
    // "cmdxexe" checks that the dot in cmd\.exe is literal.
    return TextMaker(kA3, {L"cmd.exe", L"cmdxexe", L"powershell", L"Download", L"http"}, seed);
}
TextMaker makerA4(unsigned seed)
{
    // In ECMAScript, \s covers form feed, vertical tab and runs of blanks, so these tokens probe
    // the \s+ after the first word of A4.
    return TextMaker(kA4, {L"mshta", L"javascript:", L"ActiveXObject", L"WScript.Shell", L"WScriptxShell", L"\f",
                           L"\v", L"  "},
                     seed);
}

}  // namespace

TEST_CASE("the whole-text tests A1 to A4 decide as the plain patterns")
{
    // Each comparison has its own seed, so the four runs use different texts.
    compareWholeText(ContentPattern::RundllHtmlApplication, kPlainA1, makerA1(11));
    compareWholeText(ContentPattern::MshtaScriptBlock, kPlainA2, makerA2(12));
    compareWholeText(ContentPattern::CmdPowershellDownload, kPlainA3, makerA3(13));
    compareWholeText(ContentPattern::MshtaJavascriptShell, kPlainA4, makerA4(14));
}

TEST_CASE("isMaliciousContent decides as the four plain patterns in turn")
{
    LogCapture log(testSinks.log);
    std::wregex a1 = plain(kPlainA1), a2 = plain(kPlainA2), a3 = plain(kPlainA3), a4 = plain(kPlainA4);
    TextMaker makers[] = {makerA1(21), makerA2(22), makerA3(23), makerA4(24)};
    for (TextMaker& maker : makers) {
        for (int i = 0; i < kTexts / 3; ++i) {
            std::wstring text = maker.next();
            // The expected answer is yes when any of the four plain patterns matches the whole
            // text.
            bool expected = std::regex_match(text, a1) || std::regex_match(text, a2) || std::regex_match(text, a3) ||
                            std::regex_match(text, a4);
            CAPTURE(text);
            // A fresh cleaner and empty names are made per text, so no state carries from one text
            // to the next.
            DrevanixCleaner cleaner(testSinks.run, testSinks.system);
            XswKeyNames names;
            CHECK(isMaliciousContent(cleaner.context, text, names) == expected);
        }
    }
}

TEST_CASE("the search tests M1, M2 and X1 find what the plain patterns find")
{
    compareSearch(ContentPattern::MshtaJavascript, kPlainM1,
                  TextMaker({L"C:\\Windows\\mshta.exe", L" ", L"javascript:", L"alert(1)"},
                            {L"mshta", L"javascript:", L"mshta ", L"javascript"}, 31));
    compareSearch(ContentPattern::MshtaAboutScript, kPlainM2,
                  TextMaker({L"mshta", L" ", L"\"about:<script>", L"x", L"</script>\"", L" "},
                            {L"mshta", L"\"about:<script>", L"</script>\"", L"<script>", L"</script>"}, 32));
    // X1's dot in "WScript.Shell" is unescaped, so "WScript_Shell" also matches, unlike in A2 and
    // A4.
    compareSearch(ContentPattern::XswScript, kPlainX1,
                  TextMaker({L"var s=new ", L"ActiveXObject", L"(\"", L"WScript.Shell", L"\")"},
                            {L"ActiveXObject", L"WScript.Shell", L"WScript_Shell", L"WScript"}, 33));
    // isMshtaCommand is M1, else M2.
    std::wregex m1 = plain(kPlainM1), m2 = plain(kPlainM2);
    // The tokens of both M1 and M2 are mixed, so texts can satisfy either pattern, both or
    // neither. This loop keeps no tally.
    TextMaker maker({L"mshta", L" ", L"\"about:<script>", L"javascript:", L"</script>\""},
                    {L"mshta", L"javascript:", L"\"about:<script>", L"</script>\""}, 34);
    for (int i = 0; i < kTexts; ++i) {
        std::wstring text = maker.next();
        CAPTURE(text);
        CHECK(isMshtaCommand(testSinks.matcher, testSinks.log, text) == (std::regex_search(text, m1) || std::regex_search(text, m2)));
    }
}

TEST_CASE("the quoted path of K1 is the first match's group")
{
    std::wregex reference = plain(kPlainK1);
    // HKCR is a hive K1 does not accept. The extra "\"HKLM\\" token can open a second candidate
    // before or inside the first.
    TextMaker maker({L"x(", L"\"", L"HKCU", L"\\", L"software", L"\\", L"k", L"\\", L"v", L"\"", L")"},
                    {L"HKCU", L"HKLM", L"HKCR", L"\"", L"\\", L"\\\\", L"a", L"\"HKLM\\"}, 41);
    Tally tally;
    for (int i = 0; i < kTexts; ++i) {
        std::wstring text = maker.next();
        std::wsmatch m;
        // Group 1 needs at least HK, two letters, a backslash, a character, a backslash and a
        // character, so a match never yields an empty group. Empty therefore means no match.
        std::wstring expected = std::regex_search(text, m, reference) ? m.str(1) : std::wstring();
        CAPTURE(text);
        CHECK(findQuotedHivePath(testSinks.matcher, testSinks.log, text) == expected);
        tally.add(!expected.empty());
    }
    tally.checkBalanced();
}

TEST_CASE("the key name of R1 is the first match's group, the Wow6432Node element always taken")
{
    // In the plain R1, backtracking may skip the optional Wow6432Node group, and then group 3
    // captures that element itself as the key name.
    std::wregex literal = plain(kPlainR1);
    std::wregex taken = plain(kTakenWowR1);
    TextMaker maker({L"x.", L"RegRead(\"", L"HKCU", L"\\\\", L"software", L"\\\\", L"Wow6432Node", L"\\\\", L"abc",
                     L"\\\\", L"v", L"\");"},
                    {L"RegRead(\"", L"HKCU", L"HKLM", L"HKCR", L"\\\\", L"software", L"Wow6432Node", L"abc", L"\");",
                     L"\")", L"RegRead(\"HKCU\\\\software\\\\"},
                    51);
    Tally tally;
    int differences = 0;
    for (int i = 0; i < kTexts; ++i) {
        std::wstring text = maker.next();
        std::wsmatch m;
        // The lookahead captures the element in group 2 when it is there, and \2 consumes exactly
        // that. ECMAScript does not backtrack into a finished lookahead, so the element cannot be
        // given back. Group 4 is the key name.
        std::wstring expected = std::regex_search(text, m, taken) ? m.str(4) : std::wstring();
        // Even the taken form can name the element when it appears twice. For
        // software\\Wow6432Node\\Wow6432Node\\x"); group 4 is the second Wow6432Node, and the
        // expected answer is empty.
        if (isWow(expected)) expected.clear();
        CAPTURE(text);
        std::wstring got = extractRegReadKeyName(testSinks.matcher, testSinks.log, text);
        CHECK(got == expected);
        tally.add(!expected.empty());
        // The plain pattern answers differently only where it would name the
        // Wow6432Node branch itself.
        std::wstring plainName = std::regex_search(text, m, literal) ? m.str(3) : std::wstring();
        if (plainName != got) {
            ++differences;
            CHECK(isWow(plainName));
        }
    }
    tally.checkBalanced();
    // At least one text must hit the case where the plain pattern names the Wow element, or the
    // checks above proved nothing about it.
    CHECK(differences > 0);
}
