#pragma once
// Owner of one directory-search handle (FindFirstFileW): move-only, closes
// the search in its destructor. The invalid handle is held as is (a search
// that found nothing) and is never passed to FindClose.
#include <windows.h>

class FindHandle {
public:
    FindHandle() = default;
    explicit FindHandle(HANDLE handle) : handle_(handle) {}
    ~FindHandle() { close(); }
    FindHandle(FindHandle&& other) noexcept : handle_(other.release()) {}
    FindHandle& operator=(FindHandle&& other) noexcept
    {
        if (this != &other) {
            close();
            handle_ = other.release();
        }
        return *this;
    }
    FindHandle(const FindHandle&) = delete;
    FindHandle& operator=(const FindHandle&) = delete;

    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    // Ends the search; afterwards the owner holds the invalid handle.
    void close()
    {
        if (valid()) FindClose(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }
    HANDLE release()
    {
        HANDLE h = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return h;
    }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};
