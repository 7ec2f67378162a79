#pragma once
// A raw, unbuffered file with 64-bit positions, separate input and output
// faces, a seek face and a sticky error code. The constructor opens the file
// and never fails: a failed open leaves error 7 and every data operation then
// refuses (-1 or false). Every successful write has reached the operating
// system when it returns.
#include "platform/streams/Allocator.h"
#include "platform/streams/Streams.h"

#include "base/HandleKinds.h"

#include <windows.h>

#include <cstdint>

// The path and mode of an open request. Mode 1 creates (truncating an existing
// file) for reading and writing, mode 2 opens an existing file read-only, any
// other mode opens an existing file for reading and writing.
struct FileOpenRequest {
    const wchar_t* path;
    int mode;
};

enum FileOpenMode { FileModeCreate = 1, FileModeRead = 2 };

// The system-handle part of the file object.
template <class Allocator>
class QelFileWrap {
public:
    using Handle = HANDLE;

protected:
    UniqueKernelHandle handle_;  // empty when the file could not be opened
    bool readOnly_ = false;
    Allocator allocator_;
};

template <class Wrap, class Handle>
class CGenericRawFile : public streams::CFileStream,
                        public streams::ISeekable,
                        public streams::InputStream,
                        public streams::OutputStream,
                        public Wrap {
public:
    // limit = limitHigh * 2^32 + limitLow: the largest end position that
    // writes and seeks may reach.
    CGenericRawFile(uint32_t limitLow, uint32_t limitHigh, const FileOpenRequest& request);
    ~CGenericRawFile() override;
    CGenericRawFile(const CGenericRawFile&) = delete;
    CGenericRawFile& operator=(const CGenericRawFile&) = delete;

    streams::InputStream& input() { return *this; }
    streams::OutputStream& output() { return *this; }
    streams::ISeekable& seekable() { return *this; }

    // IErrorProne / IStream
    int getError() override { return error_; }
    // The system's error of the first open, seek or write the system
    // refused (0 when none did).
    unsigned long systemError() const { return systemError_; }
    void setError(int code) override
    {
        if (error_ == 0) error_ = code;
    }
    bool probe() override { return true; }
    std::wstring name() override { return std::wstring(); }
    bool setSize(uint64_t newSize) override;

    // ISeekable
    uint64_t seek(int64_t offset, int origin) override;
    uint64_t size() override { return size_; }
    uint64_t tell() override { return position_; }

    // InputStream
    int32_t read(void* buffer, uint32_t count) override;
    // OutputStream
    int32_t write(const void* buffer, uint32_t count) override;

    // Reads and writes through the faces.
    using streams::InputStream::readAt;
    using streams::OutputStream::writeAt;

    // For tests: whether the 65,536-byte staging buffer has been allocated.
    bool hasWriteBuffer() const { return writeBuffer_ != nullptr; }
    // For tests: how many system write calls have been made.
    uint32_t systemWriteCount() const { return systemWrites_; }

private:
    bool setFilePointer(uint64_t target, uint64_t* landed, DWORD method);

    int error_ = 0;
    unsigned long systemError_ = 0;
    uint64_t size_ = 0;
    uint64_t position_ = 0;
    uint64_t limit_ = 0;
    uint8_t* writeBuffer_ = nullptr;
    uint32_t systemWrites_ = 0;
};

using RawFile = CGenericRawFile<QelFileWrap<DefaultAllocator>, QelFileWrap<DefaultAllocator>::Handle>;
