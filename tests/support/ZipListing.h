#pragma once
// Reads the end record and the central directory of a zip file on disk: is
// the archive complete, and which entries (raw name bytes, flags, method,
// sizes) does it list. Decryption and inflation are left to the end-to-end
// test's independent reader.
#include "support/ScratchDirectory.h"

#include <cstdint>
#include <string>
#include <vector>

struct ZipEntry {
    std::string name;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t crc = 0;
    uint32_t uncompressedSize = 0;
};

struct ZipListing {
    bool complete = false;  // an end record at the very end that matches the central directory
    std::vector<ZipEntry> entries;
};

inline ZipListing listZip(const std::wstring& path)
{
    ZipListing listing;
    std::vector<unsigned char> b = ScratchDirectory::read(path);
    auto u16 = [&](size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); };
    auto u32 = [&](size_t at) { return static_cast<uint32_t>(u16(at) | (static_cast<uint32_t>(u16(at + 2)) << 16)); };
    if (b.size() < 22) return listing;
    size_t end = b.size() - 22;  // no archive comment
    if (u32(end) != 0x06054b50) return listing;
    uint16_t count = u16(end + 10);
    uint32_t directorySize = u32(end + 12);
    uint32_t directoryOffset = u32(end + 16);
    if (static_cast<size_t>(directoryOffset) + directorySize != end) return listing;
    size_t at = directoryOffset;
    for (uint16_t i = 0; i < count; ++i) {
        if (at + 46 > end || u32(at) != 0x02014b50) return listing;
        ZipEntry e;
        e.flags = u16(at + 8);
        e.method = u16(at + 10);
        e.crc = u32(at + 16);
        e.uncompressedSize = u32(at + 24);
        uint16_t nameLength = u16(at + 28), extraLength = u16(at + 30), commentLength = u16(at + 32);
        e.name.assign(reinterpret_cast<const char*>(&b[at + 46]), nameLength);
        listing.entries.push_back(e);
        at += 46 + nameLength + extraLength + commentLength;
    }
    listing.complete = at == end;
    return listing;
}

// The raw names of the listed entries, in the central directory's order.
inline std::vector<std::string> entryNames(const ZipListing& listing)
{
    std::vector<std::string> out;
    for (const ZipEntry& e : listing.entries) out.push_back(e.name);
    return out;
}
