#pragma once
// The five manipulators that can be inserted into a sink.
#include "log/ILogger.h"

#include <cstdint>
#include <string>

// Selects a console character attribute; writes no text.
class ConsoleColor : public ILoggable {
public:
    explicit ConsoleColor(uint16_t attribute) : attribute_(attribute) {}
    std::wstring text() override { return std::wstring(); }
    uint16_t color() override { return attribute_; }
private:
    uint16_t attribute_;
};

// The current local time "YYYY.MM.DD hh:mm:ss.mmm", taken at every call.
class LogDateTime : public ILoggable {
public:
    std::wstring text() override;
    uint16_t color() override { return 0; }
};

// Upper-case hexadecimal, zero-padded to at least `width` digits, no prefix.
class LogHex : public ILoggable {
public:
    LogHex(uint64_t value, int width);
    std::wstring text() override { return text_; }
    uint16_t color() override { return 0; }
private:
    std::wstring text_;
};

// "True" or "False".
class LogBoolean : public ILoggable {
public:
    explicit LogBoolean(bool value) : value_(value) {}
    std::wstring text() override { return value_ ? L"True" : L"False"; }
    uint16_t color() override { return 0; }
private:
    bool value_;
};

// A line of '-' characters; a length of 0 or less gives 80.
class LogHorizontalLine : public ILoggable {
public:
    explicit LogHorizontalLine(int length);
    std::wstring text() override { return line_; }
    uint16_t color() override { return 0; }
private:
    std::wstring line_;
};
