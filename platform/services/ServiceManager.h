#pragma once
// The service manager of the running Windows: stopping a service and
// removing it from the manager's database (OpenSCManagerW, OpenServiceW,
// ControlService, DeleteService). The system's error codes stay in here as
// numbers the caller only names in a record.
#include <cstdint>
#include <string>

// What became of a service the cleaning removes through the manager.
struct ServiceRemoval {
    enum class Outcome {
        Deleted,          // stopped (or not running) and marked for deletion now
        AlreadyMarked,    // the manager had it marked for deletion already
        NotInstalled,     // the manager does not know the service (its keys were written after it started)
        ManagerRefused,   // the manager could not be opened
        NotOpened,        // the service could not be opened to stop and delete it
        StillRunning,     // it was marked for deletion but did not stop within the wait
        Failed,           // DeleteService refused
    };
    Outcome outcome = Outcome::Failed;
    unsigned long error = 0;  // the system's error code of the failed call; 0 when none
    bool wasRunning = false;  // the service was not stopped when it was opened

    // The manager no longer holds the service for the next start (whether
    // or not it ever knew it).
    bool gone() const
    {
        return outcome == Outcome::Deleted || outcome == Outcome::AlreadyMarked || outcome == Outcome::NotInstalled;
    }
};

// Asks the service manager of this machine to stop the service `name` (when
// it runs: up to `stopWaitMilliseconds` for it to stop) and to delete it.
// The manager deletes the service's key of the current control set itself,
// at once or once its last handle is closed. Nothing is changed when the
// manager or the service cannot be opened.
ServiceRemoval removeService(const std::wstring& name, uint32_t stopWaitMilliseconds = 5000);
