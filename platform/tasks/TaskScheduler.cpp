/*
 * Deletes a scheduled task through the Task Scheduler COM service. It creates the service object
 * in-process, connects it, splits the task path at its last backslash into a folder and a task
 * name, and asks that folder to delete the task. The HRESULT of each step is mapped to a
 * TaskDeletion outcome, and a not-found answer from either the folder lookup or the deletion
 * becomes NotRegistered with code 0.
 */
#include "platform/tasks/TaskScheduler.h"

#include "base/DynamicFunctions.h"
#include "platform/com/ComObjects.h"

#include <taskschd.h>

namespace {

// CLSID_TaskScheduler.
constexpr GUID kTaskSchedulerClass = {0x0f87369f, 0xa4e5, 0x4cfc, {0xbd, 0x3e, 0x73, 0xe6, 0x15, 0x45, 0x72, 0xdd}};

bool isNotFound(HRESULT hr)
{
    return hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || hr == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
}

TaskDeletion answer(TaskDeletion::Outcome outcome, HRESULT hr)
{
    TaskDeletion deletion;
    deletion.outcome = outcome;
    deletion.code = hr;
    return deletion;
}

}  // namespace

TaskDeletion deleteScheduledTask(const std::wstring& path)
{
    ComRef<ITaskService> service;
    HRESULT hr = dyn::CoCreateInstance(kTaskSchedulerClass, nullptr, CLSCTX_INPROC_SERVER, __uuidof(ITaskService),
                                       service.putVoid());
    if (FAILED(hr)) return answer(TaskDeletion::Outcome::Unavailable, hr);
    // Empty variants for server, user, domain and password connect to this machine as the calling
    // user.
    VARIANT none;
    VariantInit(&none);
    hr = service->Connect(none, none, none, none);
    if (FAILED(hr)) return answer(TaskDeletion::Outcome::Unavailable, hr);
    const size_t cut = path.rfind(L'\\');
    // For "\Folder\Name" the cut is 7, giving folder "\Folder" and name "Name"; "\Name" (cut 0)
    // and "Name" (no backslash) both use the root folder "\".
    const Bstr folderPath(cut == std::wstring::npos || cut == 0 ? std::wstring(L"\\") : path.substr(0, cut));
    const Bstr name(cut == std::wstring::npos ? path : path.substr(cut + 1));
    // A Bstr that could not be allocated is reported as out of memory before any call uses it.
    if (folderPath.get() == nullptr || name.get() == nullptr) return answer(TaskDeletion::Outcome::Failed, E_OUTOFMEMORY);
    ComRef<ITaskFolder> folder;
    hr = service->GetFolder(folderPath.get(), folder.put());
    if (isNotFound(hr)) return answer(TaskDeletion::Outcome::NotRegistered, 0);
    if (FAILED(hr)) return answer(TaskDeletion::Outcome::Failed, hr);
    hr = folder->DeleteTask(name.get(), 0);
    if (isNotFound(hr)) return answer(TaskDeletion::Outcome::NotRegistered, 0);
    if (FAILED(hr)) return answer(TaskDeletion::Outcome::Failed, hr);
    return answer(TaskDeletion::Outcome::Deleted, S_OK);
}
