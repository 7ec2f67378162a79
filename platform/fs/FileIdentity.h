#pragma once
// Which object of which volume a path reaches: the same file or folder under
// any of its names (another drive letter for the same volume, \\?\ and
// \\.\ forms, 8.3 names, links and junctions followed) has one identity.
#include "platform/fs/FileResult.h"

#include <cstdint>
#include <string>

struct FileIdentity {
    uint32_t volumeSerial = 0;
    uint64_t fileIndex = 0;
    uint32_t links = 0;  // how many names the object has (hard links)

    bool sameObject(const FileIdentity& other) const
    {
        return volumeSerial == other.volumeSerial && fileIndex == other.fileIndex;
    }
};

// The identity of what `path` (a Win32 path) reaches, following links, for
// a file or a folder; opened for reading attributes only. A failure leaves
// `out` unchanged.
FileResult identityOf(const std::wstring& path, FileIdentity& out);
