/*
 * Implements SHA-256 over the shared block feeder, and HMAC-SHA256 from two Sha256 passes.
 * update() adds the byte count to total_, and feedHashBlocks calls block() for each whole 64-byte
 * block. finish() appends the padding and bit length through update(), writes the state big-endian
 * and resets. HmacSha256 keeps its inner hash primed with the inner pad, so its update() streams
 * the message straight in.
 */
#include "base/Sha256.h"

#include "base/HashBlocks.h"

#include <cstring>

namespace {

// The 64 constants that block() adds, one per round.
const uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Called only with 2 to 25, so neither shift reaches 32.
inline uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

// Message words are read, and the digest written, big-endian whatever the host's byte order.
inline uint32_t loadBigEndian(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

inline void storeBigEndian(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace

void Sha256::reset()
{
    static const uint32_t initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::memcpy(state_, initial, sizeof state_);
    pendingSize_ = 0;
    total_ = 0;
}

// Expands the 16 block words into a 64-word schedule, runs 64 rounds on copies of the state, then
// adds the copies back into state_.
void Sha256::block(const uint8_t* data)
{
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = loadBigEndian(data + 4 * i);
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
    for (int i = 0; i < 64; ++i) {
        const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
        const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
    state_[5] += f;
    state_[6] += g;
    state_[7] += h;
}

void Sha256::update(const void* data, size_t size)
{
    total_ += size;
    feedHashBlocks(data, size, pending_, pendingSize_, [this](const uint8_t* bytes) { block(bytes); });
}

void Sha256::finish(uint8_t out[kSha256Size])
{
    const uint64_t bits = total_ * 8;
    // bits is taken before update() below, which adds the tail's own bytes to total_. With 10
    // bytes pending, padding is 46: 0x80, 45 zeros and 8 length bytes fill the block to 64. With
    // 60 pending, padding is 60, and the 68 tail bytes bring the total to 128, two blocks. At most
    // 64 + 8 bytes are needed, hence tail[72].
    uint8_t tail[72] = {0x80};
    // Padding up to 56 bytes into a block, then the length in bits.
    const size_t padding = (pendingSize_ < 56 ? 56 : 120) - pendingSize_;
    for (int i = 0; i < 8; ++i) tail[padding + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    update(tail, padding + 8);
    for (int i = 0; i < 8; ++i) storeBigEndian(out + 4 * i, state_[i]);
    reset();
}

HmacSha256::HmacSha256(const uint8_t* key, size_t size)
{
    // A key over 64 bytes is replaced by its 32-byte digest, and every key is zero-filled to 64
    // bytes before the pads are made.
    uint8_t block[64] = {0};
    if (size > sizeof block) {
        Sha256 hash;
        hash.update(key, size);
        hash.finish(block);
    } else if (size > 0) {
        std::memcpy(block, key, size);
    }
    for (size_t i = 0; i < sizeof block; ++i) {
        innerPad_[i] = block[i] ^ 0x36;
        outerPad_[i] = block[i] ^ 0x5c;
    }
    start();
}

void HmacSha256::start()
{
    inner_.reset();
    inner_.update(innerPad_, sizeof innerPad_);
}

void HmacSha256::finish(uint8_t out[kSha256Size])
{
    uint8_t innerDigest[kSha256Size];
    inner_.finish(innerDigest);
    Sha256 outer;
    outer.update(outerPad_, sizeof outerPad_);
    outer.update(innerDigest, sizeof innerDigest);
    outer.finish(out);
    start();
}

bool sameCode(const uint8_t* a, const uint8_t* b, size_t size)
{
    // Every byte pair is visited whatever the contents; a size of 0 compares equal.
    uint8_t difference = 0;
    for (size_t i = 0; i < size; ++i) difference |= static_cast<uint8_t>(a[i] ^ b[i]);
    return difference == 0;
}
