#pragma once
// A sink that writes UTF-16LE text into a file behind the byte-order mark
// FF FE. No buffering of its own: every write reaches the system at once.
#include "log/ILogger.h"
#include "platform/streams/RawFile.h"

class LogFile : public ILogger {
public:
    constexpr LogFile() {}
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Replaces any file held, creates (truncates) the file, writes the
    // byte-order mark. False when the mark was not written in full; the
    // failed file object is kept and refuses every later write.
    bool open(const std::wstring& path) override;
    void close() override;
    // False when not open or when not every byte was written. A write that
    // reaches the file and fails (full disk, lost network folder) is
    // remembered: writeFailed() tells, writeError() gives the system's error
    // of the first such failure, and every later write fails too.
    bool write(const std::wstring& text) override;
    ILogger& operator<<(ILoggable& item) override;
    using ILogger::operator<<;

    bool isOpen() const { return isOpen_; }
    bool writeFailed() const { return writeFailed_; }
    unsigned long writeError() const { return writeError_; }

private:
    bool isOpen_ = false;
    bool writeFailed_ = false;
    unsigned long writeError_ = 0;
    RawFile* file_ = nullptr;
};
