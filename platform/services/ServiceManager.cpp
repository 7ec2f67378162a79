/*
 * Stops and deletes a named service through the service control manager and folds every result
 * into one ServiceRemoval outcome. Opening errors that show the service is already gone count as
 * done. A running service gets a stop request and a bounded poll, and deletion is requested
 * whether or not it stopped.
 */
#include "platform/services/ServiceManager.h"

#include "base/HandleKinds.h"

#include <windows.h>

namespace {

constexpr DWORD kPollMilliseconds = 100;

bool queryState(SC_HANDLE service, DWORD& state)
{
    SERVICE_STATUS status = {};
    if (!QueryServiceStatus(service, &status)) return false;
    state = status.dwCurrentState;
    return true;
}

}  // namespace

ServiceRemoval removeService(const std::wstring& name, uint32_t stopWaitMilliseconds)
{
    ServiceRemoval removal;
    // Only the connect right is asked of the manager; the stop, query and delete rights are asked
    // of the service itself.
    const UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) {
        removal.outcome = ServiceRemoval::Outcome::ManagerRefused;
        removal.error = GetLastError();
        return removal;
    }
    const UniqueServiceHandle service(
        OpenServiceW(manager.get(), name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
    if (!service) {
        removal.error = GetLastError();
        if (removal.error == ERROR_SERVICE_DOES_NOT_EXIST) {
            removal.outcome = ServiceRemoval::Outcome::NotInstalled;
            removal.error = 0;
        } else if (removal.error == ERROR_SERVICE_MARKED_FOR_DELETE) {
            removal.outcome = ServiceRemoval::Outcome::AlreadyMarked;
            removal.error = 0;
        } else {
            removal.outcome = ServiceRemoval::Outcome::NotOpened;
        }
        return removal;
    }
    DWORD state = SERVICE_STOPPED;
    // A service whose state cannot be queried counts as running, so a stop is still sent.
    bool stopped = queryState(service.get(), state) && state == SERVICE_STOPPED;
    removal.wasRunning = !stopped;
    if (!stopped) {
        SERVICE_STATUS status = {};
        // A service that does not accept the stop is still marked for
        // deletion below; the wait then tells whether it stopped.
        static_cast<void>(ControlService(service.get(), SERVICE_CONTROL_STOP, &status));
        // Polls every 100 ms; with the default 5000 ms the state is checked up to 50 times before
        // the wait gives up.
        for (uint32_t waited = 0; waited < stopWaitMilliseconds; waited += kPollMilliseconds) {
            if (queryState(service.get(), state) && state == SERVICE_STOPPED) {
                stopped = true;
                break;
            }
            Sleep(kPollMilliseconds);
        }
    }
    if (!DeleteService(service.get())) {
        removal.error = GetLastError();
        // Marked for deletion means the service was already deleted by another call, which counts
        // as done.
        if (removal.error != ERROR_SERVICE_MARKED_FOR_DELETE) {
            removal.outcome = ServiceRemoval::Outcome::Failed;
            return removal;
        }
        removal.error = 0;
        removal.outcome = ServiceRemoval::Outcome::AlreadyMarked;
    } else {
        removal.outcome = ServiceRemoval::Outcome::Deleted;
    }
    // A service that did not stop overrides Deleted or AlreadyMarked, so gone() is false for it
    // even though its deletion was requested.
    if (!stopped) removal.outcome = ServiceRemoval::Outcome::StillRunning;
    return removal;
}
