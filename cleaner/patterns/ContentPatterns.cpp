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
    // The command lines of running processes (isFamilyCommandLine). Each
    // names its program first, then the arguments: a lookahead per marker,
    // each taking the first one, so that the order of the markers is free
    // and the text is read a bounded number of times.
    {L"P1",
     L"mshta(?:\\.exe)?" SPACE L"++\"?+(?:(?:javascript|vbscript):|about:(?>" ANY L"*?<script))" ANY L"*+\\z",
     A::WholeText},
    {L"P2",
     L"(?:powershell|pwsh)(?:\\.exe)?" SPACE L"(?=(?>" ANY L"*?\\b(?:iex|invoke-expression)\\b))"
     L"(?=(?>" ANY L"*?download))(?=(?>" ANY L"*?http))" ANY L"*+\\z",
     A::WholeText},
    {L"P3",
     L"(?:powershell|pwsh)(?:\\.exe)?" SPACE L"(?=(?>" ANY L"*?[-/]w(?:i(?:n(?:d(?:o(?:w(?:s(?:t(?:y(?:le?)?)?)?)?)?)?)?)?)?"
     SPACE L"++h(?:i(?:d(?:d(?:en?)?)?)?)?\\b))"
     L"(?=(?>" ANY L"*?[-/]e(?:c|n(?:c(?:o(?:d(?:e(?:d(?:c(?:o(?:m(?:m(?:a(?:nd?)?)?)?)?)?)?)?)?)?)?)?)?" SPACE
     L"++[A-Za-z0-9+/]{16,}))" ANY L"*+\\z",
     A::WholeText},
    {L"P4",
     L"cmd(?:\\.exe)?" SPACE L"(?=(?>" ANY L"*?(?:\\bmshta(?:\\.exe)?\"?" SPACE
     L"++\"?(?:javascript|vbscript):|\\brundll32(?:\\.exe)?\"?" SPACE L"(?>" ANY L"*?javascript:)(?>" ANY
     L"*?RunHTMLApplication)|\\bpowershell(?=(?>" ANY L"*?download))(?=(?>" ANY L"*?http)))))" ANY L"*+\\z",
     A::WholeText},
    {L"P5",
     L"[wc]script(?:\\.exe)?" SPACE L"(?=(?>" ANY L"*?(?://e:(?:jscript|vbscript)\\.encode\\b|#@~\\^)))" ANY
     L"*+\\z",
     A::WholeText},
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

std::wstring commandLineWithBareProgram(const std::wstring& commandLine)
{
    // The program is the first word: a quoted run, or everything up to the
    // first white space, as the system's own command-line parsing takes it.
    size_t start = 0;
    while (start < commandLine.size() && (commandLine[start] == L' ' || commandLine[start] == L'\t')) ++start;
    size_t end = start;
    size_t rest = start;
    if (start < commandLine.size() && commandLine[start] == L'"') {
        end = commandLine.find(L'"', start + 1);
        if (end == std::wstring::npos) end = commandLine.size();
        rest = end < commandLine.size() ? end + 1 : end;
        ++start;
    } else {
        while (end < commandLine.size() && commandLine[end] != L' ' && commandLine[end] != L'\t') ++end;
        rest = end;
    }
    std::wstring program = commandLine.substr(start, end - start);
    const size_t slash = program.find_last_of(L"\\/");
    if (slash != std::wstring::npos) program.erase(0, slash + 1);
    return program + commandLine.substr(rest);
}

bool isFamilyCommandLine(PatternMatcher& matcher, ILogger& log, const std::wstring& commandLine)
{
    static const wchar_t* const kTest = L"isFamilyCommandLine";
    static const ContentPattern kTests[] = {
        ContentPattern::RundllHtmlApplication, ContentPattern::MshtaScriptBlock,
        ContentPattern::CmdPowershellDownload, ContentPattern::MshtaJavascriptShell,
        ContentPattern::MshtaInlineScript,     ContentPattern::PowershellDownloadRun,
        ContentPattern::PowershellHiddenEncoded, ContentPattern::CmdStartsScriptHost,
        ContentPattern::EncodedScriptHost,
    };
    // A line break inside the arguments would end every test's '.' there:
    // the system passes it on as any other character, so it is read as one.
    std::wstring text = commandLineWithBareProgram(commandLine);
    for (wchar_t& c : text)
        if (isLineTerminator(c)) c = L' ';
    for (const ContentPattern id : kTests)
        if (contentPatternMatches(matcher, log, id, text, kTest)) return true;
    return false;
}

namespace {

bool isCommandSeparator(wchar_t c)
{
    return c == L' ' || c == L'\t' || c == L',' || c == L';' || c == L'&' || c == L'|' || isLineTerminator(c);
}

// True when the program the text starts with (quoted or not, any path) has a
// bare name that begins with the name of a script host. A program longer
// than any path the system starts is no candidate.
bool startsWithScriptHost(const std::wstring& text, size_t start)
{
    constexpr size_t kLongestProgram = 1024;
    static const wchar_t* const kHosts[] = {L"rundll32", L"mshta", L"cmd", L"powershell", L"pwsh", L"wscript",
                                            L"cscript"};
    size_t from = start;
    const bool quoted = from < text.size() && text[from] == L'"';
    if (quoted) ++from;
    size_t end = from;
    while (end < text.size() && end - from <= kLongestProgram &&
           (quoted ? text[end] != L'"' : !(text[end] == L' ' || text[end] == L'\t')))
        ++end;
    if (end - from > kLongestProgram) return false;
    size_t name = from;
    for (size_t i = from; i < end; ++i)
        if (text[i] == L'\\' || text[i] == L'/') name = i + 1;
    for (const wchar_t* host : kHosts) {
        const std::wstring h = host;
        if (end - name < h.size()) continue;
        bool same = true;
        for (size_t i = 0; same && i < h.size(); ++i) same = asciiLower(text[name + i]) == h[i];
        if (same) return true;
    }
    return false;
}

}  // namespace

size_t familyCommandStart(PatternMatcher& matcher, ILogger& log, const std::wstring& text)
{
    size_t tested = 0;
    for (size_t start = 0; start < text.size() && tested < kFamilyCommandCandidates; ++start) {
        if (start > 0 && !(isCommandSeparator(text[start - 1]) && !isCommandSeparator(text[start]))) continue;
        if (!startsWithScriptHost(text, start)) continue;
        ++tested;
        if (isFamilyCommandLine(matcher, log, start == 0 ? text : text.substr(start))) return start;
    }
    return std::wstring::npos;
}
