#pragma once
// One move-only owner for every kind of system handle the program opens.
// An owner holds one handle of its kind, closes it when it is destroyed,
// reset or assigned another, and can give it away (release). Closing keeps
// the thread's last-error value as it was, so an owner going out of scope
// between a failing call and the caller's GetLastError changes nothing.
//
// A kind is a traits type with
//   using type = ...;                         the handle type
//   static type empty();                      the value that means "no handle"
//   static bool valid(type);                  whether a value must be closed
//   static void close(type);                  closes a valid value
// Kinds whose "no handle" is INVALID_HANDLE_VALUE (files, searches,
// snapshots) and kinds whose "no handle" is null (kernel objects opened by
// OpenProcessToken, native keys, SIDs, ...) are distinct kinds, so an owner
// of one cannot be handed the other's empty value by mistake.
#include <windows.h>

#include <utility>

template <typename Traits>
class UniqueHandle {
public:
    using type = typename Traits::type;

    UniqueHandle() noexcept = default;
    explicit UniqueHandle(type value) noexcept : value_(value) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(UniqueHandle&& other) noexcept : value_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept
    {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    type get() const noexcept { return value_; }
    bool valid() const noexcept { return Traits::valid(value_); }
    explicit operator bool() const noexcept { return valid(); }

    // Closes the held handle (if any) and takes `value`.
    void reset(type value = Traits::empty()) noexcept
    {
        const type old = value_;
        value_ = value;
        if (Traits::valid(old)) {
            const DWORD lastError = GetLastError();
            Traits::close(old);
            SetLastError(lastError);
        }
    }
    // Gives the handle away; the owner is empty afterwards.
    [[nodiscard]] type release() noexcept
    {
        const type old = value_;
        value_ = Traits::empty();
        return old;
    }
    // For functions that hand out a handle through an out argument: closes
    // the held one and returns the address to fill.
    type* receive() noexcept
    {
        reset();
        return &value_;
    }

private:
    type value_ = Traits::empty();
};
