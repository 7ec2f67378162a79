#pragma once
// The undo journal file (schema/undo-format.md): a header naming the machine
// and the run, then one checksummed record per item, each written and
// flushed before the run changes the item, so that a later run can put
// everything back. The file holds the threat's strings and users' data:
// only Administrators and SYSTEM may open it.
//
// Every journal carries keyed checksums (HMAC-SHA256) whose key is the
// machine's own secret (platform/security/MachineSecret.h): one on the
// header, which holds a random identity of the journal, and one on each
// record over the header's, the record's index and the record. A record
// then verifies only in the journal and at the place it was written at, so
// records cannot be forged without the secret, reordered, spliced from
// another journal or cut from the middle; only a cut at the end (what a
// stopped run leaves) goes unnoticed.
//
// The writer appends whole records; a run that is stopped while writing one
// leaves a torn last record, which the reader recognises and drops. The
// reader treats the file as hostile: every length is checked against the
// bytes that are there before anything is read or allocated.
#include "archive/UndoRecords.h"
#include "base/HandleKinds.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The journal file's extension; its name is the run's other files' name with
// it ("DrevanixCleaner.exe_YYYYMMDD.hhmmss.PID.undo").
constexpr wchar_t kUndoJournalExtension[] = L".undo";
// The first eight bytes of every journal. The format version it writes and
// the versions it reads are in UndoRecords.h (kUndoFormatVersion,
// kUndoOldestFormatVersion).
constexpr char kUndoJournalMagic[8] = {'D', 'R', 'V', 'U', 'N', 'D', 'O', '\0'};

// The key of the keyed checksums: the machine's secret.
struct UndoJournalKey {
    UndoBytes secret;
};
// The shortest key the writer accepts.
constexpr size_t kUndoMinKeySize = 16;

// Writes one journal. Never throws: every call answers true or false, and
// lastError() names the cause of the last false.
class UndoJournalWriter {
public:
    UndoJournalWriter() = default;
    // Closes the file (as close()).
    ~UndoJournalWriter() = default;
    UndoJournalWriter(UndoJournalWriter&&) noexcept = default;
    UndoJournalWriter& operator=(UndoJournalWriter&&) noexcept = default;
    UndoJournalWriter(const UndoJournalWriter&) = delete;
    UndoJournalWriter& operator=(const UndoJournalWriter&) = delete;

    // Closes any journal held, then creates `path` as a new file (never
    // replacing or opening an existing file or link of that name), written
    // through to the disk, owned by Administrators with a protected access
    // list giving full control to Administrators and SYSTEM only, and shared
    // for reading only; writes the header (with a random journal identity,
    // and keyed with `key`, as every record after it) and flushes it. On
    // failure: false,
    // nothing is held, and a file this call created is deleted again (a
    // journal whose header never reached the disk would read as no journal);
    // lastError() is the system's error: ERROR_FILE_EXISTS when the name is
    // taken, ERROR_INVALID_OWNER when the process may not make Administrators
    // the owner (it is not elevated); ERROR_INVALID_DATA when the header is
    // over kUndoMaxPayload or the key is shorter than kUndoMinKeySize; the
    // system's error when no random bytes came for the identity.
    //
    // With `reserved`, the run has already created the file at `path` new
    // and empty, for the administration only, and holds it so that no one
    // can delete or replace it (ReservedName.h): that file is opened
    // instead, and refused unless it is a plain empty file.
    bool create(const std::wstring& path, const UndoJournalHeader& header, const UndoJournalKey& key,
                bool reserved = false);

    // Encodes the whole record (framing, payload, checksum) into one buffer,
    // writes it with one write and flushes the file. True only when every
    // byte was written and flushed. Failures:
    //  - no journal open, or an earlier append failed: false at once,
    //    ERROR_INVALID_HANDLE; nothing is written.
    //  - the format cannot carry the record (see encodeUndoRecordPayload) or
    //    memory runs out while encoding: false, ERROR_INVALID_DATA or
    //    ERROR_NOT_ENOUGH_MEMORY; nothing is written and the writer stays
    //    usable.
    //  - the write or the flush fails: false with the system's error; the
    //    file may now end in a torn record (which the reader drops), so the
    //    writer refuses every later append.
    bool append(const UndoRecord& record);
    // The same for `count` records that belong together: all of them are
    // encoded into one buffer, written with one write and flushed once (a
    // torn write leaves the ones before the tear whole).
    bool append(const UndoRecord* records, size_t count);

    // A journal is open and no write has failed.
    bool usable() const { return file_.valid() && !broken_; }
    // Closes the file as it is; nothing when none is open.
    void close();
    // The Win32 error of the last failed call; 0 after a successful create
    // and until something fails.
    unsigned long lastError() const { return error_; }

private:
    UniqueFileHandle file_;
    bool broken_ = false;
    unsigned long error_ = 0;
    UndoBytes buffer_;  // one record at a time, reused between appends
    UndoJournalKey key_;
    uint8_t journalCode_[32] = {};  // the header's keyed checksum
    uint64_t nextIndex_ = 0;        // the index of the next record
};

// What reading a journal found.
enum class UndoJournalStatus {
    Complete,        // header and every record whole
    TornTail,        // the last record is incomplete (the writing run stopped inside it); the
                     // records before it are returned and are the whole journal
    Damaged,         // a record that is all there fails its checksum or does not parse; the
                     // records before it are returned, nothing at or after it can be trusted
    Forged,          // (a key given, format version 3 on) a header or record whose CRC holds fails its
                     // keyed checksum: not written there by a cleaning of this machine; nothing of the
                     // journal can be trusted. recordIndex and recordOffset name the record
                     // (headerForged: the header)
    NotAJournal,     // empty, wrong magic, header cut short, header checksum or contents wrong
    UnknownVersion,  // the magic is right, the format version is not one this program reads
    Unreadable,      // the file could not be opened or read, or memory ran out
};

struct UndoJournalReadResult {
    UndoJournalStatus status = UndoJournalStatus::NotAJournal;
    // Complete: the number of records. TornTail, Damaged: the index of the
    // torn or damaged record (equal to the number of records returned).
    // Unreadable after the header: the index reading stopped at.
    size_t recordIndex = 0;
    // The byte offset of that record's framing (Complete: the file's size).
    uint64_t recordOffset = 0;
    // The format version found, once the file was long enough to hold it.
    uint32_t version = 0;
    // Unreadable: the Win32 error (ERROR_NOT_ENOUGH_MEMORY when memory ran
    // out, ERROR_FILE_TOO_LARGE for a file over 2 GiB).
    unsigned long error = 0;
    // The format carries keyed checksums (version 3 on); older journals
    // cannot be verified.
    bool keyed = false;
    // A key was given, the format is keyed, and the header's keyed checksum
    // and that of every record returned matched it.
    bool verified = false;
    // Forged: it is the header's keyed checksum that did not match.
    bool headerForged = false;

    // The records returned are everything the writing run recorded.
    bool whole() const { return status == UndoJournalStatus::Complete || status == UndoJournalStatus::TornTail; }
};

struct UndoJournalContents {
    UndoJournalHeader header;
    std::vector<UndoRecord> records;
};

// Reads a journal held in memory. `out` is cleared first; it receives the
// header once the header is whole and every record read whole before the
// status was settled (for Damaged, TornTail and Forged those before the bad
// one). With `key`, the keyed checksums of a version 3 journal are checked
// (a mismatch is Forged; `verified` says all matched); without, or for an
// older version, they are not (`verified` stays false).
// Never throws; no input makes it read past `size` or allocate more than the
// input's own size allows.
UndoJournalReadResult parseUndoJournal(const uint8_t* data, size_t size, UndoJournalContents& out,
                                       const UndoJournalKey* key = nullptr);
UndoJournalReadResult parseUndoJournal(const std::vector<uint8_t>& bytes, UndoJournalContents& out,
                                       const UndoJournalKey* key = nullptr);

// Reads the journal file whole (shared with a writer that may still hold it)
// and parses it as above. Unreadable with the system's error when it cannot
// be opened or read; a file that comes back shorter than its size is parsed
// as far as it came.
UndoJournalReadResult readUndoJournal(const std::wstring& path, UndoJournalContents& out,
                                      const UndoJournalKey* key = nullptr);

// One line saying what the result means, for a log record.
std::wstring describeUndoJournalResult(const UndoJournalReadResult& result);

#ifdef DREVANIX_TEST_SEAMS
// Test build only: makes the CRCs and keyed checksums of a version 3 journal
// (header and every whole record, a torn tail left as it is) those `key`
// gives, so that a test can show what the undo does with a journal it edited
// whatever the checksums say. False, `bytes` unchanged, for anything else.
bool resignUndoJournal(std::vector<uint8_t>& bytes, const UndoJournalKey& key);
// The same for the journal file at `path`, rewritten in place.
bool resignUndoJournalFile(const std::wstring& path, const UndoJournalKey& key);
#endif
