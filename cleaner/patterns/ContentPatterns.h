#pragma once
// The tests that decide whether a registry string belongs to the threat: a
// command line that starts a script host with inline script, a script that
// reads a registry key, a quoted registry path inside a script.
//
// Every test is a case-insensitive regular-expression test over the whole
// UTF-16 text with the meaning of the ECMAScript grammar: '.' is any code
// unit but the line terminators LF, CR, U+2028 and U+2029; \s is the
// ECMAScript white space and line terminator set; only ASCII letters fold
// case. A whole-text test must cover the text from its first to its last
// code unit; a search test may match anywhere.
//
// The expressions are kept in forms that match exactly the texts of the
// plain forms (listed with each test below) in time linear in the text:
// every ".*X" / ".+X" step takes the first X that follows (an atomic group),
// which succeeds whenever any later X would, and a search restarts only at
// line starts, since '.' never crosses a line terminator.
//
// Matching: every test runs with the caller's PatternMatcher (PatternEngine.h;
// the cleaner's scans use the one of their ScanContext).
//
// Failure: a test never throws for the engine and never crashes. When the
// engine gives up on a text (its effort or memory limits, reached only on
// texts of millions of characters), that test counts as not matching and an
// ERROR record naming the test and the text's length goes to the log passed
// in (the run's log file). Writing that record throws LoggerException when the log refuses it, as
// every other log write does.
#include "cleaner/patterns/PatternEngine.h"
#include "log/ILogger.h"

#include <string>

enum class ContentPattern {
    // Whole text, isMaliciousContent:
    RundllHtmlApplication,  // A1  rundll32.*javascript:.*mshtml.*RunHTMLApplication.*
    MshtaScriptBlock,       // A2  mshta ".*<script>.+WScript\.Shell.+</script>.*"
    CmdPowershellDownload,  // A3  cmd\.exe.+powershell.+Download.+http.+
    MshtaJavascriptShell,   // A4  mshta\s+javascript:.+ActiveXObject.+WScript\.Shell.+
    // Search, isMshtaCommand:
    MshtaJavascript,        // M1  mshta.+javascript:
    MshtaAboutScript,       // M2  mshta.+"about:<script>.+</script>"
    // Search with groups, extractRegReadKeyName: the part of
    // RegRead\("(HKLM|HKCU)\\\\software\\\\(Wow6432Node\\\\)?([^\\]+)\\\\.+"\);
    // up to the doubled backslash after the key name; the rest (.+"\);) is
    // checked in code.
    RegReadPath,            // R1
    // Search with a group, collectXswKeyName:
    QuotedHivePath,         // K1  "(HK(?:CU|LM)\\[^"]+\\[^"]+)"
    // Search, isXswScript:
    XswScript,              // X1  .+ActiveXObject.+WScript.Shell.+
    // Whole text, isFamilyCommandLine, over a command line whose program is
    // written as its bare file name ("mshta.exe ...", see there):
    MshtaInlineScript,      // P1  mshta(.exe)? "?(javascript|vbscript|about):.* with script in it
    PowershellDownloadRun,  // P2  powershell|pwsh(.exe)? ... IEX|Invoke-Expression ... Download ... http
    PowershellHiddenEncoded,// P3  powershell|pwsh(.exe)? ... hidden window ... -e(ncodedcommand) <base64>
    CmdStartsScriptHost,    // P4  cmd(.exe)? ... mshta javascript: | rundll32 javascript:...RunHTMLApplication
    EncodedScriptHost,      // P5  wscript|cscript(.exe)? ... //E:jscript.encode|vbscript.encode or #@~^
    Count
};

// The compiled form of one pattern, compiled on first use, once per process,
// and never changed after: every match runs with the caller's PatternMatcher
// (its limits and match data), passed to each test below.
const CompiledPattern& contentPattern(ContentPattern id);

// The short name of a pattern ("A1" ... "X1").
const wchar_t* contentPatternName(ContentPattern id);

// Runs one pattern over the text. `test` names the caller's test in the ERROR
// record written when the engine gives up; the result is then NoMatch.
CompiledPattern::Result runContentPattern(PatternMatcher& matcher, ILogger& log, ContentPattern id, const std::wstring& text,
                                          const wchar_t* test, size_t offset = 0);

// True when the whole text matches the pattern (a WholeText one) or the
// pattern is found in it (a Search one); false also when the engine gave up.
bool contentPatternMatches(PatternMatcher& matcher, ILogger& log, ContentPattern id, const std::wstring& text, const wchar_t* test);

// True when M1 is found in the text, else when M2 is found; false otherwise.
bool isMshtaCommand(PatternMatcher& matcher, ILogger& log, const std::wstring& text);

// The key name directly below software (or software\Wow6432Node) that the
// first RegRead("HKLM|HKCU\\software\\...\\...") statement of the script reads;
// empty when there is none.
//
// Two refusals keep a script from naming the 32-bit software branch itself as
// the threat's key (the caller deletes SOFTWARE\<name> in every user hive):
// a Wow6432Node\\ element after software\\ is always taken as that branch, so
// RegRead("HKCU\\software\\Wow6432Node\\abc") with no further element names
// nothing; and a name equal to Wow6432Node in any letter case gives an empty
// result.
std::wstring extractRegReadKeyName(PatternMatcher& matcher, ILogger& log, const std::wstring& text);

// True when a process's command line is the threat's: the program's path
// is reduced to its file name ("C:\Windows\System32\mshta.exe" and
// "mshta" alike), and the result passes one of the whole-text tests A1 to A4
// or P1 to P5: the threat's script run inline by rundll32, mshta, cmd,
// powershell (a download run at once, or an encoded command in a hidden
// window) or by wscript/cscript with an encoded script. A host that runs a
// script file or shows a local page, and a command line that only names such
// a word in a file name, do not pass.
bool isFamilyCommandLine(PatternMatcher& matcher, ILogger& log, const std::wstring& commandLine);
// Where the threat's command line begins in `text`, as isFamilyCommandLine
// judges it: 0 when the whole text is one, else the first position after a
// separator (white space, a comma, a semicolon, '&' or '|') from which the
// rest of the text is one; npos when there is none. So a command appended to
// genuine data ("userinit.exe,mshta javascript:...", "explorer.exe
// powershell ...") is found with the genuine part before it. Only positions
// whose program is a script host (rundll32, mshta, cmd, powershell, pwsh,
// wscript, cscript) are tested, at most kFamilyCommandCandidates of them.
size_t familyCommandStart(PatternMatcher& matcher, ILogger& log, const std::wstring& text);
constexpr size_t kFamilyCommandCandidates = 64;
// The command line with its program written as its bare file name, letter
// case kept; the arguments as they stand.
std::wstring commandLineWithBareProgram(const std::wstring& commandLine);

// True when X1 is found in the text.
bool isXswScript(PatternMatcher& matcher, ILogger& log, const std::wstring& text);

// The first quoted registry path of the text that starts with HKCU or HKLM
// and holds at least two backslashes (K1), without the quotes; empty when
// there is none.
std::wstring findQuotedHivePath(PatternMatcher& matcher, ILogger& log, const std::wstring& text);

// The key name framed by the last two separators of a quoted path written in
// script-literal form (each separator two backslashes): with last the index
// of the last backslash and prev the index of the last backslash at or before
// last - 2, the name is path[prev + 1, last - 1). False when last is missing
// or 2 or less, or prev is missing or 6 or less; `name` is then untouched.
// The name can be empty (the two separators adjacent).
bool xswKeyNameFromPath(const std::wstring& path, std::wstring& name);
