#pragma once
// The file calls behind the run's own files that are not written through a
// stream (the undo journal, a test build's marks): creating one new for the
// administration only, opening the run's reserved file as itself, writing
// and flushing whole buffers, deleting by handle, and reading a whole file.
// Every call answers a Win32 error code: 0 on success, never 0 on failure.
#include "base/HandleKinds.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct RunFileOptions {
    // The run reserved the name at its start (ReservedName.h): the file is
    // the run's own empty file, opened as itself (never through a link) and
    // refused unless it is a plain empty file with one name.
    bool reserved = false;
    // Every write reaches the disk before it returns.
    bool writeThrough = false;
};

// Creates `path` as a new file (never over an existing file or link of that
// name) owned by Administrators with a protected access list for
// Administrators and SYSTEM only, for writing, shared for reading only; or,
// with `reserved`, opens the reserved file. ERROR_FILE_EXISTS when the name
// is taken (or the reserved file is not the plain empty one),
// ERROR_INVALID_OWNER when the process may not make Administrators the
// owner (it is not elevated).
unsigned long createRunFile(const std::wstring& path, const RunFileOptions& options, UniqueFileHandle& out);

// Writes all `size` bytes at the file's position; ERROR_WRITE_FAULT (or the
// system's error, ERROR_DISK_FULL for a full disk) when fewer got written.
unsigned long writeRunFile(void* file, const uint8_t* data, size_t size);
// Flushes what was written to the disk.
unsigned long flushRunFile(void* file);
// Deletes the file the handle is open on (it must have been opened with the
// right to delete; createRunFile's handles of new files have it): the name goes when the
// last handle closes. Never deletes whatever else has the name by then.
unsigned long deleteRunFile(void* file);

// Reads the whole file at `path` (a file of at most `limit` bytes;
// ERROR_FILE_TOO_LARGE beyond it). `out` holds what was read, which may be
// less than the size first seen when the file got shorter meanwhile.
unsigned long readWholeFile(const std::wstring& path, uint64_t limit, std::vector<uint8_t>& out);

// Appends `text` to the file at `path`, creating it when absent (a test
// build's marks only: no access list of the run's own).
unsigned long appendToFile(const std::wstring& path, const std::string& text);

// Writes `bytes` over the start of the existing file at `path`, opened as
// itself (never through a link), and flushes them (a test build's journal
// editing only).
unsigned long rewriteExistingFile(const std::wstring& path, const std::vector<uint8_t>& bytes);
