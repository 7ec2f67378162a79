/*
 * Keeps its own cursor and paints runs of cells straight into the console screen buffer. It
 * scrolls that buffer itself and adds each scroll to scrolled_, so a logical row (screen row plus
 * scrolled_) still reaches a row painted earlier. refreshBuffer must run before painting: it sizes
 * the one-row cell buffer that paintText fills and clamps the cursor. ask builds its box from the
 * same pieces: openRow twice, fillRow and writeAtRow for colour, readKey for the answer, and
 * ConsoleRow for the right-aligned prompt. When output is redirected, text goes sequentially to
 * stdout instead; every path also copies text to the optional mirror file.
 */
#include "log/ConsoleHandler.h"

#include "base/CaseFolding.h"

#include <cstdio>
#include <new>
#include <stdexcept>

namespace {

struct BoxColours {
    WORD title;
    WORD band;
};

// Values are console colour numbers 0 to 15; ask multiplies band by 16 to make it the background.
// For BoxError, {14, 4} gives title attribute 4*16+14 = 78. BoxInformation and unknown styles get
// the default.
BoxColours coloursOf(int style)
{
    switch (style) {
    case BoxSuccess: return {10, 1};
    case BoxWarning: return {14, 1};
    case BoxError: return {14, 4};
    default: return {11, 1};
    }
}

bool isModifierKey(WORD virtualKey)
{
    switch (virtualKey) {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_LSHIFT:
    case VK_RSHIFT:
    case VK_LCONTROL:
    case VK_RCONTROL:
    case VK_LMENU:
    case VK_RMENU: return true;
    default: return false;
    }
}

// The characters that end a run of painted cells because they move the cursor instead.
bool isMovement(wchar_t c) { return c == L'\r' || c == L'\n' || c == L'\b'; }

}  // namespace

bool isAnsweringKey(const INPUT_RECORD& event, wchar_t& character)
{
    if (event.EventType != KEY_EVENT) return false;
    const KEY_EVENT_RECORD& key = event.Event.KeyEvent;
    // Only key releases count, so auto-repeated key-down events from a held key give no extra
    // answers.
    if (key.bKeyDown) return false;
    if (isModifierKey(key.wVirtualKeyCode)) return false;
    character = key.uChar.UnicodeChar;
    return true;
}

ConsoleHandler::ConsoleHandler()
{
    input_ = GetStdHandle(STD_INPUT_HANDLE);
    output_ = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    // GetConsoleMode fails on a file or pipe, which is how redirection is detected. Nothing below
    // runs in that case.
    outputRedirected_ = !GetConsoleMode(output_, &mode);
    if (!outputRedirected_) {
        DWORD inputMode = 0;
        if (GetConsoleMode(input_, &inputMode)) {
            savedInputMode_ = inputMode;
            // The destructor restores the saved mode only when this change succeeded; the same
            // holds for the cursor below.
            inputModeChanged_ = SetConsoleMode(input_, inputMode & ~DWORD(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT));
        }
        if (GetConsoleCursorInfo(output_, &savedCursor_)) {
            // Cursor size 1 percent, invisible.
            CONSOLE_CURSOR_INFO hidden = {1, FALSE};
            cursorHidden_ = SetConsoleCursorInfo(output_, &hidden);
        }
        CONSOLE_SCREEN_BUFFER_INFO info;
        if (GetConsoleScreenBufferInfo(output_, &info)) {
            attribute_ = info.wAttributes;
            // Painting continues from wherever earlier console output left the cursor.
            cursor_ = info.dwCursorPosition;
        }
        refreshBuffer();
    }
}

ConsoleHandler::~ConsoleHandler()
{
    mirror_.close();
    // Give the person's console back as it was found.
    if (cursorHidden_) SetConsoleCursorInfo(output_, &savedCursor_);
    if (inputModeChanged_) SetConsoleMode(input_, savedInputMode_);
}

bool ConsoleHandler::open(const std::wstring& path)
{
    if (!path.empty()) mirror_.open(path);
    isOpen_ = true;
    return true;
}

void ConsoleHandler::close()
{
    mirror_.close();
    isOpen_ = false;
}

void ConsoleHandler::refreshBuffer()
{
    if (outputRedirected_) return;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(output_, &info)) bufferSize_ = info.dwSize;
    const int w = bufferSize_.X;
    if (w <= 0) return;
    // The buffer is replaced only when the width changes. It is reset before the allocation, so a
    // failed allocation leaves no buffer and width 0, and paintText then answers false.
    if (!rowCells_ || rowCellsWidth_ != w) {
        rowCells_.reset();
        rowCellsWidth_ = 0;
        CHAR_INFO* cells = new (std::nothrow) CHAR_INFO[static_cast<size_t>(w)];
        if (!cells) throw std::runtime_error("Not enough space for helper buffers");
        rowCells_.reset(cells);
        rowCellsWidth_ = w;
    }
    // Pulls the cursor back inside a buffer that has become shorter.
    if (bufferSize_.Y > 0 && cursor_.Y >= bufferSize_.Y) cursor_.Y = static_cast<SHORT>(bufferSize_.Y - 1);
}

int ConsoleHandler::width()
{
    // Redirected output has no screen buffer: width 0, so a rule of
    // "width - 1" falls back to the 80-character line.
    if (outputRedirected_) return 0;
    // Refreshed on each call, so the result follows a resized console.
    refreshBuffer();
    return bufferSize_.X > 0 ? bufferSize_.X : 80;
}

bool ConsoleHandler::write(const std::wstring& text)
{
    refreshBuffer();
    size_t length = text.find(L'\0');
    if (length == std::wstring::npos) length = text.size();
    if (!paintText(text.c_str(), length)) return false;
    // Moves the console's own cursor to match the painted position.
    if (!outputRedirected_) SetConsoleCursorPosition(output_, cursor_);
    return true;
}

ILogger& ConsoleHandler::operator<<(ILoggable& item)
{
    std::wstring text = item.text();
    // A non-zero colour persists for all later output, not just this item.
    if (item.color() != 0) attribute_ = item.color();
    if (!text.empty()) {
        if (!write(item.text())) throw LoggerException();
    }
    return *this;
}

bool ConsoleHandler::paintText(const wchar_t* text, size_t length)
{
    // The mirror receives the raw text, CR LF pairs included, for both console and redirected
    // output.
    if (mirror_.isOpen()) mirror_.write(std::wstring(text, length));
    if (outputRedirected_) {
        // Standard output is in text mode, which turns every line feed into
        // CR LF itself: a CR LF pair is handed over as a bare line feed.
        std::wstring plain(text, length);
        // Searching again from the same index is correct, because the LF has moved into the erased
        // CR's place: "a\r\nb" becomes "a\nb". Bare CRs are kept.
        for (size_t at = plain.find(L"\r\n"); at != std::wstring::npos; at = plain.find(L"\r\n", at))
            plain.erase(at, 1);
        wprintf(L"%.*ls", static_cast<int>(plain.size()), plain.c_str());
        fflush(stdout);
        return true;
    }
    if (!rowCells_) return false;
    const int w = rowCellsWidth_;
    // A cursor already past the last column wraps before anything is painted.
    if (cursor_.X >= w) {
        cursor_.X = 0;
        cursor_ = advanceLines(cursor_, 1);
    }
    // Every run is copied to the buffer from index 0 and holds at most w cells, so colouring the
    // first min(length, w) cells once covers all runs.
    const size_t colouredCells = length < static_cast<size_t>(w) ? length : static_cast<size_t>(w);
    for (size_t i = 0; i < colouredCells; ++i) rowCells_[i].Attributes = attribute_;

    size_t i = 0;
    while (i < length) {
        const wchar_t c = text[i];
        if (c == L'\r') {
            cursor_.X = 0;
            ++i;
        } else if (c == L'\n') {
            cursor_.X = 0;
            cursor_ = advanceLines(cursor_, 1);
            ++i;
        } else if (c == L'\b') {
            // Backspace only moves left, erasing nothing, and stops at column 0.
            if (cursor_.X > 0) --cursor_.X;
            ++i;
        } else {
            // The cursor is left of column w here, so room is at least 1 and a run holds at least
            // one character. Example: w=80, X=75, "abcdefgh" paints "abcde" in columns 75 to 79,
            // wraps, then paints "fgh" from column 0 of the next row.
            const size_t room = static_cast<size_t>(w - cursor_.X);
            size_t run = 0;
            while (run < room && i + run < length && !isMovement(text[i + run])) {
                rowCells_[run].Char.UnicodeChar = text[i + run];
                ++run;
            }
            COORD size = {static_cast<SHORT>(run), 1};
            COORD origin = {0, 0};
            SMALL_RECT region = {cursor_.X, cursor_.Y, static_cast<SHORT>(cursor_.X + run - 1), cursor_.Y};
            WriteConsoleOutputW(output_, rowCells_.get(), size, origin, &region);
            cursor_.X = static_cast<SHORT>(cursor_.X + run);
            i += run;
            if (cursor_.X == w) {
                cursor_.X = 0;
                cursor_ = advanceLines(cursor_, 1);
            }
        }
    }
    return true;
}

COORD ConsoleHandler::advanceLines(COORD from, int count)
{
    const int target = from.Y + count;
    const int height = bufferSize_.Y;
    COORD next = from;
    if (target < height) {
        next.Y = static_cast<SHORT>(target);
    } else {
        // k is how many rows must scroll. Example: height 300, from.Y 299, count 1 gives target
        // 300 and k=1, so rows 1 to 299 move up one and the cursor stays on row 299.
        const int k = target - height + 1;
        if (k < height) {
            // Rows k.. move to the top; the rows they leave at the bottom are
            // filled with spaces. (A destination above the buffer, the same
            // move, is refused by some console hosts.)
            SMALL_RECT moved = {0, static_cast<SHORT>(k), static_cast<SHORT>(bufferSize_.X - 1),
                                static_cast<SHORT>(height - 1)};
            COORD destination = {0, 0};
            CHAR_INFO fill;
            fill.Char.UnicodeChar = L' ';
            fill.Attributes = attribute_;
            ScrollConsoleScreenBufferW(output_, &moved, nullptr, destination, &fill);
        } else {
            // When k reaches the height, nothing on screen survives, so the whole buffer is
            // blanked instead of moved.
            const DWORD cells = static_cast<DWORD>(bufferSize_.X) * static_cast<DWORD>(height);
            DWORD done = 0;
            FillConsoleOutputCharacterW(output_, L' ', cells, COORD{0, 0}, &done);
            FillConsoleOutputAttribute(output_, attribute_, cells, COORD{0, 0}, &done);
        }
        // Adding k keeps logical row numbers valid: a row remembered before the scroll is now k
        // rows higher on screen.
        scrolled_ += k;
        next.Y = static_cast<SHORT>(height - 1);
    }
    SetConsoleCursorPosition(output_, next);
    return next;
}

bool ConsoleHandler::writeAtRow(int column, int logicalRow, const std::wstring& text)
{
    if (outputRedirected_) return true;
    refreshBuffer();
    const int row = logicalRow - scrolled_;
    // A row that has scrolled off the top is skipped, yet the call still reports success.
    if (row < 0) return true;
    // paintText moves cursor_, so it is saved and restored to leave the writing position
    // untouched.
    const COORD saved = cursor_;
    cursor_ = {static_cast<SHORT>(column), static_cast<SHORT>(row)};
    size_t length = text.find(L'\0');
    if (length == std::wstring::npos) length = text.size();
    const bool ok = paintText(text.c_str(), length);
    cursor_ = saved;
    return ok;
}

void ConsoleHandler::fillRow(int logicalRow, wchar_t character)
{
    if (outputRedirected_) return;
    const int row = logicalRow - scrolled_;
    if (row < 0 || bufferSize_.X <= 0) return;
    const COORD start = {0, static_cast<SHORT>(row)};
    DWORD done = 0;
    FillConsoleOutputCharacterW(output_, character, static_cast<DWORD>(bufferSize_.X), start, &done);
    FillConsoleOutputAttribute(output_, attribute_, static_cast<DWORD>(bufferSize_.X), start, &done);
}

void ConsoleHandler::clearRow(int logicalRow) { fillRow(logicalRow, L' '); }

void ConsoleHandler::placeCursorOnFreshRow()
{
    // At column 0 the current row is empty, and one step down leaves it as the opened row.
    // Mid-row, two steps end the line and leave one empty row.
    if (cursor_.X == 0) {
        cursor_ = advanceLines(cursor_, 1);
    } else {
        cursor_.X = 0;
        cursor_ = advanceLines(cursor_, 2);
    }
}

int ConsoleHandler::openRow()
{
    if (outputRedirected_) return 0;
    refreshBuffer();
    placeCursorOnFreshRow();
    // Computed after the move, so any scroll it caused is counted. Example: cursor (5,10) with
    // scrolled_ 0 moves to (0,12) and answers 11. A second call moves to (0,13) and answers 12.
    return scrolled_ + cursor_.Y - 1;
}

void ConsoleHandler::mirrorLineEnd()
{
    // Rows painted with writeAtRow carry no line end, so the mirror gets one after each box row.
    if (mirror_.isOpen()) writeFormatted(mirror_, L"%ls", L"\r\n");
}

wchar_t ConsoleHandler::readKey()
{
    // Discards keys typed before the question so they cannot answer it.
    FlushConsoleInputBuffer(input_);
    for (;;) {
        INPUT_RECORD event;
        DWORD count = 0;
        // A failed read, as when standard input is not a console, answers 0 immediately and marks
        // keys as unreadable.
        if (!ReadConsoleInputW(input_, &event, 1, &count) || count == 0) {
            keysReadable_ = false;
            return 0;
        }
        keysReadable_ = true;
        wchar_t character = 0;
        if (isAnsweringKey(event, character)) return character;
    }
}

bool ConsoleHandler::ask(const std::wstring& title, const std::wstring& message, int buttons, int style)
{
    // assumeYes is checked first, so with both flags set the answer is yes.
    if (assumeYes) return true;
    if (assumeNo) return false;
    if (outputRedirected_) {
        const std::wstring titleLine = title + L"\r\n";
        const std::wstring messageLine = message + L" [YES]\r\n";
        paintText(titleLine.c_str(), titleLine.size());
        paintText(messageLine.c_str(), messageLine.size());
        return true;
    }

    const BoxColours colours = coloursOf(style);
    // Foreground equals background, so the band is a solid colour and the underscores filled into
    // the message row do not show. With band 1 the text attribute is 1*16+15 = 31, bright white on
    // blue.
    const WORD band = static_cast<WORD>(colours.band * 16 + colours.band);
    const WORD textAttribute = static_cast<WORD>(colours.band * 16 + 15);

    // The title row is opened first, so the message row is the one just below it.
    const int titleRow = openRow();
    const int messageRow = openRow();
    ConsoleRow promptRow(*this, messageRow);

    attribute_ = band;
    clearRow(titleRow);
    attribute_ = static_cast<WORD>(colours.band * 16 + colours.title);
    writeAtRow(0, titleRow, title);
    mirrorLineEnd();

    attribute_ = band;
    fillRow(messageRow, L'_');
    attribute_ = textAttribute;
    writeAtRow(0, messageRow, message);
    mirrorLineEnd();

    wchar_t answer = L'n';
    if (buttons == BoxYesNo) {
        promptRow.writeRight(L" [Yes / No] ");
        int unreadable = 0;
        for (;;) {
            const wchar_t key = asciiLower(readKey());
            if (key == L'y' || key == L'n') {
                answer = key;
                break;
            }
            // Nobody can answer (input is not a console): no, after a few tries.
            if (!keysReadable_ && ++unreadable >= kUnreadableKeyAttempts) break;
        }
    } else if (buttons == BoxNotice) {
        promptRow.writeRight(L" [Press Any Key] ");
        readKey();
    }

    // The box is repainted in attribute 7 with its colours removed. A yes/no message then shows in
    // 10 for yes or 12 for no, beside the answer actually given.
    attribute_ = 7;
    clearRow(titleRow);
    writeAtRow(0, titleRow, title);
    clearRow(messageRow);

    if (buttons == BoxYesNo || buttons == BoxNotice) {
        const bool yes = buttons == BoxYesNo && answer == L'y';
        attribute_ = buttons == BoxNotice ? 7 : (yes ? 10 : 12);
        writeAtRow(0, messageRow, message);
        promptRow.writeRight(buttons == BoxNotice ? L" [Ok] " : (yes ? L" [Yes] " : L" [No] "));
    }

    attribute_ = 7;
    mirrorLineEnd();
    // Moves the writing position below the box so later output does not overwrite it.
    placeCursorOnFreshRow();
    SetConsoleCursorPosition(output_, cursor_);
    return buttons == BoxYesNo && answer == L'y';
}

bool ConsoleRow::writeRight(const std::wstring& text)
{
    const int w = console_.width();
    const int n = static_cast<int>(text.size());
    // Example: width 80 and the 12-character " [Yes / No] " start at column 68. Wider text keeps
    // its last w characters, starting at column 0.
    if (n <= w) return console_.writeAtRow(w - n, row_, text);
    return console_.writeAtRow(0, row_, text.substr(static_cast<size_t>(n - w)));
}
