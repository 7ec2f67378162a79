#include "archive/UndoJournal.h"

#include "base/DynamicFunctions.h"
#include "base/Sha256.h"
#include "base/TestSeams.h"
#include "platform/fs/RunFile.h"
#include "platform/security/MachineSecret.h"

#include <windows.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Magic, version, header payload length.
constexpr size_t kHeaderFraming = 8 + 4 + 4;
// A record's payload length and type before its payload, its checksum after.
constexpr size_t kRecordFraming = 4 + 4;
constexpr size_t kChecksumSize = 4;
// From version 3: the header's random journal identity and keyed checksum
// after the header's CRC, and each record's keyed checksum after its CRC.
constexpr size_t kJournalIdSize = 16;
constexpr size_t kCodeSize = kSha256Size;
constexpr uint32_t kFirstKeyedVersion = 3;
// Beyond this a kept record buffer is given back after its append.
constexpr size_t kKeptBuffer = 1u << 20;

uint32_t loadU32(const uint8_t* at)
{
    uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

void storeU32(uint8_t* at, uint32_t value) { std::memcpy(at, &value, sizeof value); }

uint32_t checksum(const uint8_t* data, size_t size)
{
    return static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), data, static_cast<uInt>(size)));
}

// The header's keyed checksum: over every byte of the header before it
// (magic, version, length, payload, CRC, journal identity).
void headerCode(const UndoJournalKey& key, const uint8_t* header, size_t size, uint8_t out[kCodeSize])
{
    HmacSha256 code(key.secret.data(), key.secret.size());
    code.update(header, size);
    code.finish(out);
}

// A record's keyed checksum: over the header's keyed checksum (the journal
// it belongs to), the record's index from 0 as a u64, and the record's bytes
// before it (framing, payload, CRC). So no record verifies in another
// journal, at another place, or after a record was taken out before it.
void recordCode(const UndoJournalKey& key, const uint8_t* journalCode, uint64_t index, const uint8_t* record,
                size_t size, uint8_t out[kCodeSize])
{
    uint8_t indexBytes[8];
    std::memcpy(indexBytes, &index, sizeof indexBytes);
    HmacSha256 code(key.secret.data(), key.secret.size());
    code.update(journalCode, kCodeSize);
    code.update(indexBytes, sizeof indexBytes);
    code.update(record, size);
    code.finish(out);
}

UndoJournalReadResult settle(UndoJournalReadResult result, UndoJournalStatus status)
{
    result.status = status;
    return result;
}

// Each record is laid out as the header's format version (result.version)
// has it.
// With `journalCode` (version 3 and a key to check with), each record's
// keyed checksum is checked after its CRC.
UndoJournalReadResult parseRecords(const uint8_t* data, size_t size, size_t offset, UndoJournalReadResult result,
                                   std::vector<UndoRecord>& records, const UndoJournalKey* key,
                                   const uint8_t* journalCode)
{
    const size_t trailer = kChecksumSize + (result.keyed ? kCodeSize : 0);
    for (;;) {
        result.recordIndex = records.size();
        result.recordOffset = offset;
        const size_t left = size - offset;
        if (left == 0) return settle(result, UndoJournalStatus::Complete);
        // A record that does not fit in what is left is one the writing run
        // did not finish: the file ends inside its framing or its payload.
        if (left < kRecordFraming + trailer) return settle(result, UndoJournalStatus::TornTail);
        const uint8_t* frame = data + offset;
        const uint32_t length = loadU32(frame);
        const uint32_t type = loadU32(frame + 4);
        if (length > left - kRecordFraming - trailer) return settle(result, UndoJournalStatus::TornTail);
        // It is all there: from here on anything wrong is damage.
        if (length > kUndoMaxPayload) return settle(result, UndoJournalStatus::Damaged);
        const size_t covered = kRecordFraming + length;
        if (checksum(frame, covered) != loadU32(frame + covered)) return settle(result, UndoJournalStatus::Damaged);
        if (key != nullptr && journalCode != nullptr) {
            // A record whose CRC holds but whose keyed checksum does not was
            // not written by a cleaning of this machine into this journal at
            // this place.
            uint8_t expected[kCodeSize];
            recordCode(*key, journalCode, records.size(), frame, covered + kChecksumSize, expected);
            if (!sameCode(expected, frame + covered + kChecksumSize, kCodeSize)) {
                result.verified = false;
                return settle(result, UndoJournalStatus::Forged);
            }
        }
        UndoRecord record;
        if (!decodeUndoRecordPayload(type, frame + kRecordFraming, length, record, result.version))
            return settle(result, UndoJournalStatus::Damaged);
        records.push_back(std::move(record));
        offset += covered + trailer;
    }
}

UndoJournalReadResult parseJournal(const uint8_t* data, size_t size, UndoJournalContents& out,
                                   const UndoJournalKey* key)
{
    UndoJournalReadResult result;
    result.status = UndoJournalStatus::NotAJournal;
    if (size < sizeof kUndoJournalMagic || std::memcmp(data, kUndoJournalMagic, sizeof kUndoJournalMagic) != 0)
        return result;
    if (size < 12) return result;
    result.version = loadU32(data + 8);
    // Another version may lay out even its header differently; the versions
    // read here share the header and differ in record fields only.
    if (result.version < kUndoOldestFormatVersion || result.version > kUndoFormatVersion)
        return settle(result, UndoJournalStatus::UnknownVersion);
    if (size < kHeaderFraming) return result;
    const uint32_t headerLength = loadU32(data + 12);
    const size_t left = size - kHeaderFraming;
    if (left < kChecksumSize || headerLength > left - kChecksumSize) return result;
    const uint8_t* payload = data + kHeaderFraming;
    if (checksum(payload, headerLength) != loadU32(payload + headerLength)) return result;
    size_t headerEnd = kHeaderFraming + headerLength + kChecksumSize;
    result.keyed = result.version >= kFirstKeyedVersion;
    // The journal identity and the header's keyed checksum follow.
    if (result.keyed && size - headerEnd < kJournalIdSize + kCodeSize) return result;
    if (!decodeUndoHeaderPayload(payload, headerLength, out.header)) {
        out.header = UndoJournalHeader();
        return result;
    }
    if (!result.keyed) return parseRecords(data, size, headerEnd, result, out.records, nullptr, nullptr);
    const uint8_t* journalCode = data + headerEnd + kJournalIdSize;
    headerEnd += kJournalIdSize + kCodeSize;
    if (key != nullptr) {
        uint8_t expected[kCodeSize];
        headerCode(*key, data, headerEnd - kCodeSize, expected);
        result.verified = sameCode(expected, journalCode, kCodeSize);
        if (!result.verified) {
            result.headerForged = true;
            result.recordOffset = 0;
            return settle(result, UndoJournalStatus::Forged);
        }
    }
    return parseRecords(data, size, headerEnd, result, out.records, key, key != nullptr ? journalCode : nullptr);
}

}  // namespace

bool UndoJournalWriter::create(const std::wstring& path, const UndoJournalHeader& header, const UndoJournalKey& key,
                               bool reserved)
{
    close();
    broken_ = false;
    error_ = 0;
    if (key.secret.size() < kUndoMinKeySize) {
        error_ = ERROR_INVALID_DATA;
        return false;
    }
    try {
        buffer_.assign(kUndoJournalMagic, kUndoJournalMagic + sizeof kUndoJournalMagic);
        buffer_.resize(kHeaderFraming);
        storeU32(buffer_.data() + 8, kUndoFormatVersion);
        if (!encodeUndoHeaderPayload(header, buffer_)) {
            error_ = ERROR_INVALID_DATA;
            return false;
        }
        const size_t length = buffer_.size() - kHeaderFraming;
        storeU32(buffer_.data() + 12, static_cast<uint32_t>(length));
        const uint32_t sum = checksum(buffer_.data() + kHeaderFraming, length);
        buffer_.resize(buffer_.size() + kChecksumSize);
        storeU32(buffer_.data() + kHeaderFraming + length, sum);
        // A random identity of its own, so no two journals share a header
        // and so no record of one verifies in another.
        const size_t idAt = buffer_.size();
        buffer_.resize(idAt + kJournalIdSize + kCodeSize);
        const SecurityResult random = systemRandomBytes(buffer_.data() + idAt, kJournalIdSize);
        if (random.failed()) {
            error_ = random.code();
            return false;
        }
        key_ = key;
        headerCode(key_, buffer_.data(), idAt + kJournalIdSize, journalCode_);
        std::memcpy(buffer_.data() + idAt + kJournalIdSize, journalCode_, kCodeSize);
        nextIndex_ = 0;
    } catch (const std::bad_alloc&) {
        error_ = ERROR_NOT_ENOUGH_MEMORY;
        return false;
    }

    // Created new (never over an existing file or through a link planted
    // at the name), for the administration only, written through; or the
    // run's reserved empty file, opened as itself.
    RunFileOptions options;
    options.reserved = reserved;
    options.writeThrough = true;
    error_ = createRunFile(path, options, file_);
    if (error_ != 0) return false;
    error_ = writeRunFile(file_.get(), buffer_.data(), buffer_.size());
    if (error_ == 0) error_ = flushRunFile(file_.get());
    if (error_ != 0) {
        // A reserved file stays the run's (its name is given back at the
        // end); one created here goes again.
        if (!reserved) (void)deleteRunFile(file_.get());
        file_.reset();
        return false;
    }
    return true;
}

bool UndoJournalWriter::append(const UndoRecord& record) { return append(&record, 1); }

bool UndoJournalWriter::append(const UndoRecord* records, size_t count)
{
    if (!usable()) {
        error_ = ERROR_INVALID_HANDLE;
        return false;
    }
    try {
        buffer_.clear();
        for (size_t i = 0; i < count; ++i) {
            const size_t start = buffer_.size();
            buffer_.resize(start + kRecordFraming);
            if (!encodeUndoRecordPayload(records[i], buffer_)) {
                error_ = ERROR_INVALID_DATA;
                return false;
            }
            const size_t covered = buffer_.size() - start;
            storeU32(buffer_.data() + start, static_cast<uint32_t>(covered - kRecordFraming));
            storeU32(buffer_.data() + start + 4, static_cast<uint32_t>(undoRecordType(records[i])));
            const uint32_t sum = checksum(buffer_.data() + start, covered);
            buffer_.resize(start + covered + kChecksumSize + kCodeSize);
            storeU32(buffer_.data() + start + covered, sum);
            recordCode(key_, journalCode_, nextIndex_ + i, buffer_.data() + start, covered + kChecksumSize,
                       buffer_.data() + start + covered + kChecksumSize);
        }
    } catch (const std::bad_alloc&) {
        buffer_ = UndoBytes();
        error_ = ERROR_NOT_ENOUGH_MEMORY;
        return false;
    }

    size_t size = buffer_.size();
    // Test build only: the write stops halfway, as when the disk fills or
    // the run is stopped inside it.
    const bool shortWrite = seams::enabled(L"UNDO_SHORT_WRITE");
    if (shortWrite) size /= 2;
    unsigned long failure = writeRunFile(file_.get(), buffer_.data(), size);
    if (failure == 0 && shortWrite) failure = ERROR_DISK_FULL;
    if (failure == 0) failure = flushRunFile(file_.get());
    const bool written = failure == 0;
    if (!written) {
        error_ = failure;
        broken_ = true;
    } else {
        nextIndex_ += count;
    }
    if (buffer_.capacity() > kKeptBuffer) buffer_ = UndoBytes();
    return written;
}

void UndoJournalWriter::close()
{
    file_.reset();
    broken_ = false;
    buffer_ = UndoBytes();
    std::fill(key_.secret.begin(), key_.secret.end(), 0);
    key_ = UndoJournalKey();
    nextIndex_ = 0;
}

UndoJournalReadResult parseUndoJournal(const uint8_t* data, size_t size, UndoJournalContents& out,
                                       const UndoJournalKey* key)
{
    out = UndoJournalContents();
    try {
        return parseJournal(data, size, out, key);
    } catch (const std::bad_alloc&) {
        UndoJournalReadResult result;
        result.status = UndoJournalStatus::Unreadable;
        result.recordIndex = out.records.size();
        result.error = ERROR_NOT_ENOUGH_MEMORY;
        return result;
    }
}

UndoJournalReadResult parseUndoJournal(const std::vector<uint8_t>& bytes, UndoJournalContents& out,
                                       const UndoJournalKey* key)
{
    return parseUndoJournal(bytes.data(), bytes.size(), out, key);
}

namespace {

// Reads the file at `path` whole (shared with a writer that may still hold
// it); a file that comes back shorter than its size is returned as far as it
// came. False with the system's error in `error`.
bool readWholeFile(const std::wstring& path, std::vector<uint8_t>& bytes, unsigned long& error)
{
    error = ::readWholeFile(path, 0x7FFFFFFF, bytes);
    return error == 0;
}

}  // namespace

UndoJournalReadResult readUndoJournal(const std::wstring& path, UndoJournalContents& out, const UndoJournalKey* key)
{
    out = UndoJournalContents();
    std::vector<uint8_t> bytes;
    UndoJournalReadResult failed;
    failed.status = UndoJournalStatus::Unreadable;
    if (!readWholeFile(path, bytes, failed.error)) return failed;
    return parseUndoJournal(bytes.data(), bytes.size(), out, key);
}

std::wstring describeUndoJournalResult(const UndoJournalReadResult& result)
{
    const std::wstring index = std::to_wstring(result.recordIndex);
    const std::wstring offset = std::to_wstring(result.recordOffset);
    switch (result.status) {
    case UndoJournalStatus::Complete: return L"Undo journal complete: " + index + L" records";
    case UndoJournalStatus::TornTail:
        return L"Undo journal ends inside record " + index + L" at offset " + offset +
               L" (the writing run stopped there); the " + index + L" records before it are the whole journal";
    case UndoJournalStatus::Damaged:
        return L"Undo journal damaged at record " + index + L", offset " + offset +
               L" (checksum or contents wrong); only the " + index + L" records before it can be trusted";
    case UndoJournalStatus::NotAJournal: return L"Not an undo journal (no valid header)";
    case UndoJournalStatus::Forged:
        if (result.headerForged)
            return L"Undo journal's header does not match its keyed checksum (it was not written by a cleaning on "
                   L"this machine, or was changed since)";
        return L"Undo journal's record " + index + L" at offset " + offset +
               L" does not match its keyed checksum (it was not written there by a cleaning on this machine, or "
               L"was changed since)";
    case UndoJournalStatus::UnknownVersion:
        return L"Undo journal of format version " + std::to_wstring(result.version) +
               L", which this program cannot read";
    case UndoJournalStatus::Unreadable:
        return L"Undo journal could not be read (error " + std::to_wstring(result.error) + L")";
    }
    return L"Undo journal: unknown result";
}

#ifdef DREVANIX_TEST_SEAMS
bool resignUndoJournal(std::vector<uint8_t>& bytes, const UndoJournalKey& key)
{
    uint8_t* data = bytes.data();
    const size_t size = bytes.size();
    if (key.secret.size() < kUndoMinKeySize || size < kHeaderFraming ||
        std::memcmp(data, kUndoJournalMagic, sizeof kUndoJournalMagic) != 0 || loadU32(data + 8) < kFirstKeyedVersion)
        return false;
    const uint32_t headerLength = loadU32(data + 12);
    if (headerLength > size - kHeaderFraming ||
        size - kHeaderFraming - headerLength < kChecksumSize + kJournalIdSize + kCodeSize)
        return false;
    storeU32(data + kHeaderFraming + headerLength, checksum(data + kHeaderFraming, headerLength));
    const size_t codeAt = kHeaderFraming + headerLength + kChecksumSize + kJournalIdSize;
    headerCode(key, data, codeAt, data + codeAt);
    const uint8_t* journalCode = data + codeAt;
    size_t offset = codeAt + kCodeSize;
    const size_t trailer = kChecksumSize + kCodeSize;
    for (uint64_t index = 0; size - offset >= kRecordFraming + trailer; ++index) {
        uint8_t* frame = data + offset;
        const uint32_t length = loadU32(frame);
        if (length > size - offset - kRecordFraming - trailer) break;  // a torn tail stays torn
        const size_t covered = kRecordFraming + length;
        storeU32(frame + covered, checksum(frame, covered));
        recordCode(key, journalCode, index, frame, covered + kChecksumSize, frame + covered + kChecksumSize);
        offset += covered + trailer;
    }
    return true;
}

bool resignUndoJournalFile(const std::wstring& path, const UndoJournalKey& key)
{
    std::vector<uint8_t> bytes;
    unsigned long error = 0;
    if (!readWholeFile(path, bytes, error) || !resignUndoJournal(bytes, key)) return false;
    return rewriteExistingFile(path, bytes) == 0;
}
#endif
