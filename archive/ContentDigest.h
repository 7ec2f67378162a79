#pragma once
// The digest that names a quarantined string: MD5 (base/Md5) of the bytes
// the archive entry stores, that is the UTF-16LE code units of the text
// followed by one zero unit.
#include <cstddef>
#include <string>

// 32 upper-case hexadecimal digits, two per digest byte in digest order.
// Never empty (callers still treat an empty digest as a failed copy).
std::wstring contentDigest(const std::wstring& text);

// The MD5 of `length` raw bytes in the same notation.
std::wstring md5Hex(const void* data, size_t length);
