#pragma once
// The stream-style logging interface shared by the console and the log file.
// A sink accepts wide strings, integers and manipulators with operator<< and
// returns itself so that one record is one chained expression. A refused
// write throws LoggerException from the insertion operators.
#include <cstdint>
#include <string>

class LoggerException {};

class ILoggable {
public:
    // The text the manipulator stands for (may be empty).
    virtual std::wstring text() = 0;
    // The console attribute it selects; 0 changes nothing.
    virtual uint16_t color() = 0;
};

class ILogger {
public:
    virtual bool open(const std::wstring& path) = 0;
    virtual void close() = 0;
    // Emits the text unchanged; false when nothing or only part was emitted.
    virtual bool write(const std::wstring& text) = 0;
    // Emits a manipulator; throws LoggerException when the write is refused.
    virtual ILogger& operator<<(ILoggable& item) = 0;

    ILogger& operator<<(ILoggable&& item) { return *this << item; }
    ILogger& operator<<(const wchar_t* text);
    ILogger& operator<<(const std::wstring& text);
    ILogger& operator<<(int value);
};

// Formats with wide printf rules into a 1000-character buffer (longer output
// is truncated) and writes the result. Never throws; false when formatting
// produced nothing or the write failed.
bool writeFormatted(ILogger& sink, const wchar_t* format, ...);
