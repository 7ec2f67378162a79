#include "cleaner/undo/UndoKeeper.h"

#include "base/CaseFolding.h"
#include "base/Version.h"
#include "cleaner/traversal/ScanRecords.h"
#include "cleaner/undo/KeySnapshot.h"
#include "platform/fs/Folder.h"
#include "platform/security/MachineSecret.h"
#include "platform/system/MachineIdentity.h"
#include "report/RunReport.h"

#include <windows.h>

#include <algorithm>
#include <new>

namespace {

const wchar_t userRoot[] = L"\\REGISTRY\\USER\\";

uint64_t fileTime(const FILETIME& time)
{
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

}  // namespace

UndoKeeper::UndoKeeper(scanlog::Records& records, std::wstring path, const ProfileHives& hives, bool reserved)
    : records_(records), path_(std::move(path)), hives_(hives), reserved_(reserved)
{
}

UndoKeeper::~UndoKeeper() { writer_.close(); }

bool UndoKeeper::append(const UndoRecord* records, size_t count, const std::wstring* whats, size_t whatCount)
{
    const auto notChanging = [&](const wchar_t* why) {
        for (size_t i = 0; i < whatCount; ++i) records_.error(L"Not changing " + whats[i] + why);
    };
    if (failed_) {
        notChanging(L": the undo journal could not be written");
        return false;
    }
    // Another of the run's files could not be written: nothing more changes.
    if (records_.stopping()) {
        notChanging(L": the run stops");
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
        if (machine_->offline()) {
            header.offline = true;
            header.installationGuid = machine_->machineGuid();
            header.installationFolder = machine_->reachedWindowsFolder();
            header.installationMount = machine_->softwareMount();
        }
        // The journal is keyed with the secret of the machine being cleaned
        // (an offline installation's in its own SOFTWARE hive), made by the
        // first cleaning that needs it: a secret that cannot be had or
        // trusted leaves no journal, so nothing is changed.
        const std::wstring softwareHive = machine_->softwareHive();
        UndoJournalKey key;
        const MachineSecretResult secret = readOrMakeMachineSecret(softwareHive, key.secret);
        if (!secret.ready()) {
            failed_ = true;
            records_.error(L"Could not create the undo journal " + path_ + L": the machine's undo journal key [" +
                           machineSecretStorePath(softwareHive) + L"] cannot be used: " + secret.reason +
                           L"; nothing is changed");
            notChanging(L": the undo journal could not be written");
            return false;
        }
        if (!writer_.create(path_, header, key, reserved_)) {
            failed_ = true;
            records_.error(L"Could not create the undo journal " + path_ + L" (error " +
                           std::to_wstring(writer_.lastError()) + L"): nothing is changed");
            notChanging(L": the undo journal could not be written");
            records_.runFileFailed(path_, writer_.lastError());
            return false;
        }
        created_ = true;
    }
    bool written = false;
    try {
        written = writer_.append(records, count);
    } catch (const std::bad_alloc&) {
        written = false;
    }
    if (written) return true;
    if (!writer_.usable()) failed_ = true;
    for (size_t i = 0; i < whatCount; ++i)
        records_.error(L"Could not keep " + whats[i] + L" in the undo journal (error " +
                       std::to_wstring(writer_.lastError()) + L"): it is not changed");
    // The journal's file could not be written: the run stops.
    if (failed_) records_.runFileFailed(path_, writer_.lastError());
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

bool UndoKeeper::keepValues(NativeRegistryEx& key, const std::wstring& fullPath, const ValueChange* values,
                            size_t count)
{
    // The key's real name is asked once for all of them.
    const UndoKeyLocation location = locateKey(key, fullPath);
    std::vector<UndoRecord> kept;
    std::vector<std::wstring> whats;
    kept.reserve(count);
    whats.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const ValueChange& change = values[i];
        if (change.gone) continue;
        UndoValue value;
        value.key = location;
        value.valueName = change.valueName;
        value.type = change.type;
        value.data = change.data;
        value.afterDeleted = change.deleted;
        if (!change.deleted) {
            value.afterType = change.type;
            value.afterData = change.newData;
        }
        kept.push_back(std::move(value));
        whats.push_back(L"value [" + fullPath + L"\\" + change.valueName + L"]");
    }
    if (kept.empty()) return true;
    return append(kept.data(), kept.size(), whats.data(), whats.size());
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

namespace {

UndoFileTimes undoTimesOf(const FileTimes& times)
{
    UndoFileTimes out;
    out.creation = times.creation;
    out.lastAccess = times.lastAccess;
    out.lastWrite = times.lastWrite;
    return out;
}

// After a state that could not be read: true when the item is simply not
// there (nothing to keep, its removal fails); otherwise an ERROR record says
// why and it is not removed.
bool missingOrRefused(scanlog::Records& records, const FileResult& read, const std::wstring& path, const wchar_t* kind)
{
    if (read.notFound()) return true;
    // A link is not removed: the change path names it.
    if (read.isLink()) return false;
    records.error(L"Could not read " + std::wstring(kind) + L" " + path + L" for the undo journal (" + read.text() +
                  L"): it is not deleted");
    return false;
}

}  // namespace

bool UndoKeeper::keepFile(const Folder& folder, const std::wstring& name)
{
    const std::wstring path = folder.pathOf(name);
    ItemState state;
    const uint64_t streamRoom = std::min<uint64_t>(kMaxStreamBytes, kMaxRunFileBytes - fileBytes_);
    const FileResult read = folder.state(name, false, streamRoom, state);
    if (read.failed()) return missingOrRefused(records_, read, path, L"file");
    // The folder's times before this run took anything out of it: a folder
    // emptied and removed would be kept with the times of its emptying.
    const std::wstring folderKey = upcase(folder.path());
    FileTimes folderTimes;
    if (folderTimes_.count(folderKey) == 0 && folder.ownTimes(folderTimes).ok())
        folderTimes_[folderKey] = undoTimesOf(folderTimes);

    UndoItemSecurity security;
    security.path = path;
    security.securityDescriptor = state.security;
    uint64_t streamBytes = 0;
    for (NamedStream& stream : state.streams) {
        streamBytes += stream.content.size();
        security.streams.push_back(UndoStream{stream.name, std::move(stream.content)});
    }
    if (!state.streamsComplete)
        records_.warning(L"File " + path + L" has named streams that cannot be kept in the undo journal");

    UndoFile file;
    file.path = path;
    file.attributes = state.attributes;
    file.times = undoTimesOf(state.times);
    file.size = state.size;
    const std::wstring what = L"file " + path;
    const bool fits = file.size <= kMaxFileBytes && fileBytes_ + streamBytes + file.size <= kMaxRunFileBytes;
    // A file another process holds shut cannot be read; like one over the
    // bounds it is kept by name, size and times, and its deletion goes on
    // (at the restart, when it is held). Any other read that fails leaves
    // the file where it is.
    bool kept = false;
    if (fits) {
        FileResult content;
        try {
            content = folder.readContent(name, kMaxFileBytes, file.content);
        } catch (const std::bad_alloc&) {
            content = FileResult::fromStatus(static_cast<long>(0xC0000017));  // no memory
        }
        if (content.failed() && content.kind() != FileResult::Kind::SharingViolation) {
            file.content.clear();
            return missingOrRefused(records_, content, path, L"file");
        }
        // It may have changed since its size was read: the journal holds
        // what was read.
        kept = content.ok() && fileBytes_ + streamBytes + file.content.size() <= kMaxRunFileBytes;
        if (kept) file.size = file.content.size();
    }
    if (kept) {
        file.contentKept = true;
        fileBytes_ += file.size;
    } else {
        file.content.clear();
        ++filesNotKept_;
        records_.report().undoFilesNotKept.push_back(path);
        records_.warning(L"File " + path + (fits ? L" cannot be read" : L" is too large") +
                         L" for the undo journal: only its name, size and times are kept");
    }
    fileBytes_ += streamBytes;
    const UndoRecord together[2] = {std::move(security), std::move(file)};
    return append(together, 2, what);
}

bool UndoKeeper::keepDirectory(const Folder& folder, const std::wstring& name)
{
    const std::wstring path = folder.pathOf(name);
    ItemState state;
    const FileResult read = folder.state(name, true, 0, state);
    if (read.failed()) return missingOrRefused(records_, read, path, L"directory");
    UndoItemSecurity security;
    security.path = path;
    security.securityDescriptor = state.security;
    UndoDirectory directory;
    directory.path = path;
    directory.attributes = state.attributes;
    const auto before = folderTimes_.find(upcase(path));
    directory.times = before != folderTimes_.end() ? before->second : undoTimesOf(state.times);
    const UndoRecord together[2] = {std::move(security), std::move(directory)};
    return append(together, 2, L"directory " + path);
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
