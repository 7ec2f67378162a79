#pragma once
// Captures what the program writes during a test: a log file opened on a
// fresh temporary file and a console whose mirror is another, so that a test
// can read both back as text. Both are its own (passed to the code under test
// as logSink() and consoleSink()) or ones the test program keeps, opened
// here and closed again at the end.
#include "log/ConsoleHandler.h"
#include "log/LogFile.h"

#include <windows.h>

#include <cstdio>
#include <string>

class RunCapture {
public:
    RunCapture() : RunCapture(ownLog_, ownConsole_) {}
    RunCapture(LogFile& log, ConsoleHandler& console) : logFile_(log), console_(console)
    {
        static int counter = 0;
        wchar_t dir[MAX_PATH];
        GetTempPathW(MAX_PATH, dir);
        const std::wstring base = std::wstring(dir) + L"drevanix-unit-" + std::to_wstring(GetCurrentProcessId()) +
                                  L"-" + std::to_wstring(++counter);
        logPath_ = base + L".log";
        consolePath_ = base + L".console";
        logFile_.open(logPath_);
        console_.open(consolePath_);
    }
    ~RunCapture()
    {
        console_.close();
        logFile_.close();
        DeleteFileW(logPath_.c_str());
        DeleteFileW(consolePath_.c_str());
    }
    RunCapture(const RunCapture&) = delete;
    RunCapture& operator=(const RunCapture&) = delete;

    LogFile& logSink() { return logFile_; }
    ConsoleHandler& consoleSink() { return console_; }

    // The log text without its byte-order mark.
    std::wstring log() const { return read(logPath_); }
    // Everything the console showed (plain text, colours dropped).
    std::wstring console() const { return read(consolePath_); }

    // The log records without time stamps: "INFO: ...", "Begin", ...
    std::wstring records() const
    {
        std::wstring text = log(), out;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find(L"\r\n", pos);
            if (end == std::wstring::npos) end = text.size();
            std::wstring line = text.substr(pos, end - pos);
            size_t body = line.find(L"] - ");
            out += (line.size() > 0 && line[0] == L'[' && body != std::wstring::npos) ? line.substr(body + 4) : line;
            out += L"\n";
            pos = end + 2;
        }
        return out;
    }

private:
    static std::wstring read(const std::wstring& path)
    {
        std::wstring text;
        FILE* f = _wfopen(path.c_str(), L"rb");
        if (!f) return text;
        wchar_t c;
        while (fread(&c, 2, 1, f) == 1) text += c;
        fclose(f);
        if (!text.empty() && text[0] == 0xFEFF) text.erase(0, 1);
        return text;
    }

    std::wstring logPath_;
    std::wstring consolePath_;
    LogFile ownLog_;
    ConsoleHandler ownConsole_;
    LogFile& logFile_;
    ConsoleHandler& console_;
};

inline bool contains(const std::wstring& text, const std::wstring& part) { return text.find(part) != std::wstring::npos; }
