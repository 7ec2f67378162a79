#pragma once
// The faces of a raw stream: an error carrier with a sticky code, a seek
// face, an input face and an output face. Sizes and positions are unsigned
// 64-bit; counts are 32-bit and a failing count-returning call returns -1.
#include <cstdint>
#include <string>

// Carries the object's error code. The first error sticks: setError stores a
// code only while none is stored.
class IErrorProne {
public:
    virtual int getError() = 0;
    virtual void setError(int code) = 0;
};

namespace streams {

enum StreamError {
    ErrorNone = 0,
    ErrorOpenState = 1,  // size not measurable or position not returnable to 0
    ErrorRead = 2,       // a read failed; a seek past the end of a read-mode file
    ErrorWrite = 3,      // a write failed or was short; write on a read-mode file
    ErrorSeekOrigin = 4, // an unknown seek origin
    ErrorOpen = 7,       // the file could not be opened
};

class IStream : public IErrorProne {
public:
    virtual bool probe() = 0;
    virtual std::wstring name() = 0;
    // Sets the end of file; fails (error 3) on a read-mode file.
    virtual bool setSize(uint64_t newSize) = 0;
};

class ISeekable {
public:
    // Origin 0 begin, 1 current position, 2 size. Returns the new position or
    // all ones on failure.
    virtual uint64_t seek(int64_t offset, int origin) = 0;
    virtual uint64_t size() = 0;
    virtual uint64_t tell() = 0;

    // Seeks from the beginning; false for a negative offset or a failed seek.
    bool seekTo(int64_t offset)
    {
        if (offset < 0) return false;
        return seek(offset, 0) != ~uint64_t(0);
    }
};

class OutputStream;

class InputStream {
public:
    InputStream(ISeekable* seekable, IErrorProne* errors) : seekable_(seekable), errors_(errors) {}
    virtual ~InputStream() {}
    virtual int32_t readAt(void* buffer, uint32_t count, uint64_t offset);
    // Bytes read (fewer at the end of the file, 0 there); -1 on failure.
    virtual int32_t read(void* buffer, uint32_t count) = 0;
    // Reads at an offset and returns to the current position.
    virtual int32_t peekAt(void* buffer, uint32_t count, uint64_t offset);
    // Moves `count` bytes from the current position to `target` in chunks of
    // at most 8,192 bytes; false on any short transfer.
    virtual bool copyTo(OutputStream& target, int64_t count);

protected:
    ISeekable* seekable_;
    IErrorProne* errors_;
};

class OutputStream {
public:
    OutputStream(ISeekable* seekable, IErrorProne* errors) : seekable_(seekable), errors_(errors) {}
    virtual ~OutputStream() {}
    virtual int32_t writeAt(const void* buffer, uint32_t count, uint64_t offset);
    // Returns count, or -1 on failure.
    virtual int32_t write(const void* buffer, uint32_t count) = 0;
    // Not supported on an output face.
    virtual int32_t peekAt(void*, uint32_t, uint64_t) { return -1; }
    virtual bool copyTo(OutputStream&, int64_t) { return false; }

protected:
    ISeekable* seekable_;
    IErrorProne* errors_;
};

class CStream : public IStream {};
class CFileStream : public CStream {};

}  // namespace streams
