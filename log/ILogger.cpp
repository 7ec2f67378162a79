/*
 * Implements the insertion operators of ILogger by turning each argument into a wide string and
 * handing it to the sink's write, throwing LoggerException when write returns false;
 * writeFormatted formats into a fixed buffer and returns write's result instead of throwing.
 */
#include "log/ILogger.h"

#include <cstdarg>
#include <cstdio>
#include <cwchar>

ILogger& ILogger::operator<<(const wchar_t* text)
{
    // A null pointer is written as the empty string instead of being dereferenced.
    std::wstring copy = text ? std::wstring(text) : std::wstring();
    if (!write(copy)) throw LoggerException();
    return *this;
}

ILogger& ILogger::operator<<(const std::wstring& text)
{
    if (!write(text)) throw LoggerException();
    return *this;
}

ILogger& ILogger::operator<<(int value)
{
    wchar_t buffer[64];
    _snwprintf(buffer, 64, L"%d", value);
    buffer[63] = 0;
    if (!write(buffer)) throw LoggerException();
    return *this;
}

bool writeFormatted(ILogger& sink, const wchar_t* format, ...)
{
    wchar_t buffer[1000];
    va_list args;
    va_start(args, format);
    int n = _vsnwprintf(buffer, 1000, format, args);
    va_end(args);
    if (n == 0) return false;
    if (n < 0) {
        // Truncated output (the buffer was too small) still counts; a real
        // formatting failure leaves nothing to write.
        buffer[999] = 0;
        if (buffer[0] == 0) return false;
    }
    buffer[999] = 0;
    return sink.write(buffer);
}
