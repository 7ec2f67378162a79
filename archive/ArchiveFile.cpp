/*
 * Holds the zip library's writes in one memory block that starts at the first write's file
 * position. tell and in-block seeks stay in memory, and flush writes the block out in one piece.
 */
#include "archive/ArchiveFile.h"

#include <cstring>

int32_t ArchiveFile::write(const void* data, uint32_t size)
{
    // A file with a sticky error takes nothing more; otherwise gathering starts where the file now
    // stands.
    if (!gathering_) {
        if (file_->getError() != 0) return -1;
        start_ = file_->tell();
        cursor_ = 0;
        gathering_ = true;
    }
    if (cursor_ + size > gathered_.size()) gathered_.resize(cursor_ + size);
    if (size != 0) std::memcpy(gathered_.data() + cursor_, data, size);
    cursor_ += size;
    if (gathered_.size() > kMostGathered && !flush()) return -1;
    return static_cast<int32_t>(size);
}

int32_t ArchiveFile::read(void* data, uint32_t size)
{
    if (!flush()) return -1;
    return file_->read(data, size);
}

uint64_t ArchiveFile::tell() const { return gathering_ ? start_ + cursor_ : file_->tell(); }

bool ArchiveFile::seek(int64_t offset, int origin)
{
    const uint64_t failed = ~uint64_t(0);
    // Example: with 40 bytes gathered from offset 100, FILE_BEGIN 110 only moves the cursor to 10,
    // while 150 flushes and seeks the file. FILE_END always flushes first.
    if (gathering_ && origin != FILE_END) {
        const int64_t target = origin == FILE_BEGIN ? offset : static_cast<int64_t>(start_ + cursor_) + offset;
        // Within what is gathered (a header patched after its entry's data).
        if (target >= static_cast<int64_t>(start_) && target <= static_cast<int64_t>(start_ + gathered_.size())) {
            cursor_ = static_cast<size_t>(target - static_cast<int64_t>(start_));
            return true;
        }
        if (!flush()) return false;
        return file_->seek(target, FILE_BEGIN) != failed;
    }
    if (!flush()) return false;
    return file_->seek(offset, origin) != failed;
}

bool ArchiveFile::flush()
{
    if (!gathering_) return true;
    gathering_ = false;
    const uint32_t size = static_cast<uint32_t>(gathered_.size());
    const bool written = file_->write(gathered_.data(), size) == static_cast<int32_t>(size);
    const uint64_t position = start_ + cursor_;
    gathered_.clear();
    if (!written) return false;
    // The library goes on where it was, which need not be the end.
    if (position != start_ + size) return file_->seek(static_cast<int64_t>(position), FILE_BEGIN) != ~uint64_t(0);
    return true;
}
