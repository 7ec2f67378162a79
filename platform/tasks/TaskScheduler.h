#pragma once
// The Task Scheduler service of the running Windows (Vista and later,
// through its COM interface ITaskService): deleting a registered task as
// the service itself does, its definition file and its cache records with
// it. The system's codes stay in here as numbers the caller only names.
#include <string>

struct TaskDeletion {
    enum class Outcome {
        Deleted,        // the service deleted it
        NotRegistered,  // the service does not hold a task of that path
        Unavailable,    // no Task Scheduler 2.0 interface, or the service could not be reached
        Failed,         // the service refused
    };
    Outcome outcome = Outcome::Failed;
    long code = 0;  // the HRESULT of the call that did not succeed; 0 when none
};

// Asks the Task Scheduler service to delete the task `path` ("\Folder\Name").
// Needs COM initialised on the calling thread. Changes nothing but through
// the service.
TaskDeletion deleteScheduledTask(const std::wstring& path);
