#pragma once
// The command line: mode switches, the usage request and the positional
// arguments that the cleaner may accept or refuse.
#include "cleaner/ICleaner.h"
#include "cleaner/RunSinks.h"

#include <cstdint>
#include <string>
#include <vector>

enum ModeBit : uint32_t {
    SilentMode = 1,      // /s: every question answered no, no boxes
    ForcedMode = 2,      // /f: every question answered yes, clean whatever detection says
    DebugMode = 4,       // /d: announced only
    NoCleaningMode = 8,  // /n: report what is found, never clean (wins over /f)
    LeaveRestartMode = 16,  // /r: remove without asking, never restart; exit 3010 when a restart is needed
    UndoMode = 32,          // /u <journal>: put back what a cleaning run changed, from its undo journal
    OfflineMode = 64,       // /o <folder>: clean (or, with /u, put back into) the Windows in <folder>, not running
};

struct CommandLineOptions {
    uint32_t flags = 0;
    std::vector<std::wstring> arguments;  // positional arguments, in order
    std::wstring undoJournal;             // the argument after /u
    std::wstring offlineFolder;           // the argument after /o: a Windows folder

    // Reads the arguments after the program name: "/x" or "-x" with x one of
    // s, f, d, n, r (either case; only the second character counts) sets a mode
    // bit; "/u" sets UndoMode and takes the next argument as the journal (the
    // usage is requested when there is none); "/o" likewise sets
    // OfflineMode and takes the next argument as the offline installation's
    // Windows folder; "/?" and "/h" request the usage
    // (and are kept as arguments); everything else is a positional argument. Announces the set modes on
    // the console and in the log. True when the usage was requested. A
    // refused write throws LoggerException.
    bool parse(RunSinks& sinks, int argc, wchar_t** argv);
};

// True when an argument is a switch whose first letter is v ("/v", "-V",
// "/version"): the program then only shows its version (ProgramVersion.h).
// The argument after /u or /o is their journal or folder, never a switch,
// as parse() reads it. Looks at nothing but the arguments.
bool versionRequested(int argc, wchar_t** argv);

// Writes the usage text, then the cleaner's own usage lines, to the console
// and the log. A refused write throws LoggerException.
void showUsage(RunSinks& sinks, ICustomArgumentParser& parser);
