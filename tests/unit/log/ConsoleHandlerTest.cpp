// The console handler's decisions that do not need a screen: which input
// events answer a key read, and the behaviour with output redirected (this
// test program's standard output is never a console).
#include "log/ConsoleHandler.h"
#include "log/LogFile.h"
#include "log/Manipulators.h"
#include "log/StatusRow.h"
#include "support/RunCapture.h"

#include <doctest/doctest.h>

namespace {

// The console and log file of the cases (opened by RunCapture).
ConsoleHandler testConsole;
LogFile testLog;

// A single key event with a repeat count of one; every other field is zeroed.
INPUT_RECORD keyEvent(bool down, WORD virtualKey, wchar_t character)
{
    INPUT_RECORD event = {};
    event.EventType = KEY_EVENT;
    event.Event.KeyEvent.bKeyDown = down;
    event.Event.KeyEvent.wRepeatCount = 1;
    event.Event.KeyEvent.wVirtualKeyCode = virtualKey;
    event.Event.KeyEvent.uChar.UnicodeChar = character;
    return event;
}

// Restores the console's mode switches after a test.
struct AssumeFlags {
    // Sets the switches on the shared testConsole; the destructor clears both, so later cases
    // start with neither assumption.
    AssumeFlags(bool no, bool yes)
    {
        testConsole.assumeNo = no;
        testConsole.assumeYes = yes;
    }
    ~AssumeFlags()
    {
        testConsole.assumeNo = false;
        testConsole.assumeYes = false;
    }
};

}  // namespace

TEST_CASE("only key releases of non-modifier keys answer a key read")
{
    struct Case {
        INPUT_RECORD event;
        bool answers;
        wchar_t character;
    };
    INPUT_RECORD mouse = {};
    mouse.EventType = MOUSE_EVENT;
    INPUT_RECORD focus = {};
    focus.EventType = FOCUS_EVENT;
    // F1 answers with character 0; releases of Shift, Control and Alt in any side variant never
    // answer, and neither do presses.
    const Case cases[] = {
        {keyEvent(false, 'Y', L'y'), true, L'y'},
        {keyEvent(false, 'Y', L'Y'), true, L'Y'},
        {keyEvent(true, 'Y', L'y'), false, 0},
        {keyEvent(false, VK_SHIFT, 0), false, 0},
        {keyEvent(false, VK_LSHIFT, 0), false, 0},
        {keyEvent(false, VK_RSHIFT, 0), false, 0},
        {keyEvent(false, VK_CONTROL, 0), false, 0},
        {keyEvent(false, VK_LCONTROL, 0), false, 0},
        {keyEvent(false, VK_MENU, 0), false, 0},
        {keyEvent(false, VK_LMENU, 0), false, 0},
        {keyEvent(false, VK_RMENU, 0), false, 0},
        {keyEvent(false, VK_F1, 0), true, 0},
        {keyEvent(false, VK_RETURN, L'\r'), true, L'\r'},
        {mouse, false, 0},
        {focus, false, 0},
    };
    for (const Case& c : cases) {
        CAPTURE(c.event.Event.KeyEvent.wVirtualKeyCode);
        CAPTURE(c.event.Event.KeyEvent.bKeyDown);
        // '?' is a sentinel, so a call that forgot to set the character would fail the check.
        wchar_t character = L'?';
        CHECK(isAnsweringKey(c.event, character) == c.answers);
        if (c.answers) CHECK(character == c.character);
    }
}

TEST_CASE("redirected output: boxes print two lines and answer yes")
{
    // The remaining checks in this case rely on output not being a console.
    REQUIRE(testConsole.outputRedirected());
    RunCapture capture(testLog, testConsole);
    CHECK(testConsole.ask(L"Question", L"Remove it ?", BoxYesNo, BoxWarning));
    CHECK(testConsole.ask(L"Notice", L"Done.", BoxNotice, BoxSuccess));
    // Each ask prints its title on one line, then the message followed by " [YES]".
    CHECK(capture.console() == L"Question\r\nRemove it ? [YES]\r\nNotice\r\nDone. [YES]\r\n");
}

TEST_CASE("assumeYes answers yes and assumeNo no, showing nothing; yes wins")
{
    RunCapture capture(testLog, testConsole);
    {
        AssumeFlags flags(false, true);
        CHECK(testConsole.ask(L"T", L"M", BoxYesNo, BoxWarning));
        CHECK(testConsole.ask(L"T", L"M", BoxNotice, BoxWarning));
    }
    {
        AssumeFlags flags(true, false);
        CHECK(!testConsole.ask(L"T", L"M", BoxYesNo, BoxWarning));
        CHECK(!testConsole.ask(L"T", L"M", BoxNotice, BoxWarning));
    }
    {
        AssumeFlags flags(true, true);
        // With both switches set, the answer is yes.
        CHECK(testConsole.ask(L"T", L"M", BoxYesNo, BoxWarning));
    }
    CHECK(capture.console().empty());
}

TEST_CASE("redirected output: a status row prints its text as a line, tags print nothing")
{
    RunCapture capture(testLog, testConsole);
    StatusRow row(testConsole, L"Removing it ...");
    row.setPercent(0);
    row.finish(10, L" [Done] ");
    CHECK(capture.console() == L"Removing it ...\r\n");
    // The text attribute is back at 7 after the row finishes.
    CHECK(testConsole.attribute() == 7);
}

TEST_CASE("redirected output: text is written as it is, up to the first NUL")
{
    RunCapture capture(testLog, testConsole);
    // ConsoleColor adds no text; a wide string with a NUL is cut there, so "c\0d" prints only "c";
    // '\r' passes through unchanged.
    testConsole << L"a\rb" << std::wstring(L"c\0d", 3) << ConsoleColor(12) << 42 << ConsoleColor(7) << L"\r\n";
    CHECK(capture.console() == L"a\rbc42\r\n");
    // writeAtRow reports success but writes nothing while output is redirected.
    CHECK(testConsole.writeAtRow(0, 0, L"nothing"));
    CHECK(capture.console() == L"a\rbc42\r\n");
    // Width is 0 here, so width() - 1 is -1, which LogHorizontalLine turns into 80 dashes.
    CHECK(testConsole.width() == 0);
    CHECK(LogHorizontalLine(testConsole.width() - 1).text() == std::wstring(80, L'-'));
}

TEST_CASE("a key read without console input answers 0 at once")
{
    DWORD mode = 0;
    // This case is skipped when input is a console, because readKey could then wait for a key.
    if (GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode)) return;  // started with a console for input
    CHECK(testConsole.readKey() == 0);
    CHECK(!testConsole.keysReadable());
}
