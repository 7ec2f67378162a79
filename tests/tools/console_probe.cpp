// Drives the console handler through its painting cases on a real console
// (a terminal in tmux), for a test that reads the screen back. Between the
// phases it waits for a key so that the test can look at the screen.
//
// Phase 1 (top of a fresh screen, one case per row):
//   row 0  "abc", CR, "X"           -> Xbc
//   row 1  "ab", BS, "c"            -> ac
//   row 2  BS at column 0, "z"      -> z
//   row 3  100 'W' then 5 'V'       -> the W row fills the width, VVVVV wraps to row 4
//   row 5  a status row " [0%] " (with "phase 0%" below it and a key), then
//          finished " [Done] " in colour 10
//   row 7  a tag wider than the row -> its last `width` characters from column 0
//   row 9  "phase 1 done", and a key.
// Phase 2: filler lines scroll the screen; "remember me" is repainted through
// its logical row, row 0 (scrolled off) is not, the row after "remember me"
// is cleared; a CR LF on the last row and a two-row move from it scroll by
// 1 and 2. The numbers are printed, then a key ends the probe.
#include "log/ConsoleHandler.h"
#include "log/StatusRow.h"

#include <cstdio>
#include <string>

int wmain()
{
    ConsoleHandler c;
    const int w = c.width();

    c << L"abc\rX\r\n";
    c << L"ab\bc\r\n";
    c << L"\bz\r\n";
    c << std::wstring(static_cast<size_t>(w), L'W') + L"VVVVV\r\n";
    {
        StatusRow row(c, L"status text");
        row.setPercent(0);
        c << L"phase 0%";  // the cursor stays below the status row
        c.readKey();
        row.finish(10, L" [Done] ");
    }
    ConsoleRow(c, c.openRow()).writeRight(L"0123456789" + std::wstring(static_cast<size_t>(w), L'Y'));
    c << L"\r\nphase 1 done\r\n";
    c.readKey();

    for (int i = 0; i < 25; ++i) c << L"filler " << i << L"\r\n";
    const int remembered = c.scrolled() + c.cursor().Y;
    c << L"remember me\r\nafter 1\r\nafter 2\r\n";
    c.writeAtRow(0, remembered, L"REPAINTED");
    const bool ghost = c.writeAtRow(0, 0, L"GHOST");
    c.clearRow(remembered + 1);

    // Fill up to the last row, then one CR LF there, then a two-row move.
    CONSOLE_SCREEN_BUFFER_INFO info;
    GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info);
    const int height = info.dwSize.Y;
    while (c.cursor().Y < height - 1) c << L"\r\n";
    const int before = c.scrolled();
    c << L"\r\n";
    const int afterLineEnd = c.scrolled();
    c.advanceLines(c.cursor(), 2);
    const int afterTwo = c.scrolled();
    c << L"remembered=" << remembered << L" scrolled=" << c.scrolled() << L" ghost=" << (ghost ? 1 : 0)
      << L" lineEnd=" << (afterLineEnd - before) << L" two=" << (afterTwo - afterLineEnd) << L" width=" << w
      << L" height=" << height << L" end";
    c.readKey();
    return 0;
}
