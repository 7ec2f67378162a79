#pragma once
// Scheduled tasks whose action is the threat's command: the task definition
// files below <Windows>\System32\Tasks (each Exec action's Command and
// Arguments, judged joined) and the Task Scheduler's cache of them in the
// registry (TaskCache: Tree\<path> with the task's Id, Tasks\{Id} with its
// Path and Actions, and the Boot, Logon, Plain and Maintenance indexes).
//
// A task one of whose actions is the threat's is the threat's own. It goes
// as one change: every cache record of it and its file are kept first, then
// the Task Scheduler of the running Windows is asked to delete it, then
// whatever the service left is removed (the file before the records; a
// record whose file stays, stays too). Offline, and where the service
// cannot be reached, the file and records go without it. Genuine tasks are
// not touched. The folder is walked without following a link; a task file
// that cannot be read (or is larger than kMaxTaskFile) is a place not read.
#include "cleaner/scans/MaliciousContent.h"
#include "cleaner/scans/ScanUnit.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class Folder;

// The largest task file read (task definitions are a few KiB).
constexpr uint64_t kMaxTaskFile = 1 << 20;

class TaskScan : ScanUnit {
public:
    explicit TaskScan(ScanContext& context) : ScanUnit(context) {}

    // Every task file and cache record; answers the further key names of
    // the XSW variant that the scripts found name.
    XswKeyNames scanTasks();

private:
    // A task of the threat, by its path as the Task Scheduler names it
    // ("\Folder\Name").
    struct FamilyTask {
        std::wstring path;
        std::wstring command;  // the threat's command line, as found
        std::wstring id;       // its cache Id ("{...}"); empty when not known
        bool fromFile = false;   // its definition file is the threat's
        bool fromCache = false;  // its cache record's actions are the threat's
    };

    void scanFolder(const Folder& folder, const std::wstring& taskFolder, unsigned depth);
    void checkFile(const Folder& folder, const std::wstring& name, const std::wstring& taskPath);
    void scanCache();
    // The threat's command among an Actions record's strings (each alone
    // and each joined with the next); empty when there is none.
    std::wstring familyCommandOf(const std::vector<std::wstring>& strings);
    void removeTask(const FamilyTask& task);
    void deleteThroughScheduler(const std::wstring& path);
    std::wstring tasksFolder() const;

    // By the task's path in lower case.
    std::map<std::wstring, FamilyTask> family_;
    XswKeyNames xswKeyNames_;
};
