// Reading the switches, the mode announcements and the usage text.
#include "app/CommandLine.h"
#include "AppSinks.h"
#include "log/Manipulators.h"
#include "support/RunCapture.h"

#include <doctest/doctest.h>

#include <vector>

namespace {

// One parse's outcome: what parse returned, the mode bits it left and the arguments it did not
// take as switches.
struct Parsed {
    bool usage;
    uint32_t flags;
    std::vector<std::wstring> arguments;
};

// Takes the arguments by value so that argv can point into strings that live until parse returns;
// the program path goes first as argv[0], so argc is one more than the argument count.
Parsed parseLine(std::vector<std::wstring> args)
{
    std::vector<wchar_t*> argv;
    std::wstring program = L"C:\\tools\\DrevanixCleaner.exe";
    argv.push_back(&program[0]);
    for (auto& a : args) argv.push_back(&a[0]);
    CommandLineOptions options;
    options.flags = 0xFF;  // parse starts from nothing
    const bool usage = options.parse(appSinks.run, static_cast<int>(argv.size()), argv.data());
    return {usage, options.flags, options.arguments};
}

// Accepts any arguments and prints one fixed line, so the usage test can see where showUsage
// places the cleaner's own part.
class NoUsage : public ICustomArgumentParser {
public:
    bool parseArguments(const std::vector<std::wstring>&) override { return true; }
    void printUsage() override { appSinks.console << L"cleaner usage\r\n"; }
};

}  // namespace

TEST_CASE("switches set mode bits; everything else is a positional argument")
{
    RunCapture capture(appSinks.log, appSinks.console);
    using Args = std::vector<std::wstring>;
    struct Case {
        Args args;
        bool usage;
        uint32_t flags;
        Args arguments;
    };
    // Worked numbers: /s is 1, /f 2, /d 4, /n 8 and /r 16, so -N dir /F gives 8+2=10 and -R /s
    // gives 17. Only the first letter after / or - counts and case is ignored: /silent and /sf
    // both give 1, and /rx gives 16. Unknown switches, a bare / or -, and words without a prefix
    // stay positional. /h, -H and /? set usage but are kept as arguments, and parsing goes on
    // after them, since /h /n still yields 8.
    const Case cases[] = {
        {{}, false, 0, {}},
        {{L"/S", L"-f"}, false, 3, {}},
        {{L"/d", L"/n"}, false, 12, {}},
        {{L"/?"}, true, 0, {L"/?"}},
        {{L"-H", L"x"}, true, 0, {L"-H", L"x"}},
        {{L"/x", L"report.txt"}, false, 0, {L"/x", L"report.txt"}},
        {{L"/silent"}, false, 1, {}},
        {{L"/sf"}, false, 1, {}},
        {{L"/", L"-"}, false, 0, {L"/", L"-"}},
        {{L"-N", L"dir", L"/F"}, false, 10, {L"dir"}},
        {{L"s", L"f"}, false, 0, {L"s", L"f"}},
        {{L"/h", L"/n"}, true, 8, {L"/h"}},
        {{L"/r"}, false, 16, {}},
        {{L"-R", L"/s"}, false, 17, {}},
        {{L"/restart", L"/f"}, false, 18, {}},
        {{L"r", L"/rx"}, false, 16, {L"r"}},
    };
    for (const Case& c : cases) {
        std::wstring label;
        for (const auto& a : c.args) label += a + L" ";
        // Labels each row with its arguments joined by spaces, so a failure names the failing
        // case.
        CAPTURE(label);
        const Parsed p = parseLine(c.args);
        CHECK(p.usage == c.usage);
        CHECK(p.flags == c.flags);
        CHECK(p.arguments == c.arguments);
    }
}

TEST_CASE("/o takes the next argument as the offline installation's Windows folder")
{
    RunCapture capture(appSinks.log, appSinks.console);
    struct Case {
        std::vector<std::wstring> args;
        bool usage;
        uint32_t flags;
        std::wstring folder;
        std::wstring journal;
    };
    // /o and /u each consume the following argument, so D:\Windows and j.undo never reach
    // arguments; /offline counts as /o by its first letter. A trailing /o with nothing after it
    // still sets OfflineMode, leaves the folder empty and makes parse ask for usage.
    const Case cases[] = {
        {{L"/o", L"D:\\Windows"}, false, OfflineMode, L"D:\\Windows", L""},
        {{L"-O", L"E:\\WINNT", L"/s"}, false, OfflineMode | SilentMode, L"E:\\WINNT", L""},
        {{L"/u", L"j.undo", L"/offline", L"D:\\Windows"}, false, OfflineMode | UndoMode, L"D:\\Windows", L"j.undo"},
        {{L"/o"}, true, OfflineMode, L"", L""},
    };
    for (const Case& c : cases) {
        std::vector<std::wstring> args = c.args;
        std::vector<wchar_t*> argv;
        std::wstring program = L"C:\\tools\\DrevanixCleaner.exe";
        argv.push_back(&program[0]);
        for (auto& a : args) argv.push_back(&a[0]);
        CommandLineOptions options;
        CHECK(options.parse(appSinks.run, static_cast<int>(argv.size()), argv.data()) == c.usage);
        CHECK(options.flags == c.flags);
        CHECK(options.offlineFolder == c.folder);
        CHECK(options.undoJournal == c.journal);
        CHECK(options.arguments.empty());
    }
}

TEST_CASE("a switch whose first letter is v asks for the version, but not as the argument of /u or /o")
{
    struct Case {
        std::vector<std::wstring> args;
        bool version;
    };
    // versionRequested scans argv on its own, without parse: any switch starting with v or V
    // counts, even -verbose, but the one argument after /u or /o is skipped, so /u /v is false
    // while /u j.undo /v is true. A bare v and a lone /u ask for nothing.
    const Case cases[] = {
        {{L"/v"}, true},
        {{L"-V"}, true},
        {{L"/s", L"/version", L"/f"}, true},
        {{L"-verbose"}, true},
        {{}, false},
        {{L"v", L"/x", L"/"}, false},
        {{L"/u", L"/v"}, false},
        {{L"/o", L"-V", L"/s"}, false},
        {{L"/u", L"j.undo", L"/v"}, true},
        {{L"/u"}, false},
    };
    for (const Case& c : cases) {
        std::vector<std::wstring> args = c.args;
        std::vector<wchar_t*> argv;
        std::wstring program = L"C:\\tools\\DrevanixCleaner.exe";
        argv.push_back(&program[0]);
        for (auto& a : args) argv.push_back(&a[0]);
        std::wstring label;
        for (const auto& a : c.args) label += a + L" ";
        CAPTURE(label);
        CHECK(versionRequested(static_cast<int>(argv.size()), argv.data()) == c.version);
    }
}

TEST_CASE("set modes are announced in bit order between rules, on the console and in the log")
{
    RunCapture capture(appSinks.log, appSinks.console);
    // The switches are given in reverse order, yet the announcement follows the bit values s, f,
    // d, n, r.
    parseLine({L"/r", L"/n", L"/d", L"/f", L"/s"});
    // Redirected output has no buffer width: the rule falls back to 80.
    const std::wstring rule = LogHorizontalLine(appSinks.console.width() - 1).text();
    // Console lines end in \r\n, are framed by the width-based rule and are followed by one blank
    // line.
    CHECK(capture.console() == rule + L"\r\nSilentMode Enabled\r\nForcedMode Enabled\r\nDebugMode Enabled\r\n"
                                      L"NoCleaningMode Enabled\r\nLeaveRestartMode Enabled\r\n" + rule +
                                      L"\r\n\r\n");
    const std::wstring separator(80, L'-');
    // The log gets the same announcements as WARNING records ending in \n, framed by a fixed
    // 80-dash separator instead of the console rule.
    CHECK(capture.records() == separator + L"\nWARNING: SilentMode Enabled\nWARNING: ForcedMode Enabled\n"
                                           L"WARNING: DebugMode Enabled\nWARNING: NoCleaningMode Enabled\n"
                                           L"WARNING: LeaveRestartMode Enabled\n" +
                                   separator + L"\n\n");
}

TEST_CASE("no mode, no announcement")
{
    RunCapture capture(appSinks.log, appSinks.console);
    // A positional argument alone sets no bit, so not even the framing rules are written.
    parseLine({L"report.txt"});
    CHECK(capture.console().empty());
    CHECK(capture.log().empty());
}

TEST_CASE("usage text, then the cleaner's own lines between blank lines")
{
    RunCapture capture(appSinks.log, appSinks.console);
    NoUsage parser;
    // showUsage prints its own option list and then hands over to the parser's printUsage.
    showUsage(appSinks.run, parser);
    // The program name shown is the test executable's, unit_app.exe; blank lines come before
    // Usage:, after the option list and after the cleaner's line.
    const std::wstring expected =
        L"\r\nUsage:\r\nunit_app.exe [options] <filename(s) or directory name(s)>\r\n\r\nOptions:\r\n"
        L"  /s - Silent mode.\r\n  /f - Forced clean.\r\n  /d - Debug mode.\r\n"
        L"  /n - Only list files for cleaning (don't clean).\r\n"
        L"  /r - Remove without asking; leave the restart to the administrator.\r\n"
        L"  /u <journal> - Put back what a cleaning run changed, from its .undo journal.\r\n"
        L"  /o <folder> - Clean the Windows installation in <folder> (its Windows folder, such as D:\\Windows), which "
        L"is not running.\r\n"
        L"  /v - Show the version, the commit and the SHA-256 of this program.\r\n"
        L"  /h or /? - Show usage.\r\n\r\n"
        L"cleaner usage\r\n\r\n";
    CHECK(capture.console() == expected);
    // The log has the same lines as records without level word.
    CHECK(contains(capture.records(), L"\nUsage:\nunit_app.exe [options] <filename(s) or directory name(s)>\n\n"
                                      L"Options:\n  /s - Silent mode.\n"));
}

