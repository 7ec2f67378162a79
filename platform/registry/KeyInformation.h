#pragma once
// The one buffer scheme for the variable-size information reads of the key
// services, and counted strings over wide strings. Internal to the registry
// layer.
#include "base/TestSeams.h"
#include "base/NtApi.h"

#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <string>
#include <vector>

namespace nt {

// Longest name or path a native counted string carries (its byte length and
// maximum length, length + 2, must fit 16 bits).
constexpr size_t maxCountedCharacters = 32766;

// Points `counted` at the characters of `text` (not copied: `text` must
// outlive it). False, leaving `counted` alone, when `text` is too long.
inline bool makeCountedString(const std::wstring& text, UNICODE_STRING& counted)
{
    if (text.size() > maxCountedCharacters) return false;
    counted.Length = static_cast<USHORT>(text.size() * sizeof(wchar_t));
    counted.MaximumLength = static_cast<USHORT>(counted.Length + sizeof(wchar_t));
    counted.Buffer = const_cast<wchar_t*>(text.c_str());
    return true;
}

// A zero-filled buffer of 1024 bytes, grown once to the size the service
// reports when it answers STATUS_BUFFER_TOO_SMALL or STATUS_BUFFER_OVERFLOW
// (unless that size exceeds the reader's `largest`: the first answer then
// stands). The second call's status is final. The fields are then read only within
// the length the service reported as written.
class InformationBuffer {
public:
    // `call(data, size, &needed)` is the service; returns its final status.
    template <typename Call>
    long read(Call call, size_t largest = static_cast<size_t>(-1))
    {
        bytes_.assign(initialSize(), 0);
        ULONG needed = 0;
        long status = call(bytes_.data(), static_cast<ULONG>(bytes_.size()), &needed);
        if ((status == statusBufferTooSmall || status == statusBufferOverflow) && needed > bytes_.size() &&
            needed <= largest) {
            bytes_.assign(needed, 0);
            needed = 0;
            status = call(bytes_.data(), static_cast<ULONG>(bytes_.size()), &needed);
        }
        valid_ = needed < bytes_.size() ? needed : bytes_.size();
        return status;
    }

    // The fixed part of a record (`fixedSize` bytes) lies within the written
    // length: `record` points at it.
    template <typename Record>
    bool record(const Record*& record, size_t fixedSize) const
    {
        if (fixedSize > valid_) return false;
        record = reinterpret_cast<const Record*>(bytes_.data());
        return true;
    }
    // `length` bytes from `offset` lie within the written length.
    bool bytes(size_t offset, size_t length, const uint8_t*& at) const
    {
        if (offset > valid_ || length > valid_ - offset) return false;
        at = bytes_.data() + offset;
        return true;
    }
    // A counted name of `byteLength` bytes at `offset`; an odd byte length
    // loses its lone last byte (names are whole characters).
    bool counted(size_t offset, size_t byteLength, const wchar_t*& text, size_t& characters) const
    {
        const uint8_t* at = nullptr;
        if (!bytes(offset, byteLength, at)) return false;
        text = reinterpret_cast<const wchar_t*>(at);
        characters = byteLength / sizeof(wchar_t);
        return true;
    }

private:
    static size_t initialSize()
    {
#ifdef DREVANIX_TEST_SEAMS
        // A smaller first buffer sends every read through the growth step
        // (real keys never need more than 1024 bytes for a name).
        std::wstring forced = seams::value(L"KEY_INFO_BUFFER");
        if (!forced.empty()) return static_cast<size_t>(std::wcstoul(forced.c_str(), nullptr, 10));
#endif
        return 1024;
    }

    std::vector<uint8_t> bytes_;
    size_t valid_ = 0;
};

// The full native name of an open key as the system reports it; empty when
// it cannot be queried.
inline std::wstring keyName(HANDLE key)
{
    InformationBuffer buffer;
    const long status = buffer.read([&](void* data, ULONG size, ULONG* needed) {
        return ZwQueryKey(key, KeyNameInformation, data, size, needed);
    });
    if (status != 0) return std::wstring();
    const KeyNameInformationRecord* record = nullptr;
    const wchar_t* text = nullptr;
    size_t length = 0;
    if (!buffer.record(record, offsetof(KeyNameInformationRecord, name)) ||
        !buffer.counted(offsetof(KeyNameInformationRecord, name), record->nameLength, text, length))
        return std::wstring();
    return std::wstring(text, length);
}

}  // namespace nt
