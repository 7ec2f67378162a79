#include "log/StatusRow.h"

#include "log/Manipulators.h"

#include <cstdio>

StatusRow::StatusRow(ConsoleHandler& console, const std::wstring& text) : console_(console), text_(text)
{
    if (console_.outputRedirected()) {
        // Sequential output cannot come back to the row: the text gets a line
        // of its own so that what follows does not run into it.
        console_ << text_ << L"\r\n";
        return;
    }
    row_ = console_.openRow();
    console_.clearRow(row_);
    if (!console_.writeAtRow(0, row_, text_)) throw LoggerException();
}

void StatusRow::setStatus(const std::wstring& tag)
{
    if (!ConsoleRow(console_, row_).writeRight(tag)) throw LoggerException();
}

void StatusRow::setPercent(int percent)
{
    wchar_t tag[128];
    _snwprintf(tag, 128, L" [%d%%] ", percent);
    tag[127] = 0;
    setStatus(tag);
}

void StatusRow::finish(WORD colour, const std::wstring& tag)
{
    console_.clearRow(row_);
    if (!console_.writeAtRow(0, row_, text_)) throw LoggerException();
    console_ << ConsoleColor(colour);
    setStatus(tag);
    console_ << ConsoleColor(7);
}
