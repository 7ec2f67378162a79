#pragma once
// The console sink: coloured text, question and notice boxes, status rows.
// With standard output redirected it degrades to plain sequential text.
#include "log/ILogger.h"
#include "log/LogFile.h"

#include <windows.h>

#include <string>

class ConsoleHandler : public ILogger {
public:
    ConsoleHandler();
    ~ConsoleHandler();
    ConsoleHandler(const ConsoleHandler&) = delete;
    ConsoleHandler& operator=(const ConsoleHandler&) = delete;

    bool open(const std::wstring& path) override;
    void close() override;
    bool write(const std::wstring& text) override;
    ILogger& operator<<(ILoggable& item) override;
    using ILogger::operator<<;

    // A box: title row and message row; buttons 1 asks yes/no (true for yes),
    // 0 waits for any key (always false). Redirected output prints both rows,
    // the message ending in " [YES]", and answers true.
    bool ask(const std::wstring& title, const std::wstring& message, int buttons, int style);

    int width() const { return bufferSize_.X > 0 ? bufferSize_.X : 80; }
    bool outputRedirected() const { return outputRedirected_; }

    bool assumeNo = false;
    bool assumeYes = false;

private:
    bool outputRedirected_ = true;
    HANDLE output_ = nullptr;
    HANDLE input_ = nullptr;
    WORD attribute_ = 7;
    COORD bufferSize_{80, 25};
    LogFile mirror_;
    bool isOpen_ = false;
};
