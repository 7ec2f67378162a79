#include "platform/fs/RunFile.h"

#include "base/DynamicFunctions.h"
#include "base/NtApi.h"
#include "platform/security/AdminOnlySecurity.h"

#include <windows.h>

#include <new>

namespace {

// The most one read or write call moves.
constexpr DWORD kChunk = 16u << 20;

// The error a failed call left, never 0 (some failures set none).
unsigned long failureCode(unsigned long fallback)
{
    const DWORD code = GetLastError();
    return code != 0 ? code : fallback;
}

}  // namespace

unsigned long createRunFile(const std::wstring& path, const RunFileOptions& options, UniqueFileHandle& out)
{
    out.reset();
    AdminOnlySecurity security(FILE_ALL_ACCESS);
    if (!security.valid()) return failureCode(ERROR_INVALID_SECURITY_DESCR);
    // CREATE_NEW fails on any existing name, a link included, so the file
    // never replaces another or is written through a link planted in its
    // place. A reserved name is the run's own empty file, held so that no
    // one can replace it: it is opened as itself, never through a link.
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | (options.writeThrough ? FILE_FLAG_WRITE_THROUGH : 0) |
                        (options.reserved ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    // A new file may be deleted through its handle again (deleteRunFile); the
    // reserved one is held by the run without sharing deletion, so its
    // handle cannot have that right.
    HANDLE handle = dyn::CreateFileW(path.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES | (options.reserved ? 0 : DELETE),
                                     FILE_SHARE_READ | (options.reserved ? FILE_SHARE_WRITE : 0),
                                     options.reserved ? nullptr : security.attributes(),
                                     options.reserved ? OPEN_EXISTING : CREATE_NEW, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return failureCode(ERROR_CANNOT_MAKE);
    out.reset(handle);
    if (options.reserved) {
        BY_HANDLE_FILE_INFORMATION info;
        if (!GetFileInformationByHandle(out.get(), &info) || info.nFileSizeLow != 0 || info.nFileSizeHigh != 0 ||
            info.nNumberOfLinks != 1 ||
            (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
            out.reset();
            return ERROR_FILE_EXISTS;
        }
    }
    return 0;
}

unsigned long writeRunFile(void* file, const uint8_t* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const size_t left = size - done;
        const DWORD chunk = left < kChunk ? static_cast<DWORD>(left) : kChunk;
        DWORD written = 0;
        if (!WriteFile(file, data + done, chunk, &written, nullptr)) return failureCode(ERROR_WRITE_FAULT);
        if (written == 0) return ERROR_WRITE_FAULT;
        done += written;
    }
    return 0;
}

unsigned long flushRunFile(void* file)
{
    return FlushFileBuffers(file) ? 0 : failureCode(ERROR_WRITE_FAULT);
}

unsigned long deleteRunFile(void* file)
{
    // The native disposition call: there since Windows NT, where the
    // Win32 one came with Vista.
    constexpr ULONG kFileDispositionInformation = 13;
    BOOLEAN remove = TRUE;
    IO_STATUS_BLOCK io;
    const NTSTATUS status = ZwSetInformationFile(file, &io, &remove, sizeof remove, kFileDispositionInformation);
    return status >= 0 ? 0 : RtlNtStatusToDosError(status);
}

unsigned long readWholeFile(const std::wstring& path, uint64_t limit, std::vector<uint8_t>& out)
{
    out.clear();
    UniqueFileHandle file(dyn::CreateFileW(path.c_str(), GENERIC_READ,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return failureCode(ERROR_OPEN_FAILED);
    LARGE_INTEGER size;
    if (!dyn::GetFileSizeEx(file.get(), &size)) return failureCode(ERROR_READ_FAULT);
    if (size.QuadPart < 0 || static_cast<uint64_t>(size.QuadPart) > limit) return ERROR_FILE_TOO_LARGE;
    try {
        out.resize(static_cast<size_t>(size.QuadPart));
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    size_t got = 0;
    while (got < out.size()) {
        const size_t left = out.size() - got;
        const DWORD chunk = left < kChunk ? static_cast<DWORD>(left) : kChunk;
        DWORD read = 0;
        if (!ReadFile(file.get(), out.data() + got, chunk, &read, nullptr)) {
            out.clear();
            return failureCode(ERROR_READ_FAULT);
        }
        if (read == 0) break;  // the file got shorter meanwhile
        got += read;
    }
    out.resize(got);
    return 0;
}

unsigned long appendToFile(const std::wstring& path, const std::string& text)
{
    UniqueFileHandle file(dyn::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return failureCode(ERROR_OPEN_FAILED);
    return writeRunFile(file.get(), reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

unsigned long rewriteExistingFile(const std::wstring& path, const std::vector<uint8_t>& bytes)
{
    UniqueFileHandle file(dyn::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return failureCode(ERROR_OPEN_FAILED);
    const unsigned long error = writeRunFile(file.get(), bytes.data(), bytes.size());
    return error != 0 ? error : flushRunFile(file.get());
}
