#include "platform/fs/ReservedName.h"

#include "base/DynamicFunctions.h"
#include "platform/fs/RunFile.h"
#include "platform/security/AdminOnlySecurity.h"

#include <windows.h>

ReservedName::~ReservedName() { release(false); }

bool ReservedName::reserve(const std::wstring& path, bool& taken, unsigned long& error)
{
    release(false);
    taken = false;
    error = 0;
    AdminOnlySecurity security(FILE_ALL_ACCESS);
    if (!security.valid()) {
        error = ERROR_INVALID_SECURITY_DESCR;
        return false;
    }
    // Held with no right to its data and without sharing deletion: the
    // run's writers open it by name (they share reading and writing), no one
    // can delete or rename it meanwhile. CREATE_NEW fails on any existing
    // name, a link or a dangling link included.
    HANDLE handle = dyn::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, security.attributes(), CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
        error = GetLastError();
        taken = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED;
        return false;
    }
    handle_.reset(handle);
    path_ = path;
    return true;
}

void ReservedName::release(bool removeIfEmpty)
{
    if (!handle_.valid()) return;
    BY_HANDLE_FILE_INFORMATION held;
    const bool empty = removeIfEmpty && GetFileInformationByHandle(handle_.get(), &held) &&
                       held.nFileSizeHigh == 0 && held.nFileSizeLow == 0;
    handle_.reset();
    if (!empty) {
        path_.clear();
        return;
    }
    // The name is opened again (the run's writers share no deletion, so
    // the held handle could not have the right to delete), as itself and
    // never through a link, and deleted through that handle only when it is
    // still the very file the run held and still empty: never whatever
    // another process put at the name once it was let go.
    UniqueFileHandle again(dyn::CreateFileW(path_.c_str(), FILE_READ_ATTRIBUTES | DELETE | SYNCHRONIZE, 0, nullptr,
                                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION now;
    if (again.valid() && GetFileInformationByHandle(again.get(), &now) &&
        now.dwVolumeSerialNumber == held.dwVolumeSerialNumber && now.nFileIndexHigh == held.nFileIndexHigh &&
        now.nFileIndexLow == held.nFileIndexLow && now.nFileSizeHigh == 0 && now.nFileSizeLow == 0)
        (void)deleteRunFile(again.get());
    path_.clear();
}
