/*
 * md5Hex hashes raw bytes and spells each digest byte as two upper-case hex digits. contentDigest
 * hashes a string's units together with its terminating zero.
 */
#include "archive/ContentDigest.h"

#include "base/Md5.h"

#include <cstdint>

std::wstring md5Hex(const void* data, size_t length)
{
    Md5 md5;
    md5.update(data, length);
    uint8_t digest[kMd5Size];
    md5.finish(digest);
    constexpr wchar_t digits[] = L"0123456789ABCDEF";
    std::wstring text(2 * kMd5Size, L'0');
    for (size_t i = 0; i < kMd5Size; ++i) {
        // High nibble first: byte 0x3C gives '3', then 'C'.
        text[2 * i] = digits[digest[i] >> 4];
        text[2 * i + 1] = digits[digest[i] & 0x0F];
    }
    return text;
}

std::wstring contentDigest(const std::wstring& text)
{
    // The stored bytes: the code units and the terminating zero unit.
    return md5Hex(text.c_str(), (text.size() + 1) * sizeof(wchar_t));
}
