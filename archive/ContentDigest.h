#pragma once
// The digest that names a quarantined string: MD5 (through the system's
// CryptoAPI) of the bytes the archive entry stores, that is the UTF-16LE code
// units of the text followed by one zero unit.
#include <cstddef>
#include <string>

// 32 upper-case hexadecimal digits, two per digest byte in digest order.
// Returns an empty string when the system cannot compute the digest (no
// cryptographic provider, no MD5, or a text too long for one hashing call).
std::wstring contentDigest(const std::wstring& text);

// The MD5 of `length` raw bytes in the same notation; empty on failure.
std::wstring md5Hex(const void* data, size_t length);
