#pragma once
// The quarantine archive's file as the zip library writes it: a raw file
// whose writes are gathered in memory and reach the system together. The
// library writes an entry's header field by field, its data in pieces, and
// then seeks back to patch the header; gathered, all of that is patched in
// memory and the entry reaches the file in one write when the zipper says
// it is whole (flush), so a full disk is still met by the entry that meets
// it, before the change its copy covers. A read, a seek outside what is
// gathered, a gathering past 1 MiB and the file's close flush too.
#include "platform/streams/RawFile.h"

#include <cstdint>
#include <memory>
#include <vector>

class ArchiveFile {
public:
    explicit ArchiveFile(std::unique_ptr<RawFile> file) : file_(std::move(file)) {}
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;

    // The file itself, for its sticky error and the system's error it met.
    const RawFile& raw() const { return *file_; }
    int error() { return file_->getError(); }

    // The bytes written (all of them, or -1 when a flush they caused failed).
    int32_t write(const void* data, uint32_t size);
    int32_t read(void* data, uint32_t size);
    uint64_t tell() const;
    // As RawFile::seek with its origins; false when the file refused.
    bool seek(int64_t offset, int origin);
    // Writes what is gathered; false when the file refused it.
    bool flush();

private:
    static constexpr size_t kMostGathered = 1 << 20;

    std::unique_ptr<RawFile> file_;
    std::vector<uint8_t> gathered_;
    uint64_t start_ = 0;   // where the gathered bytes go in the file
    size_t cursor_ = 0;    // the position, from start_, while gathering
    bool gathering_ = false;
};
