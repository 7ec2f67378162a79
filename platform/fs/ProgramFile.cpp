#include "platform/fs/ProgramFile.h"

#include "base/DynamicFunctions.h"
#include "base/HandleKinds.h"

#include <windows.h>

#include <new>
#include <vector>

namespace {

// The full path of the program's file, grown until the system's answer fits
// (a path may be up to 32,767 characters); empty with `error` set when the
// system answers nothing.
std::wstring programPath(unsigned long& error)
{
    for (DWORD size = MAX_PATH; size <= 32768; size *= 2) {
        std::vector<wchar_t> buffer(size);
        SetLastError(ERROR_SUCCESS);
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), size);
        if (n == 0) {
            error = GetLastError();
            if (error == 0) error = ERROR_FILE_NOT_FOUND;
            return std::wstring();
        }
        // A path that filled the whole buffer may have been cut short.
        if (n < size) return std::wstring(buffer.data(), n);
    }
    error = ERROR_FILENAME_EXCED_RANGE;
    return std::wstring();
}

// The "\\?\" form of a drive or UNC path, so that a path longer than
// MAX_PATH opens as well on systems that hold to that limit.
std::wstring verbatimPath(const std::wstring& path)
{
    if (path.compare(0, 4, L"\\\\?\\") == 0 || path.compare(0, 4, L"\\??\\") == 0) return path;
    if (path.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + path.substr(2);
    if (path.size() >= 3 && path[1] == L':' && path[2] == L'\\') return L"\\\\?\\" + path;
    return path;
}

void digestInto(ProgramFileDigest& digest)
{
    digest.path = programPath(digest.error);
    if (digest.path.empty()) return;
    UniqueFileHandle file(dyn::CreateFileW(verbatimPath(digest.path).c_str(), GENERIC_READ,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file.valid()) {
        digest.error = GetLastError();
        if (digest.error == 0) digest.error = ERROR_OPEN_FAILED;
        return;
    }
    Sha256 hash;
    std::vector<uint8_t> chunk(65536);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr)) {
            digest.error = GetLastError();
            if (digest.error == 0) digest.error = ERROR_READ_FAULT;
            return;
        }
        if (got == 0) break;
        hash.update(chunk.data(), got);
    }
    hash.finish(digest.sha256);
}

}  // namespace

ProgramFileDigest digestProgramFile()
{
    ProgramFileDigest digest;
    try {
        digestInto(digest);
    } catch (const std::bad_alloc&) {
        digest = ProgramFileDigest();
        digest.error = ERROR_NOT_ENOUGH_MEMORY;
    }
    return digest;
}
