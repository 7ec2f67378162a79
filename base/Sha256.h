#pragma once
// SHA-256 (FIPS 180-4) and HMAC-SHA256 (RFC 2104), for the keyed checksums
// of the undo journal. Written here rather than taken from CryptoAPI: the
// providers of Windows 2000 and of XP before SP3 have no SHA-256, the keyed
// form would have to import the key as a plaintext blob with a flag those
// systems lack, and a checksum computed in the program is the same on every
// system and under Wine. Both are checked against the published known
// answers (tests/unit/base/Sha256Test.cpp).
//
// Neither class allocates or fails; the digest is 32 bytes.
#include <cstddef>
#include <cstdint>

constexpr size_t kSha256Size = 32;

class Sha256 {
public:
    Sha256() { reset(); }
    void reset();
    void update(const void* data, size_t size);
    // Writes the digest of everything given since the last reset to `out`
    // and resets.
    void finish(uint8_t out[kSha256Size]);

private:
    void block(const uint8_t* data);

    uint32_t state_[8];
    uint8_t pending_[64];
    size_t pendingSize_ = 0;
    uint64_t total_ = 0;
};

class HmacSha256 {
public:
    // `key` may be of any length (a key over 64 bytes is hashed first).
    HmacSha256(const uint8_t* key, size_t size);
    void update(const void* data, size_t size) { inner_.update(data, size); }
    // Writes the code of everything given since construction (or the last
    // finish) to `out`; the object can then take the next message under the
    // same key.
    void finish(uint8_t out[kSha256Size]);

private:
    void start();

    uint8_t innerPad_[64];
    uint8_t outerPad_[64];
    Sha256 inner_;
};

// Compares two codes in time that does not depend on where they differ.
bool sameCode(const uint8_t* a, const uint8_t* b, size_t size);
