#include "log/ConsoleHandler.h"

#include <cstdio>

ConsoleHandler::ConsoleHandler()
{
    output_ = GetStdHandle(STD_OUTPUT_HANDLE);
    input_ = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    outputRedirected_ = !GetConsoleMode(output_, &mode);
    if (!outputRedirected_) {
        CONSOLE_SCREEN_BUFFER_INFO info;
        if (GetConsoleScreenBufferInfo(output_, &info)) {
            attribute_ = info.wAttributes;
            bufferSize_ = info.dwSize;
        }
    }
}

ConsoleHandler::~ConsoleHandler() { mirror_.close(); }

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

bool ConsoleHandler::write(const std::wstring& text)
{
    std::wstring upToNul = text.substr(0, text.find(L'\0'));
    if (mirror_.isOpen()) mirror_.write(upToNul);
    if (outputRedirected_) {
        wprintf(L"%.*ls", static_cast<int>(upToNul.size()), upToNul.c_str());
        fflush(stdout);
        return true;
    }
    DWORD written = 0;
    SetConsoleTextAttribute(output_, attribute_);
    WriteConsoleW(output_, upToNul.data(), static_cast<DWORD>(upToNul.size()), &written, nullptr);
    return true;
}

ILogger& ConsoleHandler::operator<<(ILoggable& item)
{
    std::wstring text = item.text();
    if (item.color() != 0) attribute_ = item.color();
    if (!text.empty()) {
        if (!write(item.text())) throw LoggerException();
    }
    return *this;
}

bool ConsoleHandler::ask(const std::wstring& title, const std::wstring& message, int buttons, int style)
{
    if (assumeYes) return true;
    if (assumeNo) return false;
    if (outputRedirected_) {
        write(title + L"\r\n");
        write(message + L" [YES]\r\n");
        return true;
    }
    write(title + L"\r\n" + message + L"\r\n");
    return false;
}
