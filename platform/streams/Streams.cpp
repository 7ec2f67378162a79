/*
 * Positioned and bulk operations shared by the input and output faces, built on the seek face and
 * error carrier each face is given. readAt and writeAt seek from the beginning, then call the
 * subclass's read or write. peekAt also returns to the saved position. copyTo streams data through
 * an 8,192-byte stack buffer.
 */
#include "platform/streams/Streams.h"

namespace streams {

int32_t InputStream::readAt(void* buffer, uint32_t count, uint64_t offset)
{
    if (seekable_->seek(static_cast<int64_t>(offset), 0) == ~uint64_t(0)) return -1;
    return read(buffer, count);
}

int32_t InputStream::peekAt(void* buffer, uint32_t count, uint64_t offset)
{
    uint64_t saved = seekable_->tell();
    if (seekable_->seek(static_cast<int64_t>(offset), 0) == ~uint64_t(0)) return -1;
    int32_t n = read(buffer, count);
    if (n < 0) return -1;
    if (seekable_->seek(static_cast<int64_t>(saved), 0) == ~uint64_t(0)) return -1;
    return n;
}

bool InputStream::copyTo(OutputStream& target, int64_t count)
{
    if (errors_->getError() != 0 || count < 0) return false;
    // Fails before moving anything when the range runs past the end: position 100, size 150 and
    // count 60 are refused.
    if (seekable_->tell() + static_cast<uint64_t>(count) > seekable_->size()) return false;
    uint8_t chunk[8192];
    while (count > 0) {
        uint32_t step = count > 8192 ? 8192u : static_cast<uint32_t>(count);
        int32_t got = read(chunk, step);
        if (got != static_cast<int32_t>(step)) return false;
        if (target.write(chunk, step) != static_cast<int32_t>(step)) return false;
        count -= step;
    }
    return true;
}

int32_t OutputStream::writeAt(const void* buffer, uint32_t count, uint64_t offset)
{
    if (seekable_->seek(static_cast<int64_t>(offset), 0) == ~uint64_t(0)) return -1;
    return write(buffer, count);
}

}  // namespace streams
