#include "platform/fs/ReservedName.h"

#include "base/DynamicFunctions.h"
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
    LARGE_INTEGER size;
    size.QuadPart = 1;
    const bool empty = removeIfEmpty && dyn::GetFileSizeEx(handle_.get(), &size) && size.QuadPart == 0;
    handle_.reset();
    // Deleting by name deletes whatever has the name now, never what a link
    // planted there would point to.
    if (empty) DeleteFileW(path_.c_str());
    path_.clear();
}
