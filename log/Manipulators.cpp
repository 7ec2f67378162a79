/*
 * Builds the text of the manipulators whose output is not a constant: the local time, a padded hex
 * number and a dash rule.
 */
#include "log/Manipulators.h"

#include <windows.h>

#include <cstdio>

std::wstring LogDateTime::text()
{
    SYSTEMTIME t;
    GetLocalTime(&t);
    wchar_t buffer[256];
    _snwprintf(buffer, 256, L"%04d.%02d.%02d %02d:%02d:%02d.%03d", t.wYear, t.wMonth, t.wDay,
               t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
    buffer[255] = 0;
    return buffer;
}

LogHex::LogHex(uint64_t value, int width)
{
    wchar_t buffer[64];
    // The width is taken from the argument list: value 255 with width 4 gives "00FF".
    _snwprintf(buffer, 64, L"%0*I64X", width, (unsigned long long)value);
    buffer[63] = 0;
    text_ = buffer;
}

LogHorizontalLine::LogHorizontalLine(int length)
{
    if (length <= 0) length = 80;
    line_.assign(static_cast<size_t>(length), L'-');
}
