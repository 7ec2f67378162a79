#pragma once
// Move-only owners of the system handles that the application driver opens
// (processes, tokens, registry keys). Each closes its handle, through the
// dynamic function table, when destroyed.
#include "base/DynamicFunctions.h"

#include <windows.h>

// A kernel object handle (process, token, ...). Null and
// INVALID_HANDLE_VALUE both mean "no handle".
class KernelHandle {
public:
    KernelHandle() = default;
    explicit KernelHandle(HANDLE handle) : handle_(handle) {}
    ~KernelHandle() { reset(); }
    KernelHandle(KernelHandle&& other) noexcept : handle_(other.release()) {}
    KernelHandle& operator=(KernelHandle&& other) noexcept
    {
        if (this != &other) reset(other.release());
        return *this;
    }
    KernelHandle(const KernelHandle&) = delete;
    KernelHandle& operator=(const KernelHandle&) = delete;

    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    // For functions that hand out a handle through an out argument.
    HANDLE* receive()
    {
        reset();
        return &handle_;
    }
    HANDLE release()
    {
        HANDLE h = handle_;
        handle_ = nullptr;
        return h;
    }
    void reset(HANDLE handle = nullptr)
    {
        if (valid()) dyn::CloseHandle(handle_);
        handle_ = handle;
    }

private:
    HANDLE handle_ = nullptr;
};

// A key handle of the documented registry functions.
class RegistryKeyHandle {
public:
    RegistryKeyHandle() = default;
    ~RegistryKeyHandle() { reset(); }
    RegistryKeyHandle(RegistryKeyHandle&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
    RegistryKeyHandle& operator=(RegistryKeyHandle&& other) noexcept
    {
        if (this != &other) {
            reset();
            key_ = other.key_;
            other.key_ = nullptr;
        }
        return *this;
    }
    RegistryKeyHandle(const RegistryKeyHandle&) = delete;
    RegistryKeyHandle& operator=(const RegistryKeyHandle&) = delete;

    HKEY get() const { return key_; }
    HKEY* receive()
    {
        reset();
        return &key_;
    }
    void reset()
    {
        if (key_) dyn::RegCloseKey(key_);
        key_ = nullptr;
    }

private:
    HKEY key_ = nullptr;
};
