/*
 * Gives the cleaning handle-relative access to files and folders through the native file services,
 * refusing to pass through links. A path is reduced to a shown form ("C:\x", "\\server\s\x") and
 * its root is opened through the system. Each further name is opened from the folder before it by
 * openChild, which opens the item itself rather than what it points to; checkOpened then compares
 * attributes and object names and reports any redirection as a Link result with a LinkMet. A
 * Folder holds its handle, its shown path and, when the system tells it, its object name, and
 * listing, reading, state snapshots, removal and re-creation all work on a direct child named by
 * isPlainName. FileResult sorts native statuses into kinds, and FileSystemPrivileges switches on
 * the backup and restore privileges that the backup-intent opens rely on.
 */
#include "platform/fs/Folder.h"

#include "base/CaseFolding.h"
#include "base/NtApi.h"
#include "base/TestSeams.h"
#include "platform/security/Privileges.h"

#include <windows.h>

#include <cstring>
#include <cwchar>

namespace {

// Create options, dispositions and information classes of the native file
// services.
constexpr ULONG kDirectoryFile = 0x1, kSequentialOnly = 0x4, kSynchronousIo = 0x20, kNonDirectoryFile = 0x40,
                kBackupIntent = 0x4000, kOpenReparsePoint = 0x200000;
// kOpen opens only an item that is already there; kCreate fails when the name is taken, which
// fromStatus reports as Exists, so createFile and createFolder never overwrite.
constexpr ULONG kOpen = 1, kCreate = 2;
// Reads and checks share every kind of access, so they do not refuse other processes that hold the
// item; createFile and its streams pass 0 instead and hold their new file alone.
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ULONG kFileDirectoryInformation = 1, kFileBasicInformation = 4, kFileStandardInformation = 5,
                kFileDispositionInformation = 13, kFileStreamInformation = 22, kFileAttributeTagInformation = 35;
constexpr ULONG kObjectNameInformation = 1;
constexpr ULONG kFsctlGetReparsePoint = 0x000900A8;
constexpr ULONG kReparseTagMountPoint = 0xA0000003, kReparseTagSymlink = 0xA000000C;
constexpr ULONG kSecurityParts = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
constexpr uint32_t kReadOnly = FILE_ATTRIBUTE_READONLY, kReparsePoint = FILE_ATTRIBUTE_REPARSE_POINT;

// Taken as long, each of these is negative, the 0x8... ones included, so every `status < 0` test
// in this file treats those as failures too.
constexpr long kStatusBufferOverflow = static_cast<long>(0x80000005);
constexpr long kStatusNoMoreFiles = static_cast<long>(0x80000006);
constexpr long kStatusStoppedOnSymlink = static_cast<long>(0x8000002D);
constexpr long kStatusInfoLengthMismatch = static_cast<long>(0xC0000004);
constexpr long kStatusBufferTooSmall = static_cast<long>(0xC0000023);
constexpr long kStatusEndOfFile = static_cast<long>(0xC0000011);
constexpr long kStatusUnsuccessful = static_cast<long>(0xC0000001);
constexpr long kStatusInvalidParameter = static_cast<long>(0xC000000D);
constexpr long kStatusFileTooLarge = static_cast<long>(0xC0000904);

// Local copies of the native layouts, read straight out of query buffers. The one-element name
// arrays stand for names of variable length whose byte count comes just before them, so bounds are
// taken with offsetof and that count, never with sizeof alone.
struct DirectoryInformation {  // FILE_DIRECTORY_INFORMATION
    ULONG nextEntryOffset;
    ULONG fileIndex;
    LARGE_INTEGER creationTime, lastAccessTime, lastWriteTime, changeTime, endOfFile, allocationSize;
    ULONG fileAttributes;
    ULONG fileNameLength;  // bytes
    WCHAR fileName[1];
};

struct BasicInformation {  // FILE_BASIC_INFORMATION
    LARGE_INTEGER creationTime, lastAccessTime, lastWriteTime, changeTime;
    ULONG fileAttributes;
};

struct StandardInformation {  // FILE_STANDARD_INFORMATION
    LARGE_INTEGER allocationSize, endOfFile;
    ULONG numberOfLinks;
    BOOLEAN deletePending, directory;
};

struct AttributeTagInformation {  // FILE_ATTRIBUTE_TAG_INFORMATION
    ULONG fileAttributes;
    ULONG reparseTag;
};

struct StreamInformation {  // FILE_STREAM_INFORMATION
    ULONG nextEntryOffset;
    ULONG streamNameLength;  // bytes
    LARGE_INTEGER streamSize, streamAllocationSize;
    WCHAR streamName[1];
};

uint64_t timeOf(const LARGE_INTEGER& value) { return static_cast<uint64_t>(value.QuadPart); }

LARGE_INTEGER largeOf(uint64_t value)
{
    LARGE_INTEGER out;
    out.QuadPart = static_cast<LONGLONG>(value);
    return out;
}

// Compares only the prefix's length from the start; a text shorter than the prefix compares
// unequal.
bool startsWith(const std::wstring& text, const wchar_t* prefix)
{
    return text.compare(0, std::wcslen(prefix), prefix) == 0;
}

// "C:\x" and "\\?\C:\x" as records show them ("C:\x"), and "\\server\s\x"
// and "\\?\UNC\server\s\x" as "\\server\s\x"; empty for anything else
// (relative paths, device paths).
std::wstring shownPathOf(const std::wstring& path)
{
    // Example: "\\?\UNC\srv\s\x\" loses its 8-character prefix and gets "\\" back, giving
    // "\\srv\s\x\", whose trailing backslash is then dropped. Backslashes are dropped only while
    // more than 3 characters remain, so "C:\" keeps its own.
    std::wstring rest = path;
    if (startsWith(rest, L"\\\\?\\UNC\\"))
        rest = L"\\\\" + rest.substr(8);
    else if (startsWith(rest, L"\\\\?\\") || startsWith(rest, L"\\??\\"))
        rest = rest.substr(4);
    while (rest.size() > 3 && rest.back() == L'\\') rest.pop_back();
    if (rest.size() >= 3 && rest[1] == L':' && rest[2] == L'\\' && iswalpha(rest[0])) return rest;
    // "C:" alone is read as the root of that drive, "C:\".
    if (rest.size() == 2 && rest[1] == L':' && iswalpha(rest[0])) return rest + L"\\";
    // A UNC path needs a third character that is no backslash, "?" or ".", which turns away "\\.\"
    // and "\\?\" device forms.
    if (rest.size() > 2 && rest[0] == L'\\' && rest[1] == L'\\' && rest[2] != L'\\' && rest[2] != L'?' &&
        rest[2] != L'.')
        return rest;
    return std::wstring();
}

// The native name of a shown path: "\??\C:\x" or "\??\UNC\server\s\x".
std::wstring nativePathOf(const std::wstring& shown)
{
    if (startsWith(shown, L"\\\\")) return L"\\??\\UNC\\" + shown.substr(2);
    return L"\\??\\" + shown;
}

// A shown path back from a native object name in the "\??\" form; other
// forms ("\Device\...") are returned as they are.
std::wstring shownFromNative(const std::wstring& native)
{
    if (startsWith(native, L"\\??\\UNC\\")) return L"\\\\" + native.substr(8);
    if (startsWith(native, L"\\??\\")) return native.substr(4);
    return native;
}

// With a null root, `name` must be a full native path; with a root it is taken relative to that
// handle, and an empty name opens the root's own item again. On failure *out stays null, so
// callers wrap the handle only after checking the status.
NTSTATUS openRelative(HANDLE root, const std::wstring& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                      ULONG options, HANDLE* out, ULONG attributes = 0)
{
    *out = nullptr;
    // The byte length must fit the USHORT of UNICODE_STRING: 32767 characters are 65534 bytes, the
    // most that fits in whole characters.
    if (name.size() > 32767) return kStatusInvalidParameter;
    UNICODE_STRING text;
    text.Buffer = const_cast<PWSTR>(name.c_str());
    text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    OBJECT_ATTRIBUTES object;
    InitializeObjectAttributes(&object, &text, OBJ_CASE_INSENSITIVE, root, nullptr);
    IO_STATUS_BLOCK io;
    // SYNCHRONIZE with the synchronous-I/O option makes every later read, write and query on the
    // handle finish before returning, so the IO_STATUS_BLOCKs callers read are already filled.
    return ZwCreateFile(out, access | SYNCHRONIZE, &object, &io, nullptr, attributes, share, disposition,
                        options | kSynchronousIo, nullptr, 0);
}

// The handle's object name; empty when the system does not tell.
std::wstring objectNameOf(HANDLE handle)
{
    // The system writes a UNICODE_STRING at the start of the buffer whose Buffer points further
    // into the same buffer, so the text is copied out before the vector goes away.
    std::vector<uint8_t> buffer(1024);
    for (int attempt = 0; attempt < 4; ++attempt) {
        ULONG needed = 0;
        const NTSTATUS status =
            ZwQueryObject(handle, kObjectNameInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
        if (status == kStatusInfoLengthMismatch || status == kStatusBufferOverflow || status == kStatusBufferTooSmall) {
            // Grows to the reported need plus 16 bytes when the system names one larger than the
            // buffer, and otherwise doubles; after four tries the name counts as untold and comes
            // back empty.
            buffer.resize(needed > buffer.size() ? needed + 16 : buffer.size() * 2);
            continue;
        }
        if (status < 0) return std::wstring();
        const UNICODE_STRING* name = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
        if (name->Buffer == nullptr) return std::wstring();
        std::wstring out(name->Buffer, name->Length / sizeof(wchar_t));
        while (out.size() > 1 && out.back() == L'\\') out.pop_back();
        return out;
    }
    return std::wstring();
}

// Where the link `name` in `folder` points, as the system tells: its
// reparse data, or else the object name of what opening it leads to.
std::wstring linkTargetOf(HANDLE folder, const std::wstring& name)
{
    // First opens the link itself and reads its reparse data; only when that yields no usable path
    // does it open the name normally, following the link, and ask where that lands.
    HANDLE raw = nullptr;
    if (openRelative(folder, name, FILE_READ_ATTRIBUTES, kShareAll, kOpen, kBackupIntent | kOpenReparsePoint, &raw) >=
        0) {
        UniqueNativeHandle link(raw);
        // 16 KiB is the largest reparse data the system stores; the 64 extra bytes leave room
        // around it.
        std::vector<uint8_t> data(16 * 1024 + 64);
        IO_STATUS_BLOCK io;
        if (ZwFsControlFile(link.get(), nullptr, nullptr, nullptr, &io, kFsctlGetReparsePoint, nullptr, 0,
                            data.data(), static_cast<ULONG>(data.size())) >= 0 &&
            io.Information >= 16) {
            // The reparse header holds the tag in bytes 0 to 3; bytes 8 and 10 hold the substitute
            // name's offset and length within the path buffer.
            ULONG tag;
            std::memcpy(&tag, data.data(), 4);
            // Substitute name offset and length follow the 8-byte header; a
            // symbolic link has 4 bytes of flags before its path buffer.
            const size_t pathStart = tag == kReparseTagSymlink ? 20 : 16;
            if ((tag == kReparseTagMountPoint || tag == kReparseTagSymlink) && io.Information >= pathStart) {
                USHORT offset, length;
                std::memcpy(&offset, data.data() + 8, 2);
                std::memcpy(&length, data.data() + 10, 2);
                if (pathStart + offset + length <= io.Information) {
                    std::wstring target(length / sizeof(wchar_t), L'\0');
                    std::memcpy(&target[0], data.data() + pathStart + offset, length);
                    return shownFromNative(target);
                }
            }
        }
    }
    // Reached for other kinds of reparse point, for data that failed the checks, and when the link
    // could not be opened as itself; an empty result means neither way told a target.
    if (openRelative(folder, name, FILE_READ_ATTRIBUTES, kShareAll, kOpen, kBackupIntent, &raw) < 0)
        return std::wstring();
    UniqueNativeHandle followed(raw);
    return shownFromNative(objectNameOf(followed.get()));
}

// True when an opened handle's object name is the one asked for. Some
// systems report a last name without its trailing dots and spaces, so
// those are not compared; letter case never is.
bool sameObjectName(const std::wstring& landed, const std::wstring& expected)
{
    // Trims dots and spaces only within the last name and always keeps its first character, so
    // "\V\abc. ." becomes "\V\abc" while "\V\." stays as it is; both sides are then upper-cased.
    auto trimmed = [](std::wstring text) {
        const size_t slash = text.rfind(L'\\');
        while (text.size() > slash + 2 && (text.back() == L'.' || text.back() == L' ')) text.pop_back();
        return upcase(text);
    };
    return trimmed(landed) == trimmed(expected);
}

// The structure is zeroed first, so on failure the caller sees zero attributes and times rather
// than stack contents.
NTSTATUS queryBasic(HANDLE handle, BasicInformation& out)
{
    IO_STATUS_BLOCK io;
    std::memset(&out, 0, sizeof out);
    return ZwQueryInformationFile(handle, &io, &out, sizeof out, kFileBasicInformation);
}

NTSTATUS setBasic(HANDLE handle, uint32_t attributes, const FileTimes* times)
{
    BasicInformation basic;
    std::memset(&basic, 0, sizeof basic);  // zero times: left as they are
    if (times) {
        basic.creationTime = largeOf(times->creation);
        basic.lastAccessTime = largeOf(times->lastAccess);
        basic.lastWriteTime = largeOf(times->lastWrite);
    }
    // Zero attributes would leave them as they are: a file without any is
    // a normal one.
    basic.fileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
    IO_STATUS_BLOCK io;
    return ZwSetInformationFile(handle, &io, &basic, sizeof basic, kFileBasicInformation);
}

// With true, the item goes away when the last handle to it closes, which here is the caller's
// UniqueNativeHandle at return; with false, a pending deletion is called off. A directory with
// entries refuses it, which fromStatus reports as NotEmpty.
NTSTATUS setDeletion(HANDLE handle, bool remove)
{
    BOOLEAN flag = remove ? TRUE : FALSE;
    IO_STATUS_BLOCK io;
    return ZwSetInformationFile(handle, &io, &flag, sizeof flag, kFileDispositionInformation);
}

// Starts at 512 bytes and tries four times, growing to the reported need or doubling. Success
// trims the vector to the descriptor's own length and any failure leaves it empty, so an empty
// vector means nothing was kept.
NTSTATUS readSecurity(HANDLE handle, std::vector<uint8_t>& out)
{
    out.assign(512, 0);
    for (int attempt = 0; attempt < 4; ++attempt) {
        ULONG needed = 0;
        const NTSTATUS status =
            ZwQuerySecurityObject(handle, kSecurityParts, out.data(), static_cast<ULONG>(out.size()), &needed);
        if (status == kStatusBufferTooSmall || status == kStatusBufferOverflow) {
            out.resize(needed > out.size() ? needed : out.size() * 2);
            continue;
        }
        if (status < 0) {
            out.clear();
            return status;
        }
        out.resize(GetSecurityDescriptorLength(out.data()));
        return status;
    }
    out.clear();
    return kStatusUnsuccessful;
}

// Puts a kept security descriptor on a handle: owner, group and access
// list together, or else the access list alone (the owner may be one the
// system does not let this process set).
NTSTATUS writeSecurity(HANDLE handle, const std::vector<uint8_t>& security)
{
    // An empty descriptor is nothing to restore and counts as success. The copy gives the set call
    // the non-const buffer it takes, and the descriptor is checked before any use.
    if (security.empty()) return 0;
    std::vector<uint8_t> copy(security);
    if (!IsValidSecurityDescriptor(copy.data())) return kStatusInvalidParameter;
    const NTSTATUS status = ZwSetSecurityObject(handle, kSecurityParts, copy.data());
    if (status >= 0) return status;
    // The access list alone is tried only after the full set failed, and its status is what the
    // caller gets.
    return ZwSetSecurityObject(handle, DACL_SECURITY_INFORMATION, copy.data());
}

// Writes at most 1 MiB per call: 2.5 MiB of content takes writes of 1 MiB, 1 MiB and 0.5 MiB.
// Empty content makes no write and succeeds, and a call that reports no bytes written ends with a
// failure instead of looping forever.
NTSTATUS writeAll(HANDLE handle, const std::vector<uint8_t>& content)
{
    size_t done = 0;
    while (done < content.size()) {
        const ULONG chunk = static_cast<ULONG>(std::min<size_t>(content.size() - done, 1u << 20));
        IO_STATUS_BLOCK io;
        io.Information = 0;
        const NTSTATUS status = ZwWriteFile(handle, nullptr, nullptr, nullptr, &io,
                                            const_cast<uint8_t*>(content.data() + done), chunk, nullptr, nullptr);
        if (status < 0) return status;
        if (io.Information == 0) return kStatusUnsuccessful;
        done += io.Information;
    }
    return 0;
}

// Reads 64 KiB at a time until end of file or an empty read. When the next chunk would pass
// `limit` it stops with kStatusBufferOverflow and keeps only what came before: with a limit of
// 100000, the first 65536 bytes are kept and a second full chunk ends the read.
NTSTATUS readAll(HANDLE handle, uint64_t limit, std::vector<uint8_t>& content)
{
    content.clear();
    std::vector<uint8_t> chunk(64 * 1024);
    for (;;) {
        IO_STATUS_BLOCK io;
        io.Information = 0;
        const NTSTATUS status = ZwReadFile(handle, nullptr, nullptr, nullptr, &io, chunk.data(),
                                           static_cast<ULONG>(chunk.size()), nullptr, nullptr);
        if (status == kStatusEndOfFile || (status >= 0 && io.Information == 0)) return 0;
        if (status < 0) return status;
        if (content.size() + io.Information > limit) return kStatusBufferOverflow;
        content.insert(content.end(), chunk.data(), chunk.data() + io.Information);
    }
}

// The named streams of an open file, with their content up to `limit`
// bytes in all.
void readStreams(HANDLE folder, HANDLE file, const std::wstring& name, uint64_t limit, ItemState& out)
{
    // The list of streams starts at 4096 bytes and grows fourfold on each overflow, up to 4096·4^7
    // = 64 MiB on the eighth try; a list still too large leaves a negative status and no stream is
    // kept.
    std::vector<uint8_t> buffer(4096);
    NTSTATUS status = 0;
    for (int attempt = 0; attempt < 8; ++attempt) {
        IO_STATUS_BLOCK io;
        io.Information = 0;
        status = ZwQueryInformationFile(file, &io, buffer.data(), static_cast<ULONG>(buffer.size()),
                                        kFileStreamInformation);
        if (status != kStatusBufferOverflow && status != kStatusBufferTooSmall) break;
        buffer.resize(buffer.size() * 4);
    }
    // A file system without streams (or one that does not list them) has
    // no named stream to keep.
    if (status < 0) return;
    uint64_t used = 0;
    size_t offset = 0;
    for (;;) {
        // An entry or name that would run past the buffer ends the walk.
        if (offset + sizeof(StreamInformation) > buffer.size()) break;
        const StreamInformation* entry = reinterpret_cast<const StreamInformation*>(buffer.data() + offset);
        const size_t nameEnd = offset + offsetof(StreamInformation, streamName) + entry->streamNameLength;
        if (nameEnd > buffer.size()) break;
        const std::wstring stream(entry->streamName, entry->streamNameLength / sizeof(wchar_t));
        // The unnamed main stream, listed as "::$DATA" in any letter case, is the file's content
        // and is not kept here; only named streams such as ":s:$DATA" are.
        if (!stream.empty() && upcase(stream) != L"::$DATA") {
            NamedStream kept;
            kept.name = stream;
            HANDLE raw = nullptr;
            // `used` never passes `limit`, since readAll stops there, so the subtraction cannot
            // wrap. Example with a limit of 1000: a 600-byte stream is kept and leaves 400, so a
            // following 500-byte stream is skipped and marked by streamsComplete = false, while
            // later streams that fit are still kept.
            const bool fits = static_cast<uint64_t>(entry->streamSize.QuadPart) <= limit - used;
            bool read = false;
            // The stream is opened by the file's name plus the stream's name, relative to the
            // folder: "a.txt" and ":s:$DATA" give "a.txt:s:$DATA".
            if (fits && openRelative(folder, name + stream, FILE_READ_DATA, kShareAll, kOpen,
                                     kNonDirectoryFile | kBackupIntent | kSequentialOnly, &raw) >= 0) {
                UniqueNativeHandle handle(raw);
                read = readAll(handle.get(), limit - used, kept.content) >= 0;
            }
            if (read) {
                used += kept.content.size();
                out.streams.push_back(std::move(kept));
            } else {
                out.streamsComplete = false;
            }
        }
        if (entry->nextEntryOffset == 0) break;
        offset += entry->nextEntryOffset;
    }
}

}  // namespace

// ---- FileResult ------------------------------------------------------------------

FileResult FileResult::fromStatus(long status)
{
    // The code is kept whatever the kind, so text() can name it. Example: 0xC0000043 gives
    // SharingViolation and any other negative code gives Other; non-negative codes, 0 included,
    // give Success.
    FileResult result;
    result.code_ = status;
    switch (static_cast<unsigned long>(status)) {
    case 0xC000000F:  // no such file
    case 0xC0000034:  // object name not found
    case 0xC000003A:  // object path not found
        result.kind_ = Kind::NotFound;
        break;
    case 0xC0000022:
        result.kind_ = Kind::AccessDenied;
        break;
    case 0xC0000043:
        result.kind_ = Kind::SharingViolation;
        break;
    case 0xC0000101:
        result.kind_ = Kind::NotEmpty;
        break;
    case 0xC0000035:
        result.kind_ = Kind::Exists;
        break;
    case 0x8000002D:
        result.kind_ = Kind::Link;
        break;
    default:
        result.kind_ = status >= 0 ? Kind::Success : Kind::Other;
        break;
    }
    return result;
}

// Carries kStatusStoppedOnSymlink as its code, so a link shows in a record as "status 0x8000002D"
// and is told apart by kind.
FileResult FileResult::link() { return fromStatus(kStatusStoppedOnSymlink); }

FileResult FileResult::notTried()
{
    FileResult result;
    result.kind_ = Kind::NotTried;
    return result;
}

FileResult FileResult::noSuchPath()
{
    FileResult result;
    result.kind_ = Kind::NoSuchPath;
    return result;
}

// Example: code 0xC0000022 prints "status 0xC0000022" and a success prints "status 0x00000000";
// the 32-character buffer holds those 17 characters and the terminator.
std::wstring FileResult::text() const
{
    if (kind_ == Kind::NotTried) return L"not tried: it could not be kept first";
    if (kind_ == Kind::NoSuchPath) return L"not tried: the path names no item in a folder";
    wchar_t buffer[32];
    std::swprintf(buffer, 32, L"status 0x%08lX", static_cast<unsigned long>(code_));
    return buffer;
}

// ---- FileSystemPrivileges ------------------------------------------------------

namespace {
const wchar_t* const kFilePrivileges[2] = {L"SeBackupPrivilege", L"SeRestorePrivilege"};
}

// Each of the two privileges gets its own token handle, closed at the end of its turn; one whose
// token cannot be opened is left as it was. switched_[i] becomes true only when setPrivilege
// returned true with `previous` false, so the destructor switches off only what this object
// switched on.
FileSystemPrivileges::FileSystemPrivileges()
{
    for (int i = 0; i < 2; ++i) {
        bool previous = true;
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) continue;
        UniqueKernelHandle owned(token);
        if (setPrivilege(owned.get(), kFilePrivileges[i], previous)) switched_[i] = !previous;
    }
}

FileSystemPrivileges::~FileSystemPrivileges()
{
    // Switches off in reverse order: restore first, then backup.
    for (int i = 1; i >= 0; --i)
        if (switched_[i]) switchOwnPrivilege(kFilePrivileges[i], false);
}

// ---- ReadableFile ----------------------------------------------------------------------

int32_t ReadableFile::read(void* buffer, uint32_t length)
{
    // Returns -1 for no handle or a failed read, 0 at end of file, and otherwise the bytes read.
    // Lengths above 0x7FFFFFFF are cut down so the count always fits the int32_t result.
    if (!handle_.valid()) return -1;
    if (length > 0x7FFFFFFFu) length = 0x7FFFFFFFu;
    IO_STATUS_BLOCK io;
    io.Information = 0;
    const NTSTATUS status = ZwReadFile(handle_.get(), nullptr, nullptr, nullptr, &io, buffer, length, nullptr, nullptr);
    if (status == kStatusEndOfFile) return 0;
    if (status < 0) return -1;
    return static_cast<int32_t>(io.Information);
}

// ---- Folder ------------------------------------------------------------------------

bool isPlainName(const std::wstring& name)
{
    // Only the single name of a direct child passes: empty, "." and "..", either separator and an
    // embedded NUL are refused, so "a\b", "a/b" and ".." can never climb or descend through a call
    // meant for one item.
    if (name.empty() || name == L"." || name == L"..") return false;
    return name.find_first_of(L"\\/") == std::wstring::npos && name.find(L'\0') == std::wstring::npos;
}

// Roots already end in a backslash: "C:\" and "x" give "C:\x", while "C:\a" and "x" give "C:\a\x".
std::wstring Folder::pathOf(const std::wstring& name) const
{
    if (!path_.empty() && path_.back() == L'\\') return path_ + name;
    return path_ + L"\\" + name;
}

// On failure `out` is left untouched.
FileResult Folder::ownTimes(FileTimes& out) const
{
    BasicInformation basic;
    const NTSTATUS status = queryBasic(handle_.get(), basic);
    if (status < 0) return FileResult::fromStatus(status);
    out.creation = timeOf(basic.creationTime);
    out.lastAccess = timeOf(basic.lastAccessTime);
    out.lastWrite = timeOf(basic.lastWriteTime);
    return FileResult();
}

// The attribute-tag query is tried first and basic information only if it fails; when both fail,
// the attributes stay zero and only the object-name check below can find a redirection.
FileResult Folder::checkOpened(HANDLE handle, const std::wstring& name, LinkMet* link) const
{
    AttributeTagInformation tag;
    std::memset(&tag, 0, sizeof tag);
    IO_STATUS_BLOCK io;
    uint32_t attributes = 0;
    if (ZwQueryInformationFile(handle, &io, &tag, sizeof tag, kFileAttributeTagInformation) >= 0) {
        attributes = tag.fileAttributes;
    } else {
        BasicInformation basic;
        if (queryBasic(handle, basic) >= 0) attributes = basic.fileAttributes;
    }
    bool redirected = (attributes & kReparsePoint) != 0;
    std::wstring landed;
    // With a known folder name, the opened item must be named that name plus "\" plus `name`;
    // anything else counts as a link. An empty landed name is taken as no redirection.
    if (!redirected && !objectName_.empty()) {
        landed = objectNameOf(handle);
        redirected = !landed.empty() && !sameObjectName(landed, objectName_ + L"\\" + name);
    }
    if (!redirected) return FileResult();
    if (link) {
        link->path = pathOf(name);
        // A known landed name serves as the target; otherwise the link's reparse data, or what
        // opening it leads to, is asked through the folder's handle.
        link->target = landed.empty() ? linkTargetOf(handle_.get(), name) : shownFromNative(landed);
    }
    return FileResult::link();
}

FileResult Folder::openChild(const std::wstring& name, uint32_t access, uint32_t options, UniqueNativeHandle& out,
                             LinkMet* link) const
{
    // An unopened Folder or a name with a separator gives an invalid-parameter result before any
    // system call.
    if (!handle_.valid()) return FileResult::fromStatus(kStatusInvalidParameter);
    if (!isPlainName(name)) return FileResult::fromStatus(kStatusInvalidParameter);
    // Without the folder's own object name, the entry as the folder lists
    // it tells a link (it shows its own attributes there even where opening
    // it would not). With it, the name of what was opened tells it, and the
    // listing is not asked.
    if (objectName_.empty()) {
        FolderEntry listed;
        // A name missing from the listing ends here as NotFound without being opened; in this mode
        // every open costs a listing.
        FileResult found = entry(name, listed);
        if (found.failed()) return found;
        if (listed.isLink()) {
            if (link) {
                link->path = pathOf(name);
                link->target = linkTargetOf(handle_.get(), name);
            }
            return FileResult::link();
        }
    }
    // The reparse-point option opens a link as itself rather than its target. Backup intent lets
    // the backup and restore privileges, when held, grant access the item's access list would
    // refuse.
    HANDLE raw = nullptr;
    const NTSTATUS status =
        openRelative(handle_.get(), name, access, kShareAll, kOpen, options | kBackupIntent | kOpenReparsePoint, &raw);
    if (status < 0) return FileResult::fromStatus(status);
    UniqueNativeHandle opened(raw);
    FileResult checked = checkOpened(opened.get(), name, link);
    if (checked.failed()) return checked;
    // `out` is replaced only on success; a refused item's handle closes when `opened` goes out of
    // scope.
    out = std::move(opened);
    return FileResult();
}

// Only a root or the parent is reached by full native path; the last name is opened by openBelow,
// so it always goes through the link checks.
FileResult Folder::openStart(const std::wstring& path, Folder& out, LinkMet& link)
{
    const std::wstring shown = shownPathOf(path);
    if (shown.empty()) return FileResult::fromStatus(kStatusInvalidParameter);
    const size_t slash = shown.rfind(L'\\');
    // A root ends in a backslash ("C:\") or is a UNC share with nothing after it: in "\\srv\s" the
    // first backslash after the server and the last one are both at 5, while "\\srv\s\x" has its
    // last at 7.
    const bool isRoot = shown.back() == L'\\' || (startsWith(shown, L"\\\\") && shown.find(L'\\', 2) == slash);
    if (isRoot) {
        HANDLE raw = nullptr;
        const NTSTATUS status = openRelative(nullptr, nativePathOf(shown), FILE_LIST_DIRECTORY | FILE_TRAVERSE,
                                             kShareAll, kOpen, kDirectoryFile | kBackupIntent, &raw);
        if (status < 0) return FileResult::fromStatus(status);
        Folder root;
        root.handle_ = UniqueNativeHandle(raw);
        root.path_ = shown;
        root.objectName_ = objectNameOf(root.handle_.get());
        out = std::move(root);
        return FileResult();
    }
    // The folder's own entry in its parent tells whether it is a link; the
    // way to the parent is the system's.
    Folder parent;
    HANDLE raw = nullptr;
    // A last backslash at 2 means a drive root parent: "C:\a" gives "C:\", while "C:\a\b" gives
    // "C:\a", and "b" is then opened below it.
    const std::wstring parentShown = slash == 2 ? shown.substr(0, 3) : shown.substr(0, slash);
    const NTSTATUS status = openRelative(nullptr, nativePathOf(parentShown), FILE_LIST_DIRECTORY | FILE_TRAVERSE,
                                         kShareAll, kOpen, kDirectoryFile | kBackupIntent, &raw);
    if (status < 0) return FileResult::fromStatus(status);
    parent.handle_ = UniqueNativeHandle(raw);
    parent.path_ = parentShown;
    parent.objectName_ = objectNameOf(parent.handle_.get());
    return parent.openBelow(shown.substr(slash + 1), out, link);
}

// Makes a path full against the process's current directory: with "C:\a" current, "x" gives
// "C:\a\x". Empty input, a failing call or three buffers too small give an empty string.
std::wstring Folder::fullPathOf(const std::wstring& path)
{
    if (path.empty()) return std::wstring();
    std::wstring buffer(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 3; ++attempt) {
        // GetFullPathNameW returns the length without the terminator when the result fits, and the
        // size needed with it when it does not, so only a value below the buffer size means
        // success.
        const DWORD length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()), &buffer[0], nullptr);
        if (length == 0) return std::wstring();
        if (length < buffer.size()) {
            buffer.resize(length);
            return buffer;
        }
        buffer.assign(length + 1, L'\0');
    }
    return std::wstring();
}

// The root alone goes through openStart; every other name is walked by openBelow with the same
// LinkMet, so the first link met anywhere below the root ends the walk and is described there.
// Example: "C:\a\b" opens "C:\", then "a", then "b".
FileResult Folder::openPath(const std::wstring& path, Folder& out, LinkMet& link)
{
    const std::wstring shown = shownPathOf(path);
    if (shown.empty()) return FileResult::fromStatus(kStatusInvalidParameter);
    size_t rootEnd = 3;  // "C:\"
    if (startsWith(shown, L"\\\\")) {
        const size_t server = shown.find(L'\\', 2);
        if (server == std::wstring::npos) return FileResult::fromStatus(kStatusInvalidParameter);
        const size_t share = shown.find(L'\\', server + 1);
        // For "\\srv\s\x" the root is "\\srv\s\", up to and including the backslash after the
        // share; a path naming only a server is refused, and "\\srv\s" is a root by itself.
        rootEnd = share == std::wstring::npos ? shown.size() : share + 1;
    }
    Folder root;
    FileResult opened = openStart(shown.substr(0, rootEnd), root, link);
    if (opened.failed()) return opened;
    if (rootEnd >= shown.size()) {
        out = std::move(root);
        return opened;
    }
    return root.openBelow(shown.substr(rootEnd), out, link);
}

FileResult Folder::openBelow(const std::wstring& relative, Folder& out, LinkMet& link) const
{
    std::vector<std::wstring> steps;
    size_t start = 0;
    while (start < relative.size()) {
        size_t end = relative.find(L'\\', start);
        if (end == std::wstring::npos) end = relative.size();
        steps.push_back(relative.substr(start, end - start));
        start = end + 1;
    }
    // `relative` must hold at least one name. A single trailing backslash adds no step, but two
    // backslashes in a row give an empty step that fails isPlainName and refuses the whole path.
    if (steps.empty()) return FileResult::fromStatus(kStatusInvalidParameter);
    Folder next;
    const Folder* current = this;
    for (const std::wstring& name : steps) {
        // Each step opens the next folder from the one before it, so a link at any level stops the
        // walk before anything below it is opened.
        if (!isPlainName(name)) return FileResult::fromStatus(kStatusInvalidParameter);
        UniqueNativeHandle handle;
        FileResult opened = current->openChild(name, FILE_LIST_DIRECTORY | FILE_TRAVERSE, kDirectoryFile, handle, &link);
        if (opened.failed()) return opened;
        Folder child;
        child.path_ = current->pathOf(name);
        // The object name grows step by step so checkOpened at the next level can compare against
        // it; when the start had none, no step has one and openChild falls back to the listing at
        // each level.
        child.objectName_ = current->objectName_.empty() ? std::wstring() : current->objectName_ + L"\\" + name;
        child.handle_ = std::move(handle);
        // `current` points at `next` from the first step on; `this` is never changed, and `out` is
        // set only when every step opened.
        next = std::move(child);
        current = &next;
    }
    out = std::move(next);
    return FileResult();
}

namespace {

// Lists the folder behind `folder` through a handle of its own (a search
// keeps its pattern for the life of the handle), optionally only `name`.
FileResult listEntries(HANDLE folder, const std::wstring* name, std::vector<FolderEntry>& out)
{
    // The search runs on a fresh handle to the same folder, opened by an empty name relative to
    // it, so the folder's own handle never carries a pattern or a scan position.
    HANDLE raw = nullptr;
    NTSTATUS status = openRelative(folder, std::wstring(), FILE_LIST_DIRECTORY, kShareAll, kOpen,
                                   kDirectoryFile | kBackupIntent, &raw);
    if (status < 0) return FileResult::fromStatus(status);
    UniqueNativeHandle search(raw);
    std::vector<uint8_t> buffer(64 * 1024);
    UNICODE_STRING pattern;
    if (name) {
        pattern.Buffer = const_cast<PWSTR>(name->c_str());
        pattern.Length = static_cast<USHORT>(name->size() * sizeof(wchar_t));
        pattern.MaximumLength = pattern.Length;
    }
    // The first call restarts the scan; later calls continue where the previous batch ended, until
    // the system reports no more files.
    bool first = true;
    for (;;) {
        IO_STATUS_BLOCK io;
        io.Information = 0;
        status = ZwQueryDirectoryFile(search.get(), nullptr, nullptr, nullptr, &io, buffer.data(),
                                      static_cast<ULONG>(buffer.size()), kFileDirectoryInformation, FALSE,
                                      name ? &pattern : nullptr, first ? TRUE : FALSE);
        first = false;
        // Running out of entries is the normal end: a name never found leaves `out` empty with
        // success, which entry reports as NotFound.
        if (status == kStatusNoMoreFiles) return FileResult();
        if (status < 0) return FileResult::fromStatus(status);
        size_t offset = 0;
        for (;;) {
            if (offset + sizeof(DirectoryInformation) > buffer.size()) break;
            const DirectoryInformation* entry = reinterpret_cast<const DirectoryInformation*>(buffer.data() + offset);
            if (offset + offsetof(DirectoryInformation, fileName) + entry->fileNameLength > buffer.size()) break;
            FolderEntry item;
            item.name.assign(entry->fileName, entry->fileNameLength / sizeof(wchar_t));
            item.attributes = entry->fileAttributes;
            item.size = static_cast<uint64_t>(entry->endOfFile.QuadPart);
            item.times.creation = timeOf(entry->creationTime);
            item.times.lastAccess = timeOf(entry->lastAccessTime);
            item.times.lastWrite = timeOf(entry->lastWriteTime);
            if (item.name != L"." && item.name != L"..") {
                // A pattern matches wildcards too: only the very name counts.
                if (!name || upcase(item.name) == upcase(*name)) out.push_back(std::move(item));
            }
            if (entry->nextEntryOffset == 0) break;
            offset += entry->nextEntryOffset;
        }
        // With a name, the search stops at the first batch holding a match rather than reading the
        // whole folder.
        if (name && !out.empty()) return FileResult();
    }
}

}  // namespace

// `out` is cleared first, so a failure leaves it empty.
FileResult Folder::list(std::vector<FolderEntry>& out) const
{
    out.clear();
    if (!handle_.valid()) return FileResult::fromStatus(kStatusInvalidParameter);
#ifdef DREVANIX_TEST_SEAMS
    // A folder of this name stands for one whose access list refuses the
    // listing (the tests run Wine as root, whom no mode bits refuse).
    const std::wstring refused = seams::value(L"LIST_REFUSED");
    if (!refused.empty() && path_.size() > refused.size() && path_[path_.size() - refused.size() - 1] == L'\\' &&
        asciiEqualIgnoringCase(path_.substr(path_.size() - refused.size()), refused))
        return FileResult::fromStatus(static_cast<long>(0xC0000022));
#endif
    return listEntries(handle_.get(), nullptr, out);
}

FileResult Folder::entry(const std::wstring& name, FolderEntry& out) const
{
    if (!handle_.valid() || !isPlainName(name)) return FileResult::fromStatus(kStatusInvalidParameter);
    std::vector<FolderEntry> found;
    FileResult listed = listEntries(handle_.get(), &name, found);
    // A listing that fails as NotFound and one that succeeds without a match both give the same
    // NotFound result; with several matches, only the first counts.
    if (listed.notFound() || (listed.ok() && found.empty())) return FileResult::fromStatus(static_cast<long>(0xC0000034));
    if (listed.failed()) return listed;
    out = std::move(found.front());
    return FileResult();
}

// Opens with read-attributes alone and closes at return: success means the item is there as the
// kind asked for and reached no link. An item of the other kind fails the open, since the
// directory and non-directory options each refuse the other.
FileResult Folder::check(const std::wstring& name, bool directory, LinkMet& link) const
{
    UniqueNativeHandle handle;
    return openChild(name, FILE_READ_ATTRIBUTES, directory ? kDirectoryFile : kNonDirectoryFile, handle, &link);
}

// Read access goes through the same link checks as every other child open; the size is taken once,
// at open, from the end-of-file position.
FileResult Folder::openForRead(const std::wstring& name, ReadableFile& out) const
{
    UniqueNativeHandle handle;
    FileResult opened = openChild(name, FILE_READ_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL,
                                  kNonDirectoryFile | kSequentialOnly, handle, nullptr);
    if (opened.failed()) return opened;
    StandardInformation standard;
    std::memset(&standard, 0, sizeof standard);
    IO_STATUS_BLOCK io;
    const NTSTATUS status =
        ZwQueryInformationFile(handle.get(), &io, &standard, sizeof standard, kFileStandardInformation);
    if (status < 0) return FileResult::fromStatus(status);
    out.handle_ = std::move(handle);
    out.size_ = static_cast<uint64_t>(standard.endOfFile.QuadPart);
    return FileResult();
}

// The size known at open is checked first; readAll caps the read again for a file that grows
// meanwhile, and its overflow is reported like the first check, as kStatusFileTooLarge, which
// fromStatus sorts as Other.
FileResult Folder::readContent(const std::wstring& name, uint64_t limit, std::vector<uint8_t>& content) const
{
    ReadableFile file;
    FileResult opened = openForRead(name, file);
    if (opened.failed()) return opened;
    if (file.size() > limit) return FileResult::fromStatus(kStatusFileTooLarge);
    const NTSTATUS status = readAll(file.handle_.get(), limit, content);
    return FileResult::fromStatus(status == kStatusBufferOverflow ? kStatusFileTooLarge : status);
}

// Only the open and the basic query can fail the call; size, link count, security and streams are
// kept when the system gives them and are otherwise left empty or at ItemState's defaults.
FileResult Folder::state(const std::wstring& name, bool directory, uint64_t streamLimit, ItemState& out) const
{
    UniqueNativeHandle handle;
    FileResult opened = openChild(name, FILE_READ_ATTRIBUTES | READ_CONTROL,
                                  directory ? kDirectoryFile : kNonDirectoryFile, handle, nullptr);
    if (opened.failed()) return opened;
    BasicInformation basic;
    NTSTATUS status = queryBasic(handle.get(), basic);
    if (status < 0) return FileResult::fromStatus(status);
    out = ItemState();
    out.attributes = basic.fileAttributes;
    out.times.creation = timeOf(basic.creationTime);
    out.times.lastAccess = timeOf(basic.lastAccessTime);
    out.times.lastWrite = timeOf(basic.lastWriteTime);
    StandardInformation standard;
    std::memset(&standard, 0, sizeof standard);
    IO_STATUS_BLOCK io;
    if (ZwQueryInformationFile(handle.get(), &io, &standard, sizeof standard, kFileStandardInformation) >= 0) {
        // A directory's size counts as 0 whatever the system reports.
        out.size = directory ? 0 : static_cast<uint64_t>(standard.endOfFile.QuadPart);
        out.links = standard.numberOfLinks;
    }
    // A descriptor that cannot be read leaves out.security empty, which writeSecurity later takes
    // as nothing to restore.
    static_cast<void>(readSecurity(handle.get(), out.security));
    // Streams are opened through this folder's handle by the file's name plus the stream name, not
    // through `handle`.
    if (!directory) readStreams(handle_.get(), handle.get(), name, streamLimit, out);
    return FileResult();
}

// attributesKept turns false only when a read-only attribute was cleared and then could not be put
// back.
FileResult Folder::removeFile(const std::wstring& name, bool& attributesKept) const
{
    attributesKept = true;
    UniqueNativeHandle handle;
    FileResult opened = openChild(name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kNonDirectoryFile,
                                  handle, nullptr);
    if (opened.failed()) return opened;
    BasicInformation basic;
    NTSTATUS status = queryBasic(handle.get(), basic);
    if (status < 0) return FileResult::fromStatus(status);
    StandardInformation standard;
    std::memset(&standard, 0, sizeof standard);
    // The link count defaults to 1, so when the query fails the file is treated as having no other
    // names, and its attribute is not put back after a deletion that succeeded.
    standard.numberOfLinks = 1;
    IO_STATUS_BLOCK io;
    static_cast<void>(ZwQueryInformationFile(handle.get(), &io, &standard, sizeof standard, kFileStandardInformation));
    // A read-only file cannot be deleted: the attribute goes for the
    // deletion, and comes back at once when the deletion fails or when the
    // file lives on under another name (attributes belong to the file).
    const uint32_t attributes = basic.fileAttributes;
    const bool readOnly = (attributes & kReadOnly) != 0;
    if (readOnly) {
        status = setBasic(handle.get(), attributes & ~kReadOnly, nullptr);
        if (status < 0) return FileResult::fromStatus(status);
    }
    // The deletion itself happens when `handle` closes at return. Example: a read-only file with
    // two links is cleared, marked and set read-only again, since the other name keeps the file
    // and its attributes.
    status = setDeletion(handle.get(), true);
    if (readOnly && (status < 0 || standard.numberOfLinks > 1))
        attributesKept = setBasic(handle.get(), attributes, nullptr) >= 0;
    return FileResult::fromStatus(status);
}

FileResult Folder::removeEmptyFolder(const std::wstring& name) const
{
    UniqueNativeHandle handle;
    FileResult opened =
        openChild(name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kDirectoryFile, handle, nullptr);
    if (opened.failed()) return opened;
    BasicInformation basic;
    NTSTATUS status = queryBasic(handle.get(), basic);
    if (status < 0) return FileResult::fromStatus(status);
    const bool readOnly = (basic.fileAttributes & kReadOnly) != 0;
    // Unlike removeFile, a failure to clear read-only does not stop the attempt and is not
    // reported; a non-empty folder is refused by setDeletion as NotEmpty.
    if (readOnly) static_cast<void>(setBasic(handle.get(), basic.fileAttributes & ~kReadOnly, nullptr));
    status = setDeletion(handle.get(), true);
    // Only a failed deletion restores the attributes, and the result of that restore is not looked
    // at.
    if (status < 0 && readOnly) static_cast<void>(setBasic(handle.get(), basic.fileAttributes, nullptr));
    return FileResult::fromStatus(status);
}

// Registers the item for deletion at the next restart rather than removing it now. The path is
// rebuilt from the folder's shown path, so this removal goes by name through the system rather
// than through the folder's handle.
FileResult Folder::removeAtRestart(const std::wstring& name) const
{
    if (!isPlainName(name)) return FileResult::fromStatus(kStatusInvalidParameter);
    const std::wstring full = pathOf(name);
    // The "\\?\" form reaches the session manager's list as it is: no
    // trailing dot or space is dropped, no device name is substituted.
    const std::wstring verbatim = startsWith(full, L"\\\\") ? L"\\\\?\\UNC\\" + full.substr(2) : L"\\\\?\\" + full;
    // Example: "C:\a\x" becomes "\\?\C:\a\x" and "\\srv\s\x" becomes "\\?\UNC\srv\s\x".
    if (MoveFileExW(verbatim.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) return FileResult();
    const DWORD error = GetLastError();
    // The Win32 error's low 16 bits are joined to a fixed high half that no case in fromStatus
    // matches, so the kind is always Other; error 5 shows in a record as "status 0xC0070005".
    return FileResult::fromStatus(static_cast<long>(0xC0070000u | (error & 0xFFFFu)));
}

// Re-creates a file from kept state in a fixed order: create, content, named streams, security,
// then attributes and times. Sharing 0 keeps other processes from opening the new file while it is
// filled.
FileResult Folder::createFile(const std::wstring& name, const std::vector<uint8_t>& content,
                              const ItemState& state) const
{
    if (!handle_.valid() || !isPlainName(name)) return FileResult::fromStatus(kStatusInvalidParameter);
    HANDLE raw = nullptr;
    NTSTATUS status = openRelative(handle_.get(), name,
                                   GENERIC_WRITE | DELETE | WRITE_DAC | WRITE_OWNER | FILE_WRITE_ATTRIBUTES, 0, kCreate,
                                   kNonDirectoryFile | kBackupIntent, &raw, FILE_ATTRIBUTE_NORMAL);
    if (status < 0) return FileResult::fromStatus(status);
    UniqueNativeHandle handle(raw);
    status = writeAll(handle.get(), content);
    // Stops at the first failing stream; each is created by the file's name plus its kept stream
    // name.
    for (size_t i = 0; status >= 0 && i < state.streams.size(); ++i) {
        HANDLE streamRaw = nullptr;
        status = openRelative(handle_.get(), name + state.streams[i].name, GENERIC_WRITE, 0, kCreate,
                              kNonDirectoryFile | kBackupIntent, &streamRaw);
        if (status < 0) break;
        UniqueNativeHandle stream(streamRaw);
        status = writeAll(stream.get(), state.streams[i].content);
    }
    if (status >= 0) status = writeSecurity(handle.get(), state.security);
    // Attributes and times come after every write, so no write leaves its own time in place of the
    // kept ones, and a read-only attribute arrives only once nothing is left to write.
    if (status >= 0) status = setBasic(handle.get(), state.attributes, &state.times);
    // No half-written file stays behind.
    if (status < 0) static_cast<void>(setDeletion(handle.get(), true));
    return FileResult::fromStatus(status);
}

// Creates a folder carrying only its kept security; attributes and times are not set here, and
// setState can set them afterwards.
FileResult Folder::createFolder(const std::wstring& name, const ItemState& state) const
{
    if (!handle_.valid() || !isPlainName(name)) return FileResult::fromStatus(kStatusInvalidParameter);
    HANDLE raw = nullptr;
    NTSTATUS status = openRelative(handle_.get(), name, FILE_LIST_DIRECTORY | DELETE | WRITE_DAC | WRITE_OWNER,
                                   kShareAll, kCreate, kDirectoryFile | kBackupIntent, &raw);
    if (status < 0) return FileResult::fromStatus(status);
    UniqueNativeHandle handle(raw);
    status = writeSecurity(handle.get(), state.security);
    // A folder whose security cannot be set is removed again when its handle closes at return.
    if (status < 0) static_cast<void>(setDeletion(handle.get(), true));
    return FileResult::fromStatus(status);
}

// Options 0 opens files and folders alike; links are refused by openChild here as everywhere else.
FileResult Folder::setState(const std::wstring& name, uint32_t attributes, const FileTimes& times) const
{
    UniqueNativeHandle handle;
    FileResult opened = openChild(name, FILE_WRITE_ATTRIBUTES, 0, handle, nullptr);
    if (opened.failed()) return opened;
    return FileResult::fromStatus(setBasic(handle.get(), attributes, &times));
}
