#include "log/LogFile.h"

#include <windows.h>

LogFile::~LogFile()
{
    delete file_;
    file_ = nullptr;
}

bool LogFile::open(const std::wstring& path)
{
    delete file_;
    file_ = nullptr;
    isOpen_ = false;
    writeFailed_ = false;
    writeError_ = 0;
    file_ = new RawFile(0xFFFFFFFFu, 0, FileOpenRequest{path.c_str(), FileModeCreate});
    const uint16_t bom = 0xFEFF;
    if (file_->output().write(&bom, 2) != 2) return false;
    isOpen_ = true;
    return true;
}

void LogFile::close()
{
    delete file_;
    file_ = nullptr;
    isOpen_ = false;
}

bool LogFile::write(const std::wstring& text)
{
    if (!isOpen_ || !file_) return false;
    if (writeFailed_) return false;
    uint32_t bytes = static_cast<uint32_t>(text.size() * sizeof(wchar_t));
    if (file_->output().write(text.data(), bytes) == static_cast<int32_t>(bytes)) return true;
    // The system's error of the write that failed, as the file kept it (a
    // write cut short without one ran out of room).
    writeError_ = file_->systemError();
    writeFailed_ = true;
    return false;
}

ILogger& LogFile::operator<<(ILoggable& item)
{
    if (!item.text().empty()) {
        if (!write(item.text())) throw LoggerException();
    }
    return *this;
}
