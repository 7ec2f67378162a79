#pragma once
// MD5 (RFC 1321), for the names of quarantine entries. Written here rather
// than asked of CryptoAPI: acquiring a provider context for every removed
// string cost more than removing it, and a digest computed in the program is
// the same on every system and under Wine. Checked against the RFC's test
// suite (tests/unit/archive/ArchiveTest.cpp).
//
// The class neither allocates nor fails; the digest is 16 bytes.
#include <cstddef>
#include <cstdint>

constexpr size_t kMd5Size = 16;

class Md5 {
public:
    Md5() { reset(); }
    void reset();
    void update(const void* data, size_t size);
    // Writes the digest of everything given since the last reset to `out`
    // and resets.
    void finish(uint8_t out[kMd5Size]);

private:
    void block(const uint8_t* data);

    uint32_t state_[4];
    uint8_t pending_[64];
    size_t pendingSize_ = 0;
    uint64_t total_ = 0;
};
