/*
 * Writes a zip archive through minizip, with the library's file input and output routed through
 * callbacks onto an ArchiveFile that wraps a RawFile. Zipper::open hands the library a callback
 * table whose opaque pointer is the zipper's FileSlot: the open callback stores the file there,
 * and the read, write, seek and close callbacks record the first system error in it. Each added
 * entry has its CRC-32 computed first, is opened deflated and encrypted, written and closed, and
 * the file's gathered writes are then flushed by entryWritten. ZipperSafe runs each operation on a
 * fresh Zipper that it opens, uses and finishes, and copies that Zipper's lastError.
 */
#include "archive/Zipper.h"

#include "archive/ArchiveFile.h"
#include "base/TestSeams.h"
#include "platform/streams/RawFile.h"

#include <minizip/zip.h>
#include <windows.h>
#include <zlib.h>

#include <algorithm>
#include <new>
#include <cstring>
#include <vector>

namespace {

// The read size in addFile and the largest buffer it allocates: 1 MiB.
constexpr uint32_t kFileChunk = 1048576;

// The memset zeroes every field the assignments below leave untouched. tm_mon is zero-based, hence
// wMonth - 1, while tm_year gets the full year.
zip_fileinfo entryInfoNow()
{
    zip_fileinfo info;
    std::memset(&info, 0, sizeof(info));
    SYSTEMTIME now;
    GetLocalTime(&now);
    info.tmz_date.tm_sec = now.wSecond;
    info.tmz_date.tm_min = now.wMinute;
    info.tmz_date.tm_hour = now.wHour;
    info.tmz_date.tm_mday = now.wDay;
    info.tmz_date.tm_mon = now.wMonth - 1;
    info.tmz_date.tm_year = now.wYear;
    info.dosDate = 0;
    info.internal_fa = 0;
    info.external_fa = 0;
    return info;
}

// Opens a deflated, encrypted entry: default level, raw deflate stream,
// default strategy, zip64 on. The CRC-32 of the content goes into the
// encryption header. The compressor's window and memory are sized to the
// content (window bits 9 to 15, memory level 1 to 8): a window larger than
// the content finds no more matches, and setting up the full-size one for
// every short string cost more than everything else an entry needs.
bool openEntry(zipFile archive, const std::wstring& name, const std::string& password, uLong crc, uint64_t length)
{
    zip_fileinfo info = entryInfoNow();
    // An empty password passes a null key, so the entry is written without encryption.
    const char* key = password.empty() ? nullptr : password.c_str();
    // Grows the window until it covers the content or reaches MAX_WBITS. For length 300, 2^9 = 512
    // already covers it, so windowBits stays 9; for length 5000, 2^12 = 4096 is too small, so it
    // stops at 13.
    int windowBits = 9;
    while (windowBits < MAX_WBITS && (uint64_t(1) << windowBits) < length) ++windowBits;
    // The memory level follows the window: 9 gives max(1, 1) = 1, 13 gives 5, and a full window
    // gives 8.
    const int memoryLevel = windowBits >= MAX_WBITS ? 8 : std::max(1, windowBits - 8);
    return zipOpenNewFileInZip3_64(archive, narrowName(name).c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                   Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -windowBits, memoryLevel,
                                   Z_DEFAULT_STRATEGY, key, crc, 1) == ZIP_OK;
}

// The archive's file for the library: a raw file opened by its wide path,
// its writes gathered until the zipper says an entry is whole
// (ArchiveFile.h). The slot the archive's owner gave as the functions'
// opaque pointer gets the file and the first system error met.
using FileSlot = utils::Zipper::FileSlot;

// Only the first error is kept; later failures do not overwrite it, so lastError reports the first
// refusal.
void noteFileError(voidpf slot, const RawFile& file)
{
    unsigned long& error = static_cast<FileSlot*>(slot)->error;
    if (error == 0) error = file.systemError();
}

// The path arrives as the wide path_ that Zipper::open passes to zipOpen2_64. A create request
// creates the file, a read-only request opens it for reading, and anything else, such as an
// append, opens the existing file for reading and writing.
voidpf ZCALLBACK openArchiveFile(voidpf slot, const void* path, int mode)
{
    if (!path) return nullptr;
    int openMode = 3;  // an existing file, for reading and writing
    if (mode & ZLIB_FILEFUNC_MODE_CREATE)
        openMode = FileModeCreate;
    else if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ)
        openMode = FileModeRead;
    std::unique_ptr<RawFile> raw(new (std::nothrow)
                                     RawFile(0xFFFFFFFFu, 0xFFFFFFFFu,
                                             FileOpenRequest{static_cast<const wchar_t*>(path), openMode}));
    // An allocation failure returns null without noting an error, so lastError stays 0.
    if (!raw) return nullptr;
    if (raw->getError() != 0) {
        noteFileError(slot, *raw);
        return nullptr;
    }
    ArchiveFile* file = new (std::nothrow) ArchiveFile(std::move(raw));
    // The slot keeps the file so that entryWritten can flush it after each entry.
    static_cast<FileSlot*>(slot)->file = file;
    return file;
}

// A failed read reports 0 bytes to the library and notes the system error.
uLong ZCALLBACK readArchiveFile(voidpf slot, voidpf stream, void* buffer, uLong size)
{
    ArchiveFile& file = *static_cast<ArchiveFile*>(stream);
    const int32_t got = file.read(buffer, static_cast<uint32_t>(size));
    if (got < 0) noteFileError(slot, file.raw());
    return got < 0 ? 0 : static_cast<uLong>(got);
}

uLong ZCALLBACK writeArchiveFile(voidpf slot, voidpf stream, const void* buffer, uLong size)
{
    ArchiveFile& file = *static_cast<ArchiveFile*>(stream);
    const int32_t put = file.write(buffer, static_cast<uint32_t>(size));
    if (put < 0) noteFileError(slot, file.raw());
    return put < 0 ? 0 : static_cast<uLong>(put);
}

ZPOS64_T ZCALLBACK tellArchiveFile(voidpf, voidpf stream) { return static_cast<ArchiveFile*>(stream)->tell(); }

long ZCALLBACK seekArchiveFile(voidpf slot, voidpf stream, ZPOS64_T offset, int origin)
{
    ArchiveFile& file = *static_cast<ArchiveFile*>(stream);
    if (file.seek(static_cast<int64_t>(offset), origin)) return 0;
    noteFileError(slot, file.raw());
    return -1;
}

// Flushes whatever writes are still gathered, then clears the slot's pointer before deleting the
// file, so entryWritten never touches a freed file. A failed flush returns -1 to the library.
int ZCALLBACK closeArchiveFile(voidpf slot, voidpf stream)
{
    ArchiveFile* file = static_cast<ArchiveFile*>(stream);
    const bool written = file->flush();
    if (!written) noteFileError(slot, file->raw());
    static_cast<FileSlot*>(slot)->file = nullptr;
    delete file;
    return written ? 0 : -1;
}

int ZCALLBACK archiveFileError(voidpf, voidpf stream) { return static_cast<ArchiveFile*>(stream)->error(); }

// opaque points at the zipper's own FileSlot, so the slot has to stay in place while the handle is
// open.
zlib_filefunc64_def archiveFileFunctions(FileSlot& slot)
{
    zlib_filefunc64_def functions;
    functions.zopen64_file = openArchiveFile;
    functions.zread_file = readArchiveFile;
    functions.zwrite_file = writeArchiveFile;
    functions.ztell64_file = tellArchiveFile;
    functions.zseek64_file = seekArchiveFile;
    functions.zclose_file = closeArchiveFile;
    functions.zerror_file = archiveFileError;
    functions.opaque = &slot;
    return functions;
}

}  // namespace

namespace utils {

Zipper::~Zipper() { close(); }

bool Zipper::open(const std::wstring& path, bool append, const std::string& password)
{
    // Finishing any archive already held comes first. Resetting file_ then clears an earlier
    // archive's error, so lastError covers this archive only.
    close();
    password_ = password;
    path_ = path;
    file_ = FileSlot();
    zlib_filefunc64_def functions = archiveFileFunctions(file_);
    handle_ = zipOpen2_64(path_.c_str(), append ? APPEND_STATUS_ADDINZIP : APPEND_STATUS_CREATE, nullptr, &functions);
    return handle_ != nullptr;
}

void Zipper::close() { finish(); }

bool Zipper::finish()
{
    // The handle is cleared whatever zipClose returns, so a failed close is never retried and the
    // destructor does nothing more.
    if (!handle_) return false;
    bool complete = zipClose(static_cast<zipFile>(handle_), nullptr) == ZIP_OK;
    // Test build only: the end of the archive counts as not written.
    if (seams::enabled(L"ZIP_CLOSE_FAILS")) complete = false;
    handle_ = nullptr;
    path_.clear();
    password_.clear();
    return complete;
}

bool Zipper::addData(const std::wstring& name, const void* data, uint32_t length)
{
    // These rejections note no error, so lastError stays as it was.
    if (name.empty() || !data || length == 0 || !handle_) return false;
    zipFile archive = static_cast<zipFile>(handle_);
    // The CRC is computed before the entry is opened because openEntry needs it.
    uLong crc = crc32(0, static_cast<const Bytef*>(data), length);
    if (!openEntry(archive, name, password_, crc, length)) return false;
    if (zipWriteInFileInZip(archive, data, length) != ZIP_OK) {
        // The entry is closed even after a failed write, so the library is not left with an entry
        // open; the result of that close is ignored.
        zipCloseFileInZip(archive);
        return false;
    }
    // Closing the entry hands over what the library still holds of it; the
    // file then writes the whole entry.
    return zipCloseFileInZip(archive) == ZIP_OK && entryWritten();
}

bool Zipper::addFile(const std::wstring& path)
{
    if (path.empty() || !handle_) return false;
    zipFile archive = static_cast<zipFile>(handle_);
    // Only backslashes split the path: "C:\q\x.log" gives "x.log", and a path with none is used
    // whole.
    size_t slash = path.rfind(L'\\');
    std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);

    RawFile file(0xFFFFFFFFu, 0xFFFFFFFFu, FileOpenRequest{path.c_str(), FileModeRead});
    if (file.getError() != 0) return false;
    const uint64_t size = file.size();
    // For an empty file the buffer is empty and both loops are skipped. The entry then gets
    // crc32(0, nullptr, 0), the initial value, and no content.
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(size, kFileChunk)));

    // First pass: the CRC-32 of the whole file.
    if (!file.seekTo(0)) return false;
    uLong crc = crc32(0, nullptr, 0);
    for (uint64_t left = size; left > 0;) {
        uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(left, kFileChunk));
        // A short read here fails before any entry is opened, so nothing reaches the archive.
        if (file.read(buffer.data(), chunk) != static_cast<int32_t>(chunk)) return false;
        crc = crc32(crc, buffer.data(), chunk);
        left -= chunk;
    }

    if (!openEntry(archive, name, password_, crc, size)) return false;
    // The file is rewound for the second pass, which reads exactly the size measured above.
    if (!file.seekTo(0)) {
        zipCloseFileInZip(archive);
        return false;
    }
    // Second pass: the content.
    for (uint64_t left = size; left > 0;) {
        uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(left, kFileChunk));
        if (file.read(buffer.data(), chunk) != static_cast<int32_t>(chunk) ||
            zipWriteInFileInZip(archive, buffer.data(), chunk) != ZIP_OK) {
            zipCloseFileInZip(archive);
            return false;
        }
        left -= chunk;
    }
    return zipCloseFileInZip(archive) == ZIP_OK && entryWritten();
}

// With no file in the slot there is nothing gathered, so the entry counts as written.
bool Zipper::entryWritten()
{
    if (!file_.file || file_.file->flush()) return true;
    noteFileError(&file_, file_.file->raw());
    return false;
}

// Path and password are stored even when opening fails, and every later call opens the archive for
// appending with them.
bool ZipperSafe::open(const std::wstring& path, bool append, const std::string& password)
{
    path_ = path;
    password_ = password;
    Zipper archive;
    // finish runs only when open succeeded; it leaves no handle, so the temporary's destructor has
    // nothing left to close.
    const bool done = archive.open(path, append, password) && archive.finish();
    lastError_ = archive.lastError();
    return done;
}

void ZipperSafe::close()
{
    path_.clear();
    password_.clear();
}

bool ZipperSafe::addData(const std::wstring& name, const void* data, uint32_t length)
{
    Zipper archive;
    // Each call opens, appends and finishes, so one failed step leaves no archive held open for
    // the next call.
    const bool done = archive.open(path_, true, password_) && archive.addData(name, data, length) && archive.finish();
    lastError_ = archive.lastError();
    return done;
}

bool ZipperSafe::addFile(const std::wstring& path)
{
    Zipper archive;
    const bool done = archive.open(path_, true, password_) && archive.addFile(path) && archive.finish();
    lastError_ = archive.lastError();
    return done;
}

}  // namespace utils

// Each unit keeps only its low byte: U+00E9 becomes 0xE9, and U+0141 becomes 0x41, the same byte
// as 'A'.
std::string narrowName(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text) out.push_back(static_cast<char>(c & 0xFF));
    return out;
}
