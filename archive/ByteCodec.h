#pragma once
// Little-endian byte encoding for the archive's own binary files: a writer
// that appends fields to a byte vector, and a reader that takes them from a
// bounded span. Texts are a 32-bit count of UTF-16 units followed by the
// units (NULs are ordinary units); blobs are a 32-bit byte count followed by
// the bytes.
//
// The reader trusts nothing it reads: every field is checked against the
// bytes left in its span before anything is taken or allocated. The first
// field that does not fit makes the reader fail for good: that field and
// every later one reads as zero or empty, and nothing is allocated for them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

static_assert(sizeof(wchar_t) == 2, "UTF-16 units are copied as they lie in memory");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "fields are copied as they lie in memory");

class ByteWriter {
public:
    // Appends to `out` (whatever it holds stays in front).
    explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}

    void u8(uint8_t value) { out_.push_back(value); }
    void u32(uint32_t value) { raw(&value, sizeof value); }
    void u64(uint64_t value) { raw(&value, sizeof value); }
    void text(const std::wstring& value)
    {
        u32(static_cast<uint32_t>(value.size()));
        raw(value.data(), value.size() * sizeof(wchar_t));
    }
    void blob(const std::vector<uint8_t>& value)
    {
        u32(static_cast<uint32_t>(value.size()));
        raw(value.data(), value.size());
    }
    void raw(const void* data, size_t size)
    {
        if (size == 0) return;
        const size_t at = out_.size();
        out_.resize(at + size);
        std::memcpy(out_.data() + at, data, size);
    }

private:
    std::vector<uint8_t>& out_;
};

class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : next_(data), left_(size) {}

    bool ok() const { return ok_; }
    // True when every field so far fitted and nothing is left over.
    bool atEnd() const { return ok_ && left_ == 0; }
    size_t left() const { return left_; }
    // Makes the reader fail (for a field that fits but is not acceptable).
    void fail()
    {
        ok_ = false;
        left_ = 0;
    }

    uint8_t u8()
    {
        uint8_t value = 0;
        take(&value, sizeof value);
        return value;
    }
    uint32_t u32()
    {
        uint32_t value = 0;
        take(&value, sizeof value);
        return value;
    }
    uint64_t u64()
    {
        uint64_t value = 0;
        take(&value, sizeof value);
        return value;
    }
    // `out` is cleared first.
    void text(std::wstring& out)
    {
        out.clear();
        const uint32_t count = u32();
        if (count > left_ / sizeof(wchar_t)) return fail();
        out.resize(count);
        take(&out[0], count * sizeof(wchar_t));
    }
    // `out` is cleared first.
    void blob(std::vector<uint8_t>& out)
    {
        out.clear();
        const uint32_t count = u32();
        if (count > left_) return fail();
        out.resize(count);
        take(out.data(), count);
    }
    // For a count read before its items: fails unless `count` items of at
    // least `smallest` bytes each can still be in the span.
    bool fits(uint32_t count, size_t smallest)
    {
        if (ok_ && count <= left_ / smallest) return true;
        fail();
        return false;
    }

private:
    void take(void* out, size_t size)
    {
        if (size == 0) return;
        if (!ok_ || size > left_) return fail();
        std::memcpy(out, next_, size);
        next_ += size;
        left_ -= size;
    }

    const uint8_t* next_;
    size_t left_;
    bool ok_ = true;
};
