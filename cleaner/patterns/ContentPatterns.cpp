#include "cleaner/patterns/ContentPatterns.h"

#include "base/CaseFolding.h"
#include "log/Manipulators.h"
#include "log/Records.h"

#include <vector>

// Building blocks, in PCRE2 syntax:
// ANY   ECMAScript '.': every code unit but the line terminators.
// SPACE ECMAScript \s: white space (TAB, VT, FF, SP, NBSP, ZWNBSP and the
//       Zs space separators) and the line terminators.
// LINE  a line start: the start of the text or the position after a line
//       terminator. A search whose pieces never cross a line terminator
//       succeeds from some position of a line exactly when it succeeds from
//       that line's start, so the others are refused at once.
#define ANY L"[^\\n\\r\\x{2028}\\x{2029}]"
#define SPACE L"[\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}]"
#define LINE L"(?<![^\\n\\r\\x{2028}\\x{2029}])"

namespace {

struct PatternDefinition {
    const wchar_t* name;
    const wchar_t* source;
    CompiledPattern::Anchoring anchoring;
};

using A = CompiledPattern::Anchoring;

// Each "(?>ANY*?X)" takes the first X after the current position (with ANY+?
// the first one at least one code unit further on); an earlier X leaves more
// of the text for what follows, so this succeeds exactly when the plain
// ".*X" (".+X") succeeds with any X. The whole-text forms end in \z.
const PatternDefinition kDefinitions[] = {
    {L"A1",
     L"rundll32(?>" ANY L"*?javascript:)(?>" ANY L"*?mshtml)(?>" ANY L"*?RunHTMLApplication)" ANY L"*+\\z",
     A::WholeText},
    {L"A2",
     L"mshta \"(?>" ANY L"*?<script>)(?>" ANY L"+?WScript\\.Shell)(?>" ANY L"+?</script>)" ANY L"*\"\\z",
     A::WholeText},
    {L"A3",
     L"cmd\\.exe(?>" ANY L"+?powershell)(?>" ANY L"+?Download)(?>" ANY L"+?http)" ANY L"++\\z",
     A::WholeText},
    {L"A4",
     L"mshta" SPACE L"++javascript:(?>" ANY L"+?ActiveXObject)(?>" ANY L"+?WScript\\.Shell)" ANY L"++\\z",
     A::WholeText},
    {L"M1",
     LINE L"(?>" ANY L"*?mshta)(?>" ANY L"+?javascript:)",
     A::Search},
    {L"M2",
     LINE L"(?>" ANY L"*?mshta)(?>" ANY L"+?\"about:<script>)(?>" ANY L"+?</script>\")",
     A::Search},
    // The key name is the whole run of non-backslashes, which must be
    // followed by a doubled backslash, so taking it possessively changes
    // nothing; the Wow6432Node element, when present, is always taken.
    {L"R1",
     L"RegRead\\(\"(HKLM|HKCU)\\\\\\\\software\\\\\\\\(?>(Wow6432Node\\\\\\\\)?)([^\\\\]++)\\\\\\\\",
     A::Search},
    // Between the quotes every path piece is [^"]; the lookahead refuses a
    // text without a closing quote at once instead of retrying every
    // backslash, and the last piece runs up to the quote anyway.
    {L"K1",
     L"\"(HK(?:CU|LM)\\\\(?=[^\"]*+\")[^\"]+\\\\[^\"]++)\"",
     A::Search},
    // The '.' between WScript and Shell is any code unit, as in the plain form.
    {L"X1",
     LINE L"(?>" ANY L"+?ActiveXObject)(?>" ANY L"+?WScript" ANY L"Shell)" ANY,
     A::Search},
};

static_assert(sizeof(kDefinitions) / sizeof(kDefinitions[0]) == static_cast<size_t>(ContentPattern::Count),
              "one definition per pattern");

bool isLineTerminator(wchar_t c)
{
    return c == L'\n' || c == L'\r' || c == 0x2028 || c == 0x2029;
}

void reportGaveUp(ILogger& log, const wchar_t* test, ContentPattern id, size_t length, const std::wstring& reason)
{
    startError(log) << L"Pattern test " << test << L" (" << contentPatternName(id) << L") gave up on a text of "
                    << std::to_wstring(length) << L" characters: " << reason << L"; the text counts as not matching"
                    << L"\r\n";
}

// Answers, for growing positions, whether .+"\); matches there: at least one
// code unit, then "); with no line terminator before it. Remembers the last
// positions found so that a scan over many candidates stays linear.
class StatementEnd {
public:
    explicit StatementEnd(const std::wstring& text) : text_(text) {}

    bool closesOnSameLine(size_t from)
    {
        size_t close = nextClose(from + 1);
        if (close == std::wstring::npos) return false;
        return nextLineTerminator(from) >= close;
    }

private:
    size_t nextClose(size_t from)
    {
        if (!(closeSearchedFrom_ <= from && (close_ == std::wstring::npos || close_ >= from))) {
            close_ = text_.find(L"\");", from);
            closeSearchedFrom_ = from;
        }
        return close_;
    }

    size_t nextLineTerminator(size_t from)
    {
        if (!(lineSearchedFrom_ <= from && lineEnd_ >= from)) {
            size_t i = from;
            while (i < text_.size() && !isLineTerminator(text_[i])) ++i;
            lineEnd_ = i;
            lineSearchedFrom_ = from;
        }
        return lineEnd_;
    }

    const std::wstring& text_;
    size_t close_ = std::wstring::npos;
    size_t closeSearchedFrom_ = std::wstring::npos;
    size_t lineEnd_ = 0;
    size_t lineSearchedFrom_ = std::wstring::npos;
};

std::wstring groupText(const std::wstring& text, const CompiledPattern::Result& result, size_t group)
{
    if (group >= result.groups.size() || !result.groups[group].set) return std::wstring();
    return text.substr(result.groups[group].start, result.groups[group].length);
}

}  // namespace

const CompiledPattern& contentPattern(ContentPattern id)
{
    struct Compiled {
        std::vector<CompiledPattern> patterns;
        Compiled()
        {
            patterns.reserve(static_cast<size_t>(ContentPattern::Count));
            for (const PatternDefinition& d : kDefinitions) patterns.emplace_back(d.source, d.anchoring);
        }
    };
    static const Compiled compiled;
    return compiled.patterns[static_cast<size_t>(id)];
}

const wchar_t* contentPatternName(ContentPattern id)
{
    size_t index = static_cast<size_t>(id);
    return index < static_cast<size_t>(ContentPattern::Count) ? kDefinitions[index].name : L"?";
}

CompiledPattern::Result runContentPattern(PatternMatcher& matcher, ILogger& log, ContentPattern id, const std::wstring& text,
                                          const wchar_t* test, size_t offset) {
    CompiledPattern::Result result = contentPattern(id).find(matcher, text, offset);
    if (result.outcome == CompiledPattern::Outcome::GaveUp) {
        std::wstring reason = result.reason;
        result = CompiledPattern::Result();
        reportGaveUp(log, test, id, text.size(), reason);
    }
    return result;
}

bool contentPatternMatches(PatternMatcher& matcher, ILogger& log, ContentPattern id, const std::wstring& text, const wchar_t* test)
{
    return runContentPattern(matcher, log, id, text, test).outcome == CompiledPattern::Outcome::Match;
}

bool isMshtaCommand(PatternMatcher& matcher, ILogger& log, const std::wstring& text)
{
    return contentPatternMatches(matcher, log, ContentPattern::MshtaJavascript, text, L"isMshtaCommand") ||
           contentPatternMatches(matcher, log, ContentPattern::MshtaAboutScript, text, L"isMshtaCommand");
}

std::wstring extractRegReadKeyName(PatternMatcher& matcher, ILogger& log, const std::wstring& text)
{
    // Candidates in the order of their start; the first whose statement is
    // closed by "); on the same line is the first match.
    StatementEnd statementEnd(text);
    size_t offset = 0;
    while (offset <= text.size()) {
        CompiledPattern::Result r =
            runContentPattern(matcher, log, ContentPattern::RegReadPath, text, L"extractRegReadKeyName", offset);
        if (r.outcome != CompiledPattern::Outcome::Match) return std::wstring();
        const CompiledPattern::Span& whole = r.groups[0];
        if (statementEnd.closesOnSameLine(whole.start + whole.length)) {
            std::wstring name = groupText(text, r, 3);
            if (asciiEqualIgnoringCase(name, L"Wow6432Node")) return std::wstring();
            return name;
        }
        offset = whole.start + 1;
    }
    return std::wstring();
}

bool isXswScript(PatternMatcher& matcher, ILogger& log, const std::wstring& text)
{
    return contentPatternMatches(matcher, log, ContentPattern::XswScript, text, L"isXswScript");
}

std::wstring findQuotedHivePath(PatternMatcher& matcher, ILogger& log, const std::wstring& text)
{
    CompiledPattern::Result r = runContentPattern(matcher, log, ContentPattern::QuotedHivePath, text, L"collectXswKeyName");
    if (r.outcome != CompiledPattern::Outcome::Match) return std::wstring();
    return groupText(text, r, 1);
}

bool xswKeyNameFromPath(const std::wstring& path, std::wstring& name)
{
    size_t last = path.rfind(L'\\');
    if (last == std::wstring::npos || last <= 2) return false;
    size_t prev = path.rfind(L'\\', last - 2);
    if (prev == std::wstring::npos || prev <= 6) return false;
    name = path.substr(prev + 1, last - prev - 2);
    return true;
}
