#include "cleaner/undo/UndoKeeper.h"

#include "base/CaseFolding.h"
#include "base/Version.h"
#include "cleaner/traversal/ScanRecords.h"
#include "cleaner/undo/KeySnapshot.h"
#include "platform/fs/FileContent.h"
#include "platform/system/MachineIdentity.h"
#include "report/RunReport.h"

#include <windows.h>

#include <new>

namespace {

const wchar_t userRoot[] = L"\\REGISTRY\\USER\\";

uint64_t fileTime(const FILETIME& time)
{
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

UndoFileTimes timesOf(const WIN32_FILE_ATTRIBUTE_DATA& data)
{
    UndoFileTimes times;
    times.creation = fileTime(data.ftCreationTime);
    times.lastAccess = fileTime(data.ftLastAccessTime);
    times.lastWrite = fileTime(data.ftLastWriteTime);
    return times;
}

// After a failed attribute read: true when the item is simply not there
// (nothing to keep, its removal fails); otherwise it could not be read, an
// ERROR record says so and it is not removed.
bool isMissing(scanlog::Records& records, const std::wstring& path, const wchar_t* kind)
{
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
    records.error(L"Could not read " + std::wstring(kind) + L" " + path + L" for the undo journal (error " +
                  std::to_wstring(error) + L"): it is not deleted");
    return false;
}

}  // namespace

UndoKeeper::UndoKeeper(scanlog::Records& records, std::wstring path, const ProfileHives& hives)
    : records_(records), path_(std::move(path)), hives_(hives)
{
}

UndoKeeper::~UndoKeeper() { writer_.close(); }

bool UndoKeeper::append(const UndoRecord& record, const std::wstring& what)
{
    if (failed_) {
        records_.error(L"Not changing " + what + L": the undo journal could not be written");
        return false;
    }
    if (!created_) {
        UndoJournalHeader header;
        header.machineGuid = host::machineGuid();
        header.computerName = host::computerName();
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        header.runTime = fileTime(now);
        header.processId = GetCurrentProcessId();
        header.programVersion = DREVANIX_VERSION_WSTRING;
        if (!writer_.create(path_, header)) {
            failed_ = true;
            records_.error(L"Could not create the undo journal " + path_ + L" (error " +
                           std::to_wstring(writer_.lastError()) + L"): nothing is changed");
            records_.error(L"Not changing " + what + L": the undo journal could not be written");
            return false;
        }
        created_ = true;
    }
    bool written = false;
    try {
        written = writer_.append(record);
    } catch (const std::bad_alloc&) {
        written = false;
    }
    if (written) return true;
    if (!writer_.usable()) failed_ = true;
    records_.error(L"Could not keep " + what + L" in the undo journal (error " + std::to_wstring(writer_.lastError()) +
                   L"): it is not changed");
    return false;
}

UndoKeyLocation UndoKeeper::locate(const std::wstring& fullPath, uint32_t access) const
{
    UndoKeyLocation location;
    location.keyPath = fullPath;
    location.view = access & (kUndoView32 | kUndoView64);
    const std::wstring folded = upcase(fullPath);
    const std::wstring users = userRoot;
    if (folded.compare(0, users.size(), users) != 0) return location;  // the machine's
    const size_t end = fullPath.find(L'\\', users.size());
    location.hive.mountName = fullPath.substr(users.size(), end == std::wstring::npos ? std::wstring::npos
                                                                                       : end - users.size());
    std::wstring base = location.hive.mountName;
    const std::wstring classesSuffix = L"_CLASSES";
    if (base.size() > classesSuffix.size() &&
        upcase(base.substr(base.size() - classesSuffix.size())) == classesSuffix)
        base.resize(base.size() - classesSuffix.size());
    // An offline profile is mounted under a name of the run's own: the user
    // is the SID in it.
    std::wstring sid = base;
    userOfHive(base, sid);
    location.hive.sid = sid;
    location.hive.hiveFile = hives_.fileMountedAt(base);
    location.hive.classesHiveFile = hives_.fileMountedAt(base + L"_Classes");
    location.hive.kind = location.hive.hiveFile.empty() ? UndoHiveKind::LoadedUser : UndoHiveKind::MountedProfile;
    return location;
}

UndoKeyLocation UndoKeeper::locateKey(NativeRegistry& key, const std::wstring& fullPath) const
{
    // The key's own name is its real path (a key of the 32-bit view is named
    // where that view keeps it): the 64-bit view takes it as it is, so every
    // record names its key one way whatever view the scan used.
    const std::wstring real = keyObjectName(key.handle());
    return real.empty() ? locate(fullPath, key.access) : locate(real, kUndoView64);
}

bool UndoKeeper::keepValue(NativeRegistryEx& key, const std::wstring& fullPath, const std::wstring& valueName,
                           const std::vector<uint8_t>* newData, uint32_t newType)
{
    UndoValue value;
    value.key = locateKey(key, fullPath);
    value.valueName = valueName;
    const RegistryResult status = key.queryValue(valueName, value.type, value.data);
    const std::wstring what = L"value [" + fullPath + L"\\" + valueName + L"]";
    // A value that is not there has nothing to keep: its deletion fails. A
    // rewrite would create it, and nothing would say to take it away again.
    if (status.notFound() && newData == nullptr) return true;
    if (status.notFound()) {
        records_.error(L"Not writing " + what + L": it is gone");
        return false;
    }
    if (status.failed()) {
        records_.error(L"Could not read " + what + L" for the undo journal: it is not changed");
        return false;
    }
    value.afterDeleted = newData == nullptr;
    if (newData) {
        value.afterType = newType;
        value.afterData = *newData;
    }
    return append(value, what);
}

bool UndoKeeper::keepKeyTree(NativeRegistryEx& key, const std::wstring& fullPath)
{
    UndoKeyTree tree;
    tree.key = locateKey(key, fullPath);
    const size_t slash = fullPath.rfind(L'\\');
    const std::wstring what = L"key [" + fullPath + L"]";
    bool read = false;
    try {
        // Subkeys locked against reading are taken over to be read (each
        // one's security is kept in the journal first) and stay so while
        // `key` is held, for the deletion that follows.
        read = readKeySnapshot(key, fullPath.substr(slash == std::wstring::npos ? 0 : slash + 1),
                               key.securityBeforeTakeOver(), tree.root, &key);
    } catch (const std::bad_alloc&) {
        read = false;
    }
    if (!read) {
        records_.error(L"Could not read " + what + L" whole for the undo journal: it is not deleted");
        return false;
    }
    return append(tree, what);
}

bool UndoKeeper::keepKeySecurity(const std::wstring& key, const SecurityBytes& before)
{
    UndoKeySecurity security;
    // The key's own name is its real path: the 64-bit view takes it as it is.
    security.key = locate(key, kUndoView64);
    security.securityDescriptor = before;
    return append(security, L"the security of key [" + key + L"]");
}

bool UndoKeeper::keepFile(const std::wstring& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    // A file that is not there has nothing to keep; its deletion fails.
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return isMissing(records_, path, L"file");
    // The folder's times before this run took anything out of it: a folder
    // emptied and removed would be kept with the times of its emptying.
    const size_t slash = path.find_last_of(L"\\/");
    if (slash != std::wstring::npos) {
        const std::wstring folder = upcase(path.substr(0, slash));
        WIN32_FILE_ATTRIBUTE_DATA folderData;
        if (folderTimes_.count(folder) == 0 &&
            GetFileAttributesExW(path.substr(0, slash).c_str(), GetFileExInfoStandard, &folderData))
            folderTimes_[folder] = timesOf(folderData);
    }
    UndoFile file;
    file.path = path;
    file.attributes = data.dwFileAttributes;
    file.times = timesOf(data);
    file.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    const std::wstring what = L"file " + path;
    const bool fits = file.size <= kMaxFileBytes && fileBytes_ + file.size <= kMaxRunFileBytes;
    // A file another process holds shut cannot be read; like one over the
    // bounds it is kept by name, size and times, and its deletion goes on
    // (at the restart, when it is held).
    bool read = false;
    try {
        read = fits && readFileContent(path, kMaxFileBytes, file.content);
        // It may have changed since its size was read: the journal holds
        // what was read.
        if (read) file.size = file.content.size();
        read = read && fileBytes_ + file.size <= kMaxRunFileBytes;
    } catch (const std::bad_alloc&) {
        read = false;  // kept by name, size and times like a file too large
    }
    if (read) {
        file.contentKept = true;
        fileBytes_ += file.size;
    } else {
        file.content.clear();
        ++filesNotKept_;
        records_.report().undoFilesNotKept.push_back(path);
        records_.warning(L"File " + path + (fits ? L" cannot be read" : L" is too large") +
                         L" for the undo journal: only its name, size and times are kept");
    }
    return append(file, what);
}

bool UndoKeeper::keepDirectory(const std::wstring& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        return isMissing(records_, path, L"directory");
    UndoDirectory directory;
    directory.path = path;
    directory.attributes = data.dwFileAttributes;
    const auto before = folderTimes_.find(upcase(path));
    directory.times = before != folderTimes_.end() ? before->second : timesOf(data);
    return append(directory, L"directory " + path);
}

bool UndoKeeper::keepPendingDeletion(const std::wstring& path)
{
    UndoPendingDeletion pending;
    pending.source = L"\\??\\" + path;
    return append(pending, L"the deletion of " + path + L" at the next restart");
}

bool UndoKeeper::keepProcess(const std::wstring& image, uint32_t pid, const std::wstring& commandLine)
{
    UndoProcess process;
    process.imagePath = image;
    process.pid = pid;
    process.commandLine = commandLine;
    return append(process, L"process " + image + L" (pid " + std::to_wstring(pid) + L")");
}
