#pragma once
// A console row that shows a text on the left and a short status tag at its
// right end, rewritten in place while work goes on (" [0%] ", then
// " [Done] " or " [Error] "). With output redirected only the text is
// printed, as a line of its own; the tags print nothing. A write the
// console refuses (no row buffer) throws LoggerException.
#include "log/ConsoleHandler.h"

#include <string>

class StatusRow {
public:
    // Starts a fresh row below the current output and writes the text on it.
    StatusRow(ConsoleHandler& console, const std::wstring& text);
    StatusRow(const StatusRow&) = delete;
    StatusRow& operator=(const StatusRow&) = delete;

    // Writes the tag right-aligned in the console's current attribute.
    void setStatus(const std::wstring& tag);
    // Sets the status to " [<percent>%] ".
    void setPercent(int percent);
    // Clears the row, rewrites the text, then the tag in `colour`; the
    // console's attribute is 7 afterwards.
    void finish(WORD colour, const std::wstring& tag);

    int logicalRow() const { return row_; }

private:
    ConsoleHandler& console_;
    std::wstring text_;
    int row_ = 0;
};
