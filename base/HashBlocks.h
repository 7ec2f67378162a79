#pragma once
// How the 64-byte-block hashes (MD5, SHA-256) take their input: whole
// blocks go to the compression function as they come, the rest waits in
// the hash's pending buffer for the next call or the padding.
#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr size_t kHashBlockSize = 64;

// Feeds `size` bytes; `block(const uint8_t*)` compresses one whole block.
template <typename Block>
void feedHashBlocks(const void* data, size_t size, uint8_t (&pending)[kHashBlockSize], size_t& pendingSize,
                    Block block)
{
    const uint8_t* next = static_cast<const uint8_t*>(data);
    if (pendingSize > 0) {
        const size_t take = size < kHashBlockSize - pendingSize ? size : kHashBlockSize - pendingSize;
        std::memcpy(pending + pendingSize, next, take);
        pendingSize += take;
        next += take;
        size -= take;
        if (pendingSize < kHashBlockSize) return;
        block(pending);
        pendingSize = 0;
    }
    for (; size >= kHashBlockSize; size -= kHashBlockSize, next += kHashBlockSize) block(next);
    if (size > 0) std::memcpy(pending, next, size);
    pendingSize = size;
}
