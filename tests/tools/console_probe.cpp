// Drives the console handler through painting cases under a real console
// (a terminal in tmux), for tests that read the screen back.
#include "log/Globals.h"
#include "log/StatusRow.h"

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv)
{
    std::wstring scenario = argc > 1 ? argv[1] : L"";
    consoleLogger << L"probe start\r\n";
    consoleLogger << L"abc\rX\r\n";
    consoleLogger << ConsoleColor(14) << L"yellow" << ConsoleColor(7) << L"\r\n";
    bool yes = consoleLogger.ask(L"Title here", L"Message here", 1, 2);
    consoleLogger << (yes ? L"answered yes" : L"answered no") << L"\r\n";
    consoleLogger.readKey();
    return 0;
}
