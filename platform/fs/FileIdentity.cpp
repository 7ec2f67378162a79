/*
 * Opens a path for attribute reading only and takes the volume serial, file index and link count
 * from the handle's information, reporting failure as a native status value.
 */
#include "platform/fs/FileIdentity.h"

#include "base/DynamicFunctions.h"
#include "base/HandleKinds.h"

#include <windows.h>

FileResult identityOf(const std::wstring& path, FileIdentity& out)
{
    // Backup semantics open folders as well as files.
    const HANDLE handle = dyn::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // Missing file and missing path share one status, access denied has its own, and every other
    // open error gets a third.
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED as the native statuses.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return FileResult::fromStatus(static_cast<long>(0xC0000034));
        if (error == ERROR_ACCESS_DENIED) return FileResult::fromStatus(static_cast<long>(0xC0000022));
        return FileResult::fromStatus(static_cast<long>(0xC0000001));
    }
    // Owns the handle from here on, so both later returns close it.
    UniqueKernelHandle owned(handle);
    BY_HANDLE_FILE_INFORMATION information = {};
    if (!GetFileInformationByHandle(handle, &information)) return FileResult::fromStatus(static_cast<long>(0xC0000001));
    out.volumeSerial = information.dwVolumeSerialNumber;
    // The two halves form one 64-bit index: high 1 and low 2 give 0x100000002.
    out.fileIndex = (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    out.links = information.nNumberOfLinks;
    return FileResult();
}
