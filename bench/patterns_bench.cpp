// The content tests against std::wregex: isMaliciousContent on texts of 1 KiB
// and 1 MiB (a near-miss that makes every step scan to the end, and a hit;
// both hold every letter the patterns need, so no quick look for a required
// letter can refuse them),
// std::wregex running the four plain whole-text patterns on the same 1 KiB
// texts (compiled once, and compiled at every call), and the growth from
// 1 KiB to 1 MiB of the other tests. Prints times and ratios.
#include "cleaner/patterns/ContentPatterns.h"
#include "cleaner/composition/DrevanixCleaner.h"
#include "cleaner/scans/MaliciousContent.h"

#include <windows.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <string>

namespace {

const wchar_t* const kPlain[] = {
    LR"re(rundll32.*javascript:.*mshtml.*RunHTMLApplication.*)re",
    LR"re(mshta \".*\<script\>.+WScript\.Shell.+\<\/script\>.*\")re",
    LR"re(cmd\.exe.+powershell.+Download.+http.+)re",
    LR"re(mshta\s+javascript:.+ActiveXObject.+WScript\.Shell.+)re",
};
constexpr auto kFlags = std::regex_constants::ECMAScript | std::regex_constants::icase;

double now()
{
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Seconds per call: repeats until at least `budget` seconds have passed.
double perCall(const std::function<void()>& call, double budget = 0.5)
{
    call();  // warm up (first use compiles the patterns)
    long calls = 0;
    double start = now(), elapsed = 0;
    do {
        call();
        ++calls;
        elapsed = now() - start;
    } while (elapsed < budget);
    return elapsed / calls;
}

std::wstring filled(const std::wstring& head, const std::wstring& unit, size_t size, const std::wstring& tail)
{
    std::wstring text = head;
    while (text.size() + unit.size() + tail.size() <= size) text += unit;
    text.append(size - text.size() - tail.size(), L' ');
    return text + tail;
}

volatile bool sink;
volatile size_t sinkSize;

void line(const char* what, double seconds)
{
    if (seconds >= 1e-3)
        std::printf("  %-58s %10.3f ms/call\n", what, seconds * 1e3);
    else
        std::printf("  %-58s %10.3f us/call\n", what, seconds * 1e6);
}

}  // namespace

int wmain()
{
    const size_t k1K = 1024, k1M = 1024 * 1024;
    struct Text {
        const char* name;
        std::wstring head, unit, tail;
    } texts[] = {
        {"near-miss (mshta javascript: + \"ActiveXObject WScript..Shell \" ...)", L"mshta javascript:",
         L"ActiveXObject WScript..Shell ", L""},
        {"hit, a script as the threat writes it (the words early, then encoded data)",
         L"mshta javascript:s=new ActiveXObject(\"WScript.Shell\");s.Run(\"powershell -enc ",
         L"SQBFAFgAKABOAGUAdwAtAE8AYgBqAGUAYwB0ACAATgBlAHQALgBXAGUAYgBDAGwAaQBlAG4AdAAp", L"\",0);close()"},
        // std::wregex's best case: its greedy .+ finds the last word at once
        // when it stands at the very end.
        {"hit, the near-miss text with WScript.Shell at the very end", L"mshta javascript:",
         L"ActiveXObject WScript..Shell ", L"WScript.Shell.Run(1)"},
    };
    ConsoleHandler console;
    LogFile log;
    utils::ZipperSafe archive;
    report::RunReport report;
    RunSinks sinks{console, log, archive, report};
    DrevanixCleaner cleaner(sinks, SystemFacts());
    std::printf("isMaliciousContent against std::wregex (ECMAScript, icase, the four plain patterns)\n");
    XswKeyNames names;  // what the A4 texts name, as a scan collects it
    for (const Text& t : texts) {
        std::wstring small = filled(t.head, t.unit, k1K, t.tail);
        std::wstring large = filled(t.head, t.unit, k1M, t.tail);
        std::printf("text: %s\n", t.name);
        double ours1K = perCall([&] { sink = isMaliciousContent(cleaner.context, small, names); });
        double ours1M = perCall([&] { sink = isMaliciousContent(cleaner.context, large, names); }, 2.0);
        std::wregex compiled[4];
        for (int i = 0; i < 4; ++i) compiled[i] = std::wregex(kPlain[i], kFlags);
        double regexOnce = perCall([&] {
            bool hit = false;
            for (int i = 0; i < 4 && !hit; ++i) hit = std::regex_match(small, compiled[i]);
            sink = hit;
        });
        double regexEachCall = perCall([&] {
            bool hit = false;
            for (int i = 0; i < 4 && !hit; ++i) hit = std::regex_match(small, std::wregex(kPlain[i], kFlags));
            sink = hit;
        });
        line("isMaliciousContent, 1 KiB", ours1K);
        line("isMaliciousContent, 1 MiB", ours1M);
        line("std::wregex compiled once, 1 KiB", regexOnce);
        line("std::wregex compiled at every call, 1 KiB", regexEachCall);
        std::printf("  speed-up at 1 KiB: %.0fx (compiled once), %.0fx (compiled at every call); target >= 100x\n",
                    regexOnce / ours1K, regexEachCall / ours1K);
        std::printf("  growth 1 KiB -> 1 MiB: %.0fx for 1024x the text (per-character cost x%.2f)\n",
                    ours1M / ours1K, (ours1M / ours1K) / 1024.0);
    }

    std::printf("the other tests, near-misses, 1 KiB -> 1 MiB\n");
    // Where a test that gave up would write its record (never opened: no
    // test here gives up).
    static LogFile quiet;
    static PatternMatcher matcher;
    struct Other {
        const char* name;
        std::function<void(const std::wstring&)> call;
        std::wstring head, unit;
    } others[] = {
        {"isMshtaCommand (mshta javascript :\"about:<script> ...)",
         [](const std::wstring& s) { sink = isMshtaCommand(matcher, quiet, s); }, L"", L"mshta javascript :\"about:<script> "},
        {"isXswScript (x ActiveXObject WScript..Shell ...)",
         [](const std::wstring& s) { sink = isXswScript(matcher, quiet, s); }, L"x", L"ActiveXObject WScript..Shell "},
        {"extractRegReadKeyName (unclosed RegRead(...)",
         [](const std::wstring& s) { sinkSize = extractRegReadKeyName(matcher, quiet, s).size(); }, L"",
         L"RegRead(\"HKCU\\\\software\\\\abc\\\\x"},
        {"findQuotedHivePath (\"HKCU\\ + backslashes, no quote)",
         [](const std::wstring& s) { sinkSize = findQuotedHivePath(matcher, quiet, s).size(); }, L"\"HKCU\\", L"\\"},
    };
    for (const Other& o : others) {
        std::wstring small = filled(o.head, o.unit, k1K, L"");
        std::wstring large = filled(o.head, o.unit, k1M, L"");
        double a = perCall([&] { o.call(small); });
        double b = perCall([&] { o.call(large); }, 1.0);
        std::printf("  %-50s %9.3f us (1 KiB) %9.3f ms (1 MiB)  growth %.0fx\n", o.name, a * 1e6, b * 1e3, b / a);
    }
    return 0;
}
