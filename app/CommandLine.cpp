/*
 * Turns the program's arguments into mode bits, a journal path, an offline folder and positional
 * arguments, and writes the usage text. parse() fills CommandLineOptions and announces each set
 * mode between two rules, on the console and as a warning record. versionRequested() scans the
 * same arguments on its own. It skips the value after /u or /o exactly as parse() consumes it, so
 * both agree on what is a switch. showUsage() writes the fixed lines and then the cleaner's own
 * lines through printUsage().
 */
#include "app/CommandLine.h"

#include "app/RunNames.h"
#include "base/CaseFolding.h"
#include "cleaner/RunSinks.h"
#include "log/Manipulators.h"
#include "log/Records.h"

namespace {

// Pairs a mode bit with the line announced when that bit is set.
struct ModeName {
    uint32_t bit;
    const wchar_t* announcement;
};
// Announcements follow this order, and a bit is announced only if it has a row here; every ModeBit
// has one.
const ModeName kModes[] = {
    {SilentMode, L"SilentMode Enabled"},
    {ForcedMode, L"ForcedMode Enabled"},
    {DebugMode, L"DebugMode Enabled"},
    {NoCleaningMode, L"NoCleaningMode Enabled"},
    {LeaveRestartMode, L"LeaveRestartMode Enabled"},
    {UndoMode, L"UndoMode Enabled"},
    {OfflineMode, L"OfflineMode Enabled"},
};

// The console rule is one column narrower than the console; the log rule is always 80 wide.
void rule(RunSinks& sinks)
{
    sinks.console << LogHorizontalLine(sinks.console.width() - 1) << L"\r\n";
    startRecord(sinks.log) << LogHorizontalLine(80) << L"\r\n";
}

// One line on the console and as a record without level word.
void usageLine(RunSinks& sinks, const std::wstring& line)
{
    sinks.console << line << L"\r\n";
    startRecord(sinks.log) << line << L"\r\n";
}

}  // namespace

bool CommandLineOptions::parse(RunSinks& sinks, int argc, wchar_t** argv)
{
    // Only flags and arguments are reset; undoJournal and offlineFolder keep any earlier value
    // unless /u or /o sets them again.
    flags = 0;
    arguments.clear();
    bool usage = false;
    for (int i = 1; i < argc; ++i) {
        // A null entry becomes an empty string and ends up as a positional argument.
        const std::wstring argument = argv[i] ? argv[i] : L"";
        // Only the second character decides, so "/silent" and "-S" both set SilentMode; a lone "/"
        // or "-" is positional.
        if (argument.size() >= 2 && (argument[0] == L'-' || argument[0] == L'/')) {
            const wchar_t letter = asciiLower(argument[1]);
            if (letter == L's') { flags |= SilentMode; continue; }
            if (letter == L'f') { flags |= ForcedMode; continue; }
            if (letter == L'd') { flags |= DebugMode; continue; }
            if (letter == L'n') { flags |= NoCleaningMode; continue; }
            if (letter == L'r') { flags |= LeaveRestartMode; continue; }
            if (letter == L'u') {
                flags |= UndoMode;
                // The value is taken only when a non-empty argument follows. "/u" at the end, or
                // followed by "", requests the usage but still sets UndoMode. An empty argument
                // after it is not consumed and becomes positional.
                if (i + 1 < argc && argv[i + 1] != nullptr && argv[i + 1][0] != L'\0')
                    undoJournal = argv[++i];
                else
                    usage = true;
                continue;
            }
            if (letter == L'o') {
                flags |= OfflineMode;
                if (i + 1 < argc && argv[i + 1] != nullptr && argv[i + 1][0] != L'\0')
                    offlineFolder = argv[++i];
                else
                    usage = true;
                continue;
            }
            // No continue here: /? and /h, and any switch with an unknown letter, fall through and
            // are kept as positional arguments for the cleaner to accept or refuse.
            if (letter == L'?' || letter == L'h') usage = true;
        }
        arguments.push_back(argument);
    }

    // With no mode set nothing is announced, not even the rules.
    if (flags != 0) {
        rule(sinks);
        for (const ModeName& mode : kModes) {
            if (!(flags & mode.bit)) continue;
            sinks.console << ConsoleColor(14) << mode.announcement << ConsoleColor(7) << L"\r\n";
            startWarning(sinks.log) << mode.announcement << L"\r\n";
        }
        rule(sinks);
        usageLine(sinks, L"");
    }
    return usage;
}

bool versionRequested(int argc, wchar_t** argv)
{
    for (int i = 1; i < argc; ++i) {
        const wchar_t* argument = argv[i];
        // The same test as parse(): null, non-switch and one-character arguments are ignored.
        if (argument == nullptr || (argument[0] != L'/' && argument[0] != L'-') || argument[1] == L'\0') continue;
        const wchar_t letter = asciiLower(argument[1]);
        if (letter == L'v') return true;
        // The journal or folder that follows, as parse() takes it.
        if ((letter == L'u' || letter == L'o') && i + 1 < argc && argv[i + 1] != nullptr && argv[i + 1][0] != L'\0')
            ++i;
    }
    return false;
}

// The cleaner's usage lines follow the fixed ones, framed by blank lines.
void showUsage(RunSinks& sinks, ICustomArgumentParser& parser)
{
    const std::wstring lines[] = {
        L"",
        L"Usage:",
        programFileName() + L" [options] <filename(s) or directory name(s)>",
        L"",
        L"Options:",
        L"  /s - Silent mode.",
        L"  /f - Forced clean.",
        L"  /d - Debug mode.",
        L"  /n - Only list files for cleaning (don't clean).",
        L"  /r - Remove without asking; leave the restart to the administrator.",
        L"  /u <journal> - Put back what a cleaning run changed, from its .undo journal.",
        L"  /o <folder> - Clean the Windows installation in <folder> (its Windows folder, such as D:\\Windows), which is not running.",
        L"  /v - Show the version, the commit and the SHA-256 of this program.",
        L"  /h or /? - Show usage.",
    };
    for (const auto& line : lines) usageLine(sinks, line);
    usageLine(sinks, L"");
    parser.printUsage();
    usageLine(sinks, L"");
}
