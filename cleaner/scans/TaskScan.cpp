// Scheduled tasks whose action is the threat's command (see TaskScan.h).
#include "cleaner/scans/TaskScan.h"

#include "base/CaseFolding.h"
#include "cleaner/scans/FamilyCommand.h"
#include "cleaner/scans/StartupFolderScan.h"
#include "cleaner/scans/TaskDefinition.h"
#include "cleaner/traversal/RegistryTraversal.h"
#include "cleaner/traversal/ScanRecords.h"
#include "cleaner/traversal/ValueStrings.h"
#include "platform/fs/Folder.h"
#include "platform/registry/NativeRegistry.h"
#include "platform/tasks/TaskScheduler.h"
#include "report/RunReport.h"

#include <cstdio>

using report::Scan;

namespace {

const wchar_t kPlace[] = L"Scheduled task";
const wchar_t kArchivePrefix[] = L"task_cmd";
// Path under HKLM below which the Tree, Tasks and index subkeys of the scheduler's cache are
// opened.
const wchar_t kCache[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Schedule\\TaskCache";
// Deeper than any task folder Windows makes.
constexpr unsigned kMaxFolderDepth = 32;
// The cache's indexes of a task by its Id, besides Tasks\{Id}.
const wchar_t* const kIndexes[] = {L"Boot", L"Logon", L"Plain", L"Maintenance"};

// Only REG_SZ and REG_EXPAND_SZ values are read as text; any other type counts as no value.
bool isText(uint32_t type) { return type == regSz || type == regExpandSz; }

// Formats the code as "0x" followed by 8 upper-case hex digits: 1 becomes 0x00000001. The cast
// makes a negative code print as its unsigned bit pattern.
std::wstring hexCode(long code)
{
    wchar_t text[16];
    swprintf(text, 16, L"0x%08lX", static_cast<unsigned long>(code));
    return text;
}

// A key opened for the removal of a task, with its path from HKLM's root.
struct TaskRecord {
    // `key` carries the open handle (key.key) and the full path shown in records. `subpath` is the
    // path it was opened by.
    RegistryKey key;
    std::wstring subpath;
};

}  // namespace

// Empty when the run reached no Windows folder; scanTasks then skips the folder walk.
std::wstring TaskScan::tasksFolder() const
{
    const std::wstring windows = machine.reachedWindowsFolder();
    return windows.empty() ? std::wstring() : windows + L"\\System32\\Tasks";
}

// The order matters. The folder walk and the cache both fill family_, keyed by lower-cased task
// path. Removal runs only after both, so a task found in both places is removed once, with its
// file and its records together.
XswKeyNames TaskScan::scanTasks()
{
    records.report().setCurrentPlace(kPlace);
    const std::wstring root = tasksFolder();
    if (!root.empty()) {
        records.info(L"Processing folder " + root + L" (" + kPlace + L")...");
        Folder folder;
        LinkMet link;
        // A root that is a link gets the WARNING record and is not entered. A missing folder is
        // passed over silently. Any other failure is recorded as a place not read.
        const FileResult opened = Folder::openStart(root, folder, link);
        if (opened.isLink())
            StartupFolderScan::linkNotFollowed(records, link);
        else if (opened.ok())
            scanFolder(folder, std::wstring(), 0);
        else if (!opened.notFound())
            StartupFolderScan::folderNotRead(records, StartupFolderScan::FolderStep::Open, root, opened);
    }
    // The cache is scanned even when the folder could not be walked.
    scanCache();
    for (const auto& entry : family_) removeTask(entry.second);
    records.report().setCurrentPlace(std::wstring());
    return std::move(xswKeyNames_);
}

// `taskFolder` is the task path below the Tasks root, starting empty. A file "A" in subfolder
// "Sub" gets "\Sub\A", the same form the cache's Tree key and Path value use.
void TaskScan::scanFolder(const Folder& folder, const std::wstring& taskFolder, unsigned depth)
{
    std::vector<FolderEntry> entries;
    const FileResult listed = folder.list(entries);
    if (listed.failed()) {
        StartupFolderScan::folderNotRead(records, StartupFolderScan::FolderStep::List, folder.path(), listed);
        return;
    }
    for (const FolderEntry& entry : entries) {
        const std::wstring taskPath = taskFolder + L"\\" + entry.name;
        if (!entry.isDirectory()) {
            LinkMet link;
            // A file counts as a link by its entry's flag or by a check through the folder. When
            // the check gave no target path, the record names the entry itself.
            if (entry.isLink() || folder.check(entry.name, false, link).isLink()) {
                if (link.path.empty()) link.path = folder.pathOf(entry.name);
                StartupFolderScan::linkNotFollowed(records, link);
                continue;
            }
            checkFile(folder, entry.name, taskPath);
            continue;
        }
        Folder below;
        LinkMet link;
        const FileResult opened = folder.openBelow(entry.name, below, link);
        if (opened.isLink()) {
            StartupFolderScan::linkNotFollowed(records, link);
            continue;
        }
        if (opened.notFound()) continue;  // gone meanwhile
        // The root is at depth 0, so folders down to depth 31 are entered. One at depth 32 is
        // recorded as not read, with a generic unsuccessful status.
        if (opened.failed() || depth + 1 >= kMaxFolderDepth) {
            StartupFolderScan::folderNotRead(records, StartupFolderScan::FolderStep::Open, folder.pathOf(entry.name),
                                             opened.failed() ? opened : FileResult::fromStatus(statusUnsuccessful));
            continue;
        }
        scanFolder(below, taskPath, depth + 1);
    }
}

void TaskScan::checkFile(const Folder& folder, const std::wstring& name, const std::wstring& taskPath)
{
    std::vector<uint8_t> bytes;
    // At most kMaxTaskFile bytes are read. A file gone since listing is skipped; any other failure
    // is an ERROR record plus a place not read.
    const FileResult read = folder.readContent(name, kMaxTaskFile, bytes);
    if (read.notFound()) return;
    if (read.failed()) {
        const std::wstring path = folder.pathOf(name);
        records.error(L"Could not read task file " + path + L" (" + read.text() + L"; at most " +
                      std::to_wstring(kMaxTaskFile) + L" bytes are read)");
        records.placeNotRead(report::PlaceKind::Folder, path, read.text());
        return;
    }
    // The first Exec whose joined command and arguments match the family marks the task, and later
    // actions are not looked at.
    for (const TaskExec& exec : taskExecActions(taskFileText(bytes))) {
        const std::wstring line = joinedCommand(exec.command, exec.arguments);
        if (familyCommandPart(context, line, xswKeyNames_) == std::wstring::npos) continue;
        FamilyTask& task = family_[asciiLower(taskPath)];
        task.path = taskPath;
        task.command = line;
        task.fromFile = true;
        return;
    }
}

// Tries each string alone, then joined with the one after it, because a record may keep program
// and arguments as separate strings. For {a, b, c} the tries are a, a+b, b, b+c, c. Returns the
// first match, or empty.
std::wstring TaskScan::familyCommandOf(const std::vector<std::wstring>& strings)
{
    for (size_t i = 0; i < strings.size(); ++i) {
        if (familyCommandPart(context, strings[i], xswKeyNames_) != std::wstring::npos) return strings[i];
        if (i + 1 == strings.size()) break;
        const std::wstring joined = joinedCommand(strings[i], strings[i + 1]);
        if (familyCommandPart(context, joined, xswKeyNames_) != std::wstring::npos) return joined;
    }
    return std::wstring();
}

// Each subkey of Tasks is named by a task Id. The entry is keyed by the Path value when one is
// present, else by the Id, so a task already found by its file merges with its cache record. The
// file's path and command are kept, and the Id and fromCache are added.
void TaskScan::scanCache()
{
    const std::wstring tasks = std::wstring(kCache) + L"\\Tasks";
    records.info(L"Processing [HKLM\\" + tasks + L"] (" + kPlace + L")...");
    static_cast<void>(forEachMachineSubkey(
        machine, changes, scanAccess64, tasks, [this](RegistryKey& child, const std::wstring&, const std::wstring& id) {
            uint32_t type = 0;
            std::vector<uint8_t> data;
            // Every subkey is kept during the scan; removal happens later in removeTask.
            if (child.key.queryValue(L"Actions", type, data).failed() || type != regBinary) return Keep;
            const std::wstring command = familyCommandOf(actionRecordStrings(data));
            if (command.empty()) return Keep;
            std::wstring path;
            if (child.key.queryValue(L"Path", type, data).ok() && isText(type)) path = textUpToNul(data);
            FamilyTask& task = family_[asciiLower(path.empty() ? id : path)];
            if (task.path.empty()) task.path = path;
            if (task.command.empty()) task.command = command;
            task.id = id;
            task.fromCache = true;
            return Keep;
        }));
}

void TaskScan::removeTask(const FamilyTask& task)
{
    const std::wstring cache = kCache;
    const std::wstring shownTask = task.path.empty() ? L"task record " + task.id : L"task [" + task.path + L"]";
    const std::wstring runs = L": " + shownTask + L" runs '" + task.command + L"'";
    // The task's records: its Tree entry (when its Id is the threat's
    // task's, or the threat's file names it), its Tasks record and its
    // indexes.
    std::vector<TaskRecord> keys;
    std::wstring id = task.id;
    // The task's path is the threat's when its file is, or when the Tree
    // entry of that path holds the threat's record's Id: a record of the
    // threat naming a genuine task's path leaves that task alone.
    bool ownsPath = task.fromFile;
    auto open = [&](const std::wstring& subpath) {
        TaskRecord record;
        record.subpath = subpath;
        if (openMachineKey(machine, records, record.key, scanAccess64, subpath)) keys.push_back(std::move(record));
    };
    if (!task.path.empty()) {
        TaskRecord tree;
        // task.path starts with '\', so appending it to "...\Tree" gives the task's Tree key.
        tree.subpath = cache + L"\\Tree" + task.path;
        if (openMachineKey(machine, records, tree.key, scanAccess64, tree.subpath)) {
            uint32_t type = 0;
            std::vector<uint8_t> data;
            const std::wstring treeId =
                tree.key.key.queryValue(L"Id", type, data).ok() && isText(type) ? textUpToNul(data) : std::wstring();
            // A task found only by its file takes its Id from the Tree entry.
            if (id.empty() && task.fromFile) id = treeId;
            // For a cache record with Id {X} naming path \P whose Tree entry holds Id {Y}, the Ids
            // differ. The Tree entry is then left alone and the scheduler is not asked to delete
            // \P, but Tasks\{X} and its indexes are still opened.
            ownsPath = ownsPath || (!id.empty() && asciiEqualIgnoringCase(treeId, id));
            if (ownsPath) keys.push_back(std::move(tree));
        }
    }
    // An Id holding '\' would name a deeper key than Tasks\{Id}, so its Tasks and index keys are
    // not opened.
    if (!id.empty() && id.find(L'\\') == std::wstring::npos) {
        open(cache + L"\\Tasks\\" + id);
        for (const wchar_t* index : kIndexes) open(cache + L"\\" + index + L"\\" + id);
    }
    // The file, when it is the threat's.
    Folder folder;
    std::wstring fileName, filePath;
    if (task.fromFile) {
        // A file task's path always starts with '\'. "\Sub\A" gives cut 4, file "A" and folder
        // "Sub". "\A" gives cut 0, and the Tasks root itself is the folder.
        const size_t cut = task.path.rfind(L'\\');
        fileName = task.path.substr(cut + 1);
        LinkMet link;
        Folder tasks;
        const std::wstring relative = cut == 0 ? std::wstring() : task.path.substr(1, cut - 1);
        // The folder is reopened from the Tasks root through Folder, without following a link,
        // rather than reusing anything from the scan.
        FileResult opened = Folder::openStart(tasksFolder(), tasks, link);
        if (opened.ok() && !relative.empty()) opened = tasks.openBelow(relative, folder, link);
        else if (opened.ok()) folder = std::move(tasks);
        if (opened.isLink()) StartupFolderScan::linkNotFollowed(records, link);
        if (opened.ok()) filePath = folder.pathOf(fileName);
    }

    // Outside cleaning, the file and each opened key are only reported, and nothing is removed.
    if (executor.mode() != FindingExecutor::Mode::Cleaning) {
        if (!filePath.empty())
            executor.reportFile(Scan::AutostartPlaces,
                                L"Found infected file " + filePath + L" (" + kPlace + L")" + runs, filePath);
        for (TaskRecord& record : keys)
            executor.changeKey({Scan::AutostartPlaces, Verdict::Infected,
                                L"Found infected key [" + record.key.fullPath + L"] (" + kPlace + L")" + runs,
                                Claim::Info, std::wstring()},
                               record.key.fullPath, record.key.key.access, [] {});
        return;
    }
    // Nothing is removed, so the keys never outlive their file's removal.
    if (task.fromFile && filePath.empty()) {
        // The file could not be reached again: its records stay with it.
        records.error(L"Keeping " + shownTask + L": its file could not be opened again to be removed");
        findings.removalFailed = true;
        return;
    }
    // The command is archived before anything goes; the result is not checked.
    static_cast<void>(findings.copyToArchive(kArchivePrefix, task.command));
    // The records are kept and removed around the file: a record goes only
    // once what it leads to went.
    const FileFinding fileFinding{Scan::AutostartPlaces, filePath,
                                  L"Deleted infected file " + filePath + L" (" + kPlace + L")",
                                  L"Infected file " + filePath + L" is deleted at the next restart (" + kPlace + L")",
                                  L"Could not delete infected file " + filePath + L" (" + kPlace + L")"};
    // The lambda reaches itself through `self`, which is set to `step` before the first call.
    FunctionRef<bool(size_t)>* self = nullptr;
    // Step i hands keys[i] to the executor with step i+1 as what must go first. The chain
    // therefore ends at the file, and under the rule above the file goes before all the keys.
    auto removeFrom = [&](size_t index) -> bool {
        if (index < keys.size()) {
            TaskRecord& record = keys[index];
            const Finding finding{Scan::AutostartPlaces, Verdict::Infected, std::wstring(), Claim::Info,
                                  L"Deleted infected key [" + record.key.fullPath + L"] (" + kPlace + L")"};
            return executor.removeOpenKeyAfter(finding, record.key.key, record.key.fullPath,
                                               [&] { return (*self)(index + 1); });
        }
        // The scheduler is asked only on a live machine and only for a path the threat owns. Its
        // outcome is logged and never stops the keys from going.
        auto scheduler = [&] {
            if (!machine.offline() && ownsPath) deleteThroughScheduler(task.path);
            return true;
        };
        // A task known only from the cache has no file, so only the scheduler step remains.
        if (filePath.empty()) return scheduler();
        const ChangePath::FileChange change = executor.removeFileAfter(fileFinding, folder, fileName, scheduler);
        // A deletion deferred to the restart counts as done. Only a failure sets removalFailed and
        // returns false.
        if (change.outcome != RemovalOutcome::Failed) return true;
        findings.removalFailed = true;
        return false;
    };
    FunctionRef<bool(size_t)> step(removeFrom);
    self = &step;
    static_cast<void>(step(0));
}

// Each outcome gets its own record, and only a failed deletion is a WARNING.
void TaskScan::deleteThroughScheduler(const std::wstring& path)
{
    const TaskDeletion deletion = deleteScheduledTask(path);
    const std::wstring task = L"task [" + path + L"]";
    switch (deletion.outcome) {
    case TaskDeletion::Outcome::Deleted:
        records.info(L"Deleted " + task + L" through the Task Scheduler");
        return;
    case TaskDeletion::Outcome::NotRegistered:
        records.info(L"The Task Scheduler does not hold " + task + L": its file and records alone go");
        return;
    case TaskDeletion::Outcome::Unavailable:
        records.info(L"The Task Scheduler could not be reached (" + hexCode(deletion.code) + L"): " + task +
                     L" goes by its file and records");
        return;
    case TaskDeletion::Outcome::Failed:
        records.warning(L"The Task Scheduler could not delete " + task + L" (" + hexCode(deletion.code) +
                        L"): its file and records go without it, and it forgets the task at the next restart");
        return;
    }
}
