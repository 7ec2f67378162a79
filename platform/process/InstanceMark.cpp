#include "platform/process/InstanceMark.h"

#include "base/HandleKinds.h"
#include "platform/security/AdminOnlySecurity.h"

#include <windows.h>

InstanceMark markInstance(const std::wstring& name)
{
    SetLastError(ERROR_SUCCESS);
    // Only Administrators and SYSTEM may open the mutex: no one else can
    // hold it to stop the runs that follow.
    AdminOnlySecurity security(MUTEX_ALL_ACCESS);
    UniqueKernelHandle instance(CreateMutexW(security.attributes(), FALSE, name.c_str()));
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED) return InstanceMark::AlreadyRunning;
    // Deliberately never closed: the open mutex is what marks this run.
    static_cast<void>(instance.release());
    return InstanceMark::Marked;
}
