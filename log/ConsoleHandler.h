#pragma once
// The console sink and the whole user interface of the program: coloured
// text, rule lines, two-row question and notice boxes answered with single
// key presses, and rows that are rewritten in place (status rows).
//
// It does not use the console's own text output: it keeps its own cursor and
// paints cells into the screen buffer (WriteConsoleOutputW), scrolling the
// buffer itself, so that it can come back to rows that are still on screen.
// A row that a caller wants to come back to is named by its logical number
// (screen row + lines scrolled since start-up); once scrolled off the top it
// is silently not repainted.
//
// With standard output redirected (a file or a pipe) everything degrades to
// plain sequential text on standard output; boxes are printed as two lines,
// the second ending in " [YES]", and answer yes.
#include "log/ILogger.h"
#include "log/LogFile.h"

#include <windows.h>

#include <memory>
#include <string>

// Box styles of `ask`: title colour and band background.
enum BoxStyle { BoxInformation = 0, BoxSuccess = 1, BoxWarning = 2, BoxError = 3 };
// Button kinds of `ask`.
enum BoxButtons { BoxNotice = 0, BoxYesNo = 1 };

// Decides whether one console input event answers a key read: only key
// releases count, and releases of the modifier keys (shift, control, alt)
// do not. On true `character` is the key's character (0 for keys without
// one).
bool isAnsweringKey(const INPUT_RECORD& event, wchar_t& character);

class ConsoleHandler : public ILogger {
public:
    // Takes the standard handles; on a console switches off line input and
    // echo, hides the cursor, reads the current attribute, cursor and buffer
    // size. Throws std::runtime_error("Not enough space for helper buffers")
    // when the row buffer cannot be allocated.
    ConsoleHandler();
    // Frees the row buffer, closes the mirror, and gives the console back its
    // input mode and cursor visibility.
    ~ConsoleHandler();
    ConsoleHandler(const ConsoleHandler&) = delete;
    ConsoleHandler& operator=(const ConsoleHandler&) = delete;

    // Opens the optional mirror file (a copy of all console text) when the
    // path is not empty; always answers true.
    bool open(const std::wstring& path) override;
    void close() override;
    // Paints the text (up to its first NUL) at the cursor: CR, LF and
    // backspace move the cursor, long text wraps, the bottom row scrolls.
    // False only when the row buffer is missing.
    bool write(const std::wstring& text) override;
    // A non-zero colour becomes the attribute for all later output.
    ILogger& operator<<(ILoggable& item) override;
    using ILogger::operator<<;

    // Moves `count` rows down from `from`, scrolling the buffer when the
    // target passes the bottom row; returns the new cursor (not stored).
    COORD advanceLines(COORD from, int count);
    // Paints text from `column` on a remembered logical row; the cursor stays
    // where it was. True without painting when output is redirected or the
    // row has scrolled off; false when the row buffer is missing.
    bool writeAtRow(int column, int logicalRow, const std::wstring& text);
    // Fills a remembered row with spaces in the current attribute (nothing
    // when it has scrolled off or output is redirected).
    void clearRow(int logicalRow);
    // Ends the current line when the cursor is mid-row (two rows down), else
    // moves one row down; answers the logical row just above the new cursor.
    int openRow();

    // Discards pending input and waits for a key release (modifiers
    // skipped); answers its character. Answers 0 at once when no key can be
    // read (standard input is not a console); keysReadable() then says so.
    wchar_t readKey();
    // A two-row box: title in the style's colour, message, and a prompt.
    // buttons 1 waits for y or n and answers true for y; buttons 0 waits for
    // any key and answers false; other values show no prompt and answer
    // false. assumeYes answers true and assumeNo false without showing
    // anything; redirected output prints the two rows and answers true.
    // When no key can be read, a yes/no box answers no after a few attempts.
    bool ask(const std::wstring& title, const std::wstring& message, int buttons, int style);

    // Buffer width (80 when output is not a console).
    int width();
    int scrolled() const { return scrolled_; }
    COORD cursor() const { return cursor_; }
    WORD attribute() const { return attribute_; }
    bool outputRedirected() const { return outputRedirected_; }
    // False after a key read found nothing to read: no person can answer.
    bool keysReadable() const { return keysReadable_; }

    bool assumeNo = false;
    bool assumeYes = false;

    // How many reads in a row may find no input before a yes/no box gives up.
    static constexpr int kUnreadableKeyAttempts = 3;

private:
    void refreshBuffer();
    bool paintText(const wchar_t* text, size_t length);
    void fillRow(int logicalRow, wchar_t character);
    void mirrorLineEnd();
    void placeCursorOnFreshRow();

    bool isOpen_ = false;
    int scrolled_ = 0;
    bool outputRedirected_ = true;
    HANDLE output_ = nullptr;
    HANDLE input_ = nullptr;
    WORD attribute_ = 7;
    COORD bufferSize_{0, 0};
    COORD cursor_{0, 0};
    std::unique_ptr<CHAR_INFO[]> rowCells_;
    int rowCellsWidth_ = 0;
    LogFile mirror_;
    bool keysReadable_ = true;
    bool inputModeChanged_ = false;
    DWORD savedInputMode_ = 0;
    bool cursorHidden_ = false;
    CONSOLE_CURSOR_INFO savedCursor_{};
};

// One remembered row of a console, for right-aligned writing.
class ConsoleRow {
public:
    ConsoleRow(ConsoleHandler& console, int logicalRow) : console_(console), row_(logicalRow) {}
    // Writes the text so that it ends at the last column; text wider than the
    // row shows only its last `width` characters, from column 0.
    bool writeRight(const std::wstring& text);

private:
    ConsoleHandler& console_;
    int row_;
};
