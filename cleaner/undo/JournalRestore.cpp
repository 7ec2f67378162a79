#include "cleaner/undo/JournalRestore.h"

#include "archive/UndoJournal.h"
#include "base/CaseFolding.h"
#include "base/DynamicFunctions.h"
#include "base/HandleKinds.h"
#include "cleaner/profiles/FileSideFolders.h"
#include "cleaner/profiles/OfflineInstallation.h"
#include "cleaner/profiles/ProfileHives.h"
#include "cleaner/profiles/UserProfiles.h"
#include "cleaner/traversal/RegistryFailures.h"
#include "cleaner/traversal/ScanRecords.h"
#include "cleaner/undo/KeySnapshot.h"
#include "platform/fs/Folder.h"
#include "platform/fs/PendingDeletions.h"
#include "platform/registry/KeySecurity.h"
#include "platform/registry/NativeRegistryEx.h"
#include "platform/registry/SecurityOverride.h"
#include "platform/security/FileTrust.h"
#include "platform/security/MachineSecret.h"
#include "platform/system/MachineIdentity.h"
#include "report/RunReport.h"

#include <windows.h>

#include <algorithm>
#include <new>
#include <vector>

namespace {

constexpr uint32_t keyQueryAndSet = 0x0001 | 0x0002;  // KEY_QUERY_VALUE | KEY_SET_VALUE
constexpr uint32_t readControl = 0x20000, writeDac = 0x40000, writeOwner = 0x80000;

enum class Outcome { Restored, InPlace, Conflict, Failed, NotRestorable };

// True when `node` holds a value named like `value` (names folded) with the
// same type and data.
bool holdsValue(const UndoKeyNode& node, const UndoNodeValue& value)
{
    for (const UndoNodeValue& other : node.values)
        if (upcase(other.name) == upcase(value.name) && other.type == value.type && other.data == value.data)
            return true;
    return false;
}

// True when every value of `part` is in `whole` and every subkey of `part`
// has a subkey of the same name (folded) in `whole` that `matches` accepts.
template <typename Matches>
bool valuesAndSubkeysIn(const UndoKeyNode& part, const UndoKeyNode& whole, Matches matches)
{
    for (const UndoNodeValue& value : part.values)
        if (!holdsValue(whole, value)) return false;
    for (const UndoKeyNode& child : part.children) {
        bool found = false;
        for (const UndoKeyNode& other : whole.children)
            if (upcase(other.name) == upcase(child.name)) found = matches(child, other);
        if (!found) return false;
    }
    return true;
}

// A key tree as it compares for "in place": names folded, security as SDDL.
bool sameTree(const UndoKeyNode& a, const UndoKeyNode& b)
{
    if (upcase(a.name) != upcase(b.name) || a.className != b.className || a.isLink != b.isLink ||
        upcase(a.linkTarget) != upcase(b.linkTarget) || a.values.size() != b.values.size() ||
        a.children.size() != b.children.size())
        return false;
    if (!a.securityDescriptor.empty() && !b.securityDescriptor.empty() &&
        securityText(a.securityDescriptor) != securityText(b.securityDescriptor))
        return false;
    return valuesAndSubkeysIn(a, b, sameTree);
}

// The node below `root` at `relative` (names separated by backslashes, empty:
// the root itself); null when the tree holds no such key.
UndoKeyNode* nodeAt(UndoKeyNode& root, const std::wstring& relative)
{
    UndoKeyNode* node = &root;
    size_t start = 0;
    while (node != nullptr && start < relative.size()) {
        const size_t end = relative.find(L'\\', start);
        const std::wstring step = upcase(relative.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
        UndoKeyNode* next = nullptr;
        for (UndoKeyNode& child : node->children)
            if (upcase(child.name) == step) next = &child;
        node = next;
        start = end == std::wstring::npos ? relative.size() : end + 1;
    }
    return node;
}

// What a deleted key held before the cleaning touched it: the tree as
// recorded at its deletion, with the values the cleaning changed in it
// earlier (records before `index`) as they were before that.
UndoKeyNode treeBeforeCleaning(const std::vector<UndoRecord>& records, size_t index)
{
    const UndoKeyTree& tree = std::get<UndoKeyTree>(records[index]);
    UndoKeyNode root = tree.root;
    const std::wstring base = upcase(tree.key.keyPath);
    // The path below the tree's root of a key at `path`; false when it is
    // not in the tree (or is the root itself, for `strictly`).
    auto below = [&](const UndoKeyLocation& key, bool strictly, std::wstring& relative) {
        const std::wstring path = upcase(key.keyPath);
        if (key.view != tree.key.view || path.compare(0, base.size(), base) != 0) return false;
        if (path.size() == base.size()) {
            relative.clear();
            return !strictly;
        }
        if (path[base.size()] != L'\\') return false;
        relative = key.keyPath.substr(base.size() + 1);
        return true;
    };
    // Later records first: a key deleted later is a parent of one deleted
    // earlier, and the earliest record of a value is what it held first.
    for (size_t i = index; i-- > 0;) {
        std::wstring relative;
        if (const UndoKeyTree* inner = std::get_if<UndoKeyTree>(&records[i])) {
            if (!below(inner->key, true, relative)) continue;
            const size_t slash = relative.rfind(L'\\');
            UndoKeyNode* parent = nodeAt(root, slash == std::wstring::npos ? std::wstring() : relative.substr(0, slash));
            if (parent == nullptr || parent->isLink) continue;
            bool replaced = false;
            for (UndoKeyNode& child : parent->children)
                if (upcase(child.name) == upcase(inner->root.name)) {
                    child = inner->root;
                    replaced = true;
                }
            if (!replaced) parent->children.push_back(inner->root);
        } else if (const UndoValue* value = std::get_if<UndoValue>(&records[i])) {
            if (!below(value->key, false, relative)) continue;
            UndoKeyNode* node = nodeAt(root, relative);
            if (node == nullptr || node->isLink) continue;
            bool replaced = false;
            for (UndoNodeValue& held : node->values)
                if (upcase(held.name) == upcase(value->valueName)) {
                    held.type = value->type;
                    held.data = value->data;
                    replaced = true;
                }
            if (!replaced) node->values.push_back(UndoNodeValue{value->valueName, value->type, value->data});
        }
    }
    return root;
}

// True when everything `now` holds is also in `expected` (the same values
// with the same data, and subkeys that are such parts too): what a deletion
// stopped half way leaves of a tree.
bool partOfTree(const UndoKeyNode& now, const UndoKeyNode& expected)
{
    if (now.isLink != expected.isLink || upcase(now.linkTarget) != upcase(expected.linkTarget)) return false;
    return valuesAndSubkeysIn(now, expected, partOfTree);
}

class Restorer {
public:
    Restorer(scanlog::Records& log, report::UndoCounts& counts, const std::vector<UndoRecord>& records,
             const ProfileHives& hives)
        : log_(log), counts_(counts), records_(records), hives_(hives)
    {
    }

    // An offline installation's journal: its machine keys were named below
    // the cleaning run's mount of the installation's SOFTWARE hive
    // (\Registry\Machine\<from>), and are found below this run's (<to>).
    void mapMachineMount(const std::wstring& from, const std::wstring& to)
    {
        mountFrom_ = from;
        mountTo_ = to;
    }

    void restore(size_t index)
    {
        const UndoRecord& record = records_[index];
        Outcome outcome = Outcome::Failed;
        switch (record.index()) {
        case 0: outcome = value(std::get<UndoValue>(record)); break;
        case 1: outcome = keyTree(std::get<UndoKeyTree>(record), index); break;
        case 2:
            // Put back last (see finishSecurity).
            securities_.push_back(index);
            return;
        case 3:
            outcome = file(std::get<UndoFile>(record), index);
            if (securityOf(index, std::get<UndoFile>(record).path)) count(outcome);
            break;
        case 4:
            outcome = directory(std::get<UndoDirectory>(record), index);
            if (securityOf(index, std::get<UndoDirectory>(record).path)) count(outcome);
            break;
        case 5: outcome = pendingDeletion(std::get<UndoPendingDeletion>(record)); break;
        case 6: outcome = process(std::get<UndoProcess>(record)); break;
        case 7:
            // Read and counted with the file or directory record that follows
            // it; without one (the write of the pair was cut), nothing was
            // changed for it.
            if (!followedByItem(index)) count(inPlace(L"no change for " + std::get<UndoItemSecurity>(record).path));
            return;
        }
        count(outcome);
    }

    // The security a take-over found goes back after everything else, in
    // reverse order, so each key ends with what it held before the run: a
    // key the cleaning deleted is back by then (its tree record carries the
    // security it had), and no restored value or subkey is locked out by a
    // lock put back before it.
    void finishSecurity()
    {
        for (size_t index : securities_) count(keySecurity(std::get<UndoKeySecurity>(records_[index])));
    }

private:
    void count(Outcome outcome)
    {
        switch (outcome) {
        case Outcome::Restored: ++counts_.restored; break;
        case Outcome::InPlace: ++counts_.inPlace; break;
        case Outcome::Conflict: ++counts_.conflicts; break;
        case Outcome::Failed: ++counts_.failed; break;
        case Outcome::NotRestorable: ++counts_.notRestorable; break;
        }
    }

public:
    // Directories get their attributes and times last: files restored into
    // them would change their times again.
    void finishDirectories()
    {
        for (const UndoDirectory& entry : directories_) {
            Folder parent;
            std::wstring name;
            if (openParent(entry.path, parent, name).failed()) continue;
            static_cast<void>(parent.setState(name, entry.attributes, timesOf(entry.times)));
        }
    }

private:
    // Where the key a record names is found now. A user hive is where this
    // run has it: an offline profile's is mounted under a name of this run's
    // own (the cleaning's name for it held that run's process id), and a
    // profile mounted by the cleaning may be signed in now (its hive at the
    // SID), or the other way round. The path below the hive is as recorded;
    // the records keep naming the key as the journal does.
    std::wstring livePath(const UndoKeyLocation& key) const
    {
        if (mountFrom_.empty()) return runningMachinePath(key);
        // An offline installation's key is found only in its hives as this
        // run mounted them, never on the machine the program runs on: any
        // other key gets no path, and its record fails.
        if (key.hive.kind == UndoHiveKind::Machine) {
            // Its SOFTWARE hive, or its SYSTEM hive mounted beside it.
            const std::wstring folded = upcase(key.keyPath);
            const std::wstring mounts[2][2] = {
                {mountFrom_, mountTo_},
                {OfflineInstallation::systemMountOf(mountFrom_), OfflineInstallation::systemMountOf(mountTo_)}};
            for (const auto& mount : mounts) {
                if (mount[0].empty() || mount[1].empty()) continue;
                const std::wstring from = L"\\REGISTRY\\MACHINE\\" + upcase(mount[0]);
                if (folded.compare(0, from.size(), from) == 0 &&
                    (folded.size() == from.size() || folded[from.size()] == L'\\'))
                    return L"\\REGISTRY\\MACHINE\\" + mount[1] + key.keyPath.substr(from.size());
            }
            return std::wstring();
        }
        std::wstring sid;
        userOfMount(key, sid);
        const std::wstring mount = hives_.hiveNameOf(sid);
        if (key.hive.kind != UndoHiveKind::MountedProfile || sid.empty() || upcase(mount) == upcase(sid))
            return std::wstring();
        const std::wstring path = runningMachinePath(key);
        const std::wstring own = upcase(L"\\REGISTRY\\USER\\" + mount);
        const std::wstring folded = upcase(path);
        if (folded.compare(0, own.size(), own) != 0 ||
            (folded.size() > own.size() && folded[own.size()] != L'\\' && folded.compare(own.size(), 8, L"_CLASSES") != 0))
            return std::wstring();
        return path;
    }

    // The user of a key's hive: from its mount name, else the journal's SID.
    static void userOfMount(const UndoKeyLocation& key, std::wstring& sid)
    {
        const std::wstring& mount = key.hive.mountName;
        const std::wstring suffix = L"_Classes";
        const bool classes = mount.size() > suffix.size() &&
                             upcase(mount.substr(mount.size() - suffix.size())) == upcase(suffix);
        sid = key.hive.sid;
        userOfHive(classes ? mount.substr(0, mount.size() - suffix.size()) : mount, sid);
    }

    std::wstring runningMachinePath(const UndoKeyLocation& key) const
    {
        const std::wstring users = L"\\REGISTRY\\USER\\";
        const std::wstring& mount = key.hive.mountName;
        const std::wstring folded = upcase(key.keyPath);
        if (key.hive.kind == UndoHiveKind::Machine || mount.empty() ||
            folded.compare(0, users.size(), users) != 0 ||
            folded.compare(users.size(), mount.size(), upcase(mount)) != 0 ||
            (folded.size() > users.size() + mount.size() && folded[users.size() + mount.size()] != L'\\'))
            return key.keyPath;
        const std::wstring suffix = L"_Classes";
        const bool classes = mount.size() > suffix.size() &&
                             upcase(mount.substr(mount.size() - suffix.size())) == upcase(suffix);
        const std::wstring base = classes ? mount.substr(0, mount.size() - suffix.size()) : mount;
        std::wstring sid = key.hive.sid;
        userOfHive(base, sid);
        std::wstring live = hives_.hiveNameOf(sid);
        // Not mounted by this run: a mount of an earlier run's is looked for
        // at the SID, any other hive where it was.
        if (upcase(live) == upcase(sid)) live = userHiveName(base);
        return key.keyPath.substr(0, users.size()) + live + (classes ? suffix : std::wstring()) +
               key.keyPath.substr(users.size() + mount.size());
    }

    // True when a key tree record of the journal holds the key at `path`
    // (the tree's root or a key below it) in `view`.
    bool inDeletedTree(const std::wstring& path) const
    {
        const std::wstring folded = upcase(path);
        for (const UndoRecord& record : records_) {
            const UndoKeyTree* tree = std::get_if<UndoKeyTree>(&record);
            if (tree == nullptr) continue;
            const std::wstring base = upcase(tree->key.keyPath);
            if (folded.compare(0, base.size(), base) == 0 &&
                (folded.size() == base.size() || folded[base.size()] == L'\\'))
                return true;
        }
        return false;
    }

    static std::wstring valueShown(const UndoValue& record)
    {
        return L"value [" + record.key.keyPath + L"\\" + record.valueName + L"]";
    }

    Outcome failed(const std::wstring& what, const RegistryResult& status)
    {
        log_.error(L"Could not restore " + what + L" (status " + registryfailures::statusText(status) + L")");
        return Outcome::Failed;
    }
    Outcome conflict(const std::wstring& what)
    {
        log_.info(L"Keeping " + what + L": changed since the cleaning");
        return Outcome::Conflict;
    }
    Outcome inPlace(const std::wstring& what)
    {
        log_.info(L"In place: " + what);
        return Outcome::InPlace;
    }
    Outcome restored(const std::wstring& what)
    {
        log_.info(L"Restored " + what);
        return Outcome::Restored;
    }

    Outcome value(const UndoValue& record)
    {
        const std::wstring what = valueShown(record);
        NativeRegistryEx key(&log_.takeOvers);
        const std::wstring path = livePath(record.key);
        RegistryResult status = key.open(nullptr, path, keyQueryAndSet | record.key.view);
        if (status.notFound()) {
            // Its key is gone. A value the cleaning deleted is then still as
            // the cleaning left it (not there): the key is made again, level
            // by level, and the value goes back into it. A rewritten value
            // is gone with its key: changed since the cleaning.
            if (!record.afterDeleted) return conflict(what);
            status = createKeyPath(key, path, keyQueryAndSet | record.key.view);
            if (status.failed()) return failed(what, status);
            status = key.setValue(record.valueName, record.type, record.data);
            return status.ok() ? restored(what) : failed(what, status);
        }
        if (status.failed()) return failed(what, status);
        uint32_t type = 0;
        std::vector<uint8_t> data;
        status = key.queryValue(record.valueName, type, data);
        if (status.failed() && !status.notFound()) return failed(what, status);
        const bool present = status.ok();
        if (present && type == record.type && data == record.data) return inPlace(what);
        const bool asLeft = record.afterDeleted
                                ? !present
                                : present && type == record.afterType && data == record.afterData;
        if (!asLeft) return conflict(what);
        status = key.setValue(record.valueName, record.type, record.data);
        return status.ok() ? restored(what) : failed(what, status);
    }

    // Creates the key at the full native path `path` and every missing key
    // above it, one level at a time (the native service creates one level
    // only), below the hive's root; `key` holds the last one.
    static RegistryResult createKeyPath(NativeRegistryEx& key, const std::wstring& path, uint32_t access)
    {
        const std::wstring folded = upcase(path);
        const std::wstring machine = L"\\REGISTRY\\MACHINE\\", users = L"\\REGISTRY\\USER\\";
        size_t start = 0;
        if (folded.compare(0, machine.size(), machine) == 0)
            start = machine.size();
        else if (folded.compare(0, users.size(), users) == 0)
            start = path.find(L'\\', users.size());  // below the hive's own key
        if (start == 0 || start == std::wstring::npos) return RegistryResult::noSuchPath();
        RegistryResult status;
        for (size_t end = path.find(L'\\', start + 1);; end = path.find(L'\\', end + 1)) {
            const std::wstring level = end == std::wstring::npos ? path : path.substr(0, end);
            uint32_t disposition = 0;
            status = key.create(nullptr, level, &disposition, access, 0);
            if (status.failed() || end == std::wstring::npos) return status;
        }
    }

    Outcome keyTree(const UndoKeyTree& record, size_t index)
    {
        const std::wstring what = L"key [" + record.key.keyPath + L"]";
        // A key locked against reading is taken over to be compared, and
        // given back its security when `key` goes.
        const std::wstring path = livePath(record.key);
        NativeRegistryEx key(&log_.takeOvers);
        RegistryResult status = key.open(nullptr, path, keyReadAccess | record.key.view, openLinkItself);
        if (status.ok()) {
            UndoKeyNode now;
            if (!readKeySnapshot(key, record.root.name, key.securityBeforeTakeOver(), now)) return conflict(what);
            if (sameTree(now, treeBeforeCleaning(records_, index))) return inPlace(what);
            // What a deletion that stopped half way left is completed from
            // the journal; anything else there is someone else's.
            if (!partOfTree(now, record.root)) return conflict(what);
            key.close();
        } else if (!status.notFound()) {
            return failed(what, status);
        }
        std::wstring failedAt;
        if (writeKeySnapshot(path, record.key.view, record.root, failedAt)) return restored(what);
        log_.error(L"Could not restore " + what + L": stopped at key [" + failedAt + L"]");
        return Outcome::Failed;
    }

    Outcome keySecurity(const UndoKeySecurity& record)
    {
        const std::wstring what = L"the owner and access list of key [" + record.key.keyPath + L"]";
        const std::wstring path = livePath(record.key);
        NativeRegistry key;
        const uint32_t access = readControl | writeDac | writeOwner | record.key.view;
        RegistryResult status = key.open(nullptr, path, access);
        // A key the administration may not change is taken over for the
        // write; what it held is then `found`, and goes back unless the
        // journal's descriptor replaces it.
        SecurityBytes found;
        bool takenOver = false;
        if (status.accessDenied()) {
            status = RegistryResult::fromStatus(takeOverAndOpen(key, nullptr, path, access, found, 0, &log_.takeOvers));
            takenOver = status.ok();
        }
        // A key the cleaning deleted went back with its tree's own security;
        // one that is gone for another reason changed since the cleaning.
        if (status.notFound()) return inDeletedTree(record.key.keyPath) ? inPlace(what) : conflict(what);
        if (status.failed()) return failed(what, status);
        SecurityBytes now = found;
        const bool known = takenOver || readKeySecurity(key.handle(), now).ok();
        if (known && securityText(now) == securityText(record.securityDescriptor)) {
            if (takenOver) {
                const RegistryResult back = writeKeySecurity(key.handle(), found);
                if (back.failed()) return failed(what, back);
            }
            return inPlace(what);
        }
        status = writeKeySecurity(key.handle(), record.securityDescriptor);
        if (status.ok()) return restored(what);
        // Nothing stays taken over because the write failed.
        if (takenOver) static_cast<void>(writeKeySecurity(key.handle(), found));
        return failed(what, status);
    }

    static FileTimes timesOf(const UndoFileTimes& times)
    {
        FileTimes out;
        out.creation = times.creation;
        out.lastAccess = times.lastAccess;
        out.lastWrite = times.lastWrite;
        return out;
    }

    // The folder that holds `path`, opened from its volume's root without
    // passing any link, and the item's own name in it.
    static FileResult openParent(const std::wstring& path, Folder& parent, std::wstring& name)
    {
        const size_t slash = path.rfind(L'\\');
        if (slash == std::wstring::npos || slash + 1 >= path.size()) return FileResult::noSuchPath();
        name = path.substr(slash + 1);
        LinkMet link;
        return Folder::openPath(path.substr(0, slash + 1 == 3 ? 3 : slash), parent, link);
    }

    // True when the record after the security record at `index` is the
    // file or directory it belongs to.
    bool followedByItem(size_t index) const
    {
        if (index + 1 >= records_.size()) return false;
        const std::wstring& path = std::get<UndoItemSecurity>(records_[index]).path;
        const UndoRecord& next = records_[index + 1];
        if (const UndoFile* file = std::get_if<UndoFile>(&next)) return file->path == path;
        if (const UndoDirectory* directory = std::get_if<UndoDirectory>(&next)) return directory->path == path;
        return false;
    }

    // The owner, access list and named streams kept with the item at
    // `index` (written just before it); null when there are none.
    const UndoItemSecurity* securityOf(size_t index, const std::wstring& path) const
    {
        if (index == 0) return nullptr;
        const UndoItemSecurity* kept = std::get_if<UndoItemSecurity>(&records_[index - 1]);
        return kept != nullptr && kept->path == path ? kept : nullptr;
    }

    Outcome failedFile(const std::wstring& what, const FileResult& result)
    {
        log_.error(L"Could not restore " + what + L" (" + result.text() + L")");
        return Outcome::Failed;
    }

    // Opens the folder that holds `path` and looks for the item in it
    // (`there`: found, not found or why not). False, with `early` the
    // record's outcome, when the folder cannot be reached: nothing is
    // written through a junction or link planted on the way.
    bool locate(const std::wstring& path, const std::wstring& what, Folder& parent, std::wstring& name,
                FileResult& there, FolderEntry& found, Outcome& early)
    {
        const FileResult opened = openParent(path, parent, name);
        if (opened.isLink()) {
            early = conflict(what);
            return false;
        }
        if (opened.failed()) {
            early = failedFile(what, opened);
            return false;
        }
        there = parent.entry(name, found);
        return true;
    }

    Outcome file(const UndoFile& record, size_t index)
    {
        const std::wstring what = L"file " + record.path;
        Folder parent;
        std::wstring name;
        FolderEntry found;
        FileResult there;
        Outcome early = Outcome::Failed;
        if (!locate(record.path, what, parent, name, there, found, early)) return early;
        if (there.ok()) {
            if (found.isLink() || found.isDirectory()) return conflict(what);
            bool same = false;
            if (record.contentKept) {
                std::vector<uint8_t> content;
                if (parent.readContent(name, record.content.size(), content).failed()) return conflict(what);
                same = content == record.content;
            } else {
                // Only its size and last write are known: a file held open
                // by another process (its deletion left to the restart)
                // is still that file.
                same = found.size == record.size && found.times.lastWrite == record.times.lastWrite;
            }
            if (!same) return conflict(what);
            if (found.attributes != record.attributes)
                static_cast<void>(parent.setState(name, record.attributes, FileTimes()));
            return inPlace(what);
        }
        if (!there.notFound()) return failedFile(what, there);
        if (!record.contentKept) {
            log_.error(L"Could not restore " + what +
                       L": its content could not be kept in the undo journal (too large or held by another "
                       L"process)");
            return Outcome::Failed;
        }
        ItemState state;
        state.attributes = record.attributes;
        state.times = timesOf(record.times);
        if (const UndoItemSecurity* kept = securityOf(index, record.path)) {
            state.security = kept->securityDescriptor;
            for (const UndoStream& stream : kept->streams) state.streams.push_back(NamedStream{stream.name, stream.content});
        }
        const FileResult created = parent.createFile(name, record.content, state);
        if (created.ok()) return restored(what);
        return failedFile(what, created);
    }

    Outcome directory(const UndoDirectory& record, size_t index)
    {
        const std::wstring what = L"directory " + record.path;
        Folder parent;
        std::wstring name;
        FolderEntry found;
        FileResult there;
        Outcome early = Outcome::Failed;
        if (!locate(record.path, what, parent, name, there, found, early)) return early;
        if (there.ok()) {
            if (!found.isDirectory() || found.isLink()) return conflict(what);
            directories_.push_back(record);
            return inPlace(what);
        }
        if (!there.notFound()) return failedFile(what, there);
        ItemState state;
        if (const UndoItemSecurity* kept = securityOf(index, record.path)) state.security = kept->securityDescriptor;
        const FileResult created = parent.createFolder(name, state);
        if (created.failed()) return failedFile(what, created);
        directories_.push_back(record);
        return restored(what);
    }

    Outcome pendingDeletion(const UndoPendingDeletion& record)
    {
        const std::wstring prefix = L"\\??\\";
        const std::wstring path = record.source.compare(0, prefix.size(), prefix) == 0
                                      ? record.source.substr(prefix.size())
                                      : record.source;
        const std::wstring what = L"the deletion of " + path + L" at the next restart";
        bool removed = false;
        if (!cancelDeletionAtRestart(path, removed)) {
            log_.error(L"Could not take back " + what);
            return Outcome::Failed;
        }
        if (!removed) return inPlace(L"no " + what);
        log_.info(L"Took back " + what);
        return Outcome::Restored;
    }

    Outcome process(const UndoProcess& record)
    {
        log_.info(L"Process " + record.imagePath + L" (pid " + std::to_wstring(record.pid) +
                  L") was stopped by the cleaning; it is not started again");
        return Outcome::NotRestorable;
    }

    scanlog::Records& log_;
    report::UndoCounts& counts_;
    const std::vector<UndoRecord>& records_;
    std::wstring mountFrom_, mountTo_;
    const ProfileHives& hives_;
    std::vector<size_t> securities_;  // the key security records, in the order met
    std::vector<UndoDirectory> directories_;
};

// Opens the journal at `path` as itself (never through a link, refused when
// it is one), checks on that handle that only the administration can have
// written it, and reads it whole from the same handle. False with `reason`
// saying why otherwise.
bool readTrustedJournal(const std::wstring& path, std::vector<uint8_t>& bytes, std::wstring& reason)
{
    const std::wstring full = Folder::fullPathOf(path);
    const size_t slash = full.rfind(L'\\');
    if (full.empty() || slash == std::wstring::npos || slash + 1 >= full.size()) {
        reason = L"its path cannot be resolved";
        return false;
    }
    Folder folder;
    ReadableFile file;
    LinkMet link;
    FileResult opened = Folder::openStart(full.substr(0, slash == 2 ? 3 : slash), folder, link);
    if (opened.ok()) opened = folder.openForRead(full.substr(slash + 1), file);
    if (opened.isLink()) {
        reason = L"it is a link or lies behind one";
        return false;
    }
    if (opened.failed()) {
        reason = L"it cannot be opened (" + opened.text() + L")";
        return false;
    }
    if (!onlyAdministrationCanChange(file.nativeHandle(), reason)) return false;
    // The reader's own bound: a journal is read whole up to 2 GiB.
    if (file.size() > (2ull << 30)) {
        reason = L"it is larger than any journal";
        return false;
    }
    try {
        bytes.assign(static_cast<size_t>(file.size()), 0);
    } catch (const std::bad_alloc&) {
        reason = L"it does not fit in memory";
        return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const int32_t got = file.read(bytes.data() + done, static_cast<uint32_t>(std::min<size_t>(bytes.size() - done, 1u << 20)));
        if (got <= 0) {
            reason = L"it cannot be read";
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

// The path of a file or folder record (with its security record); null for
// the other kinds.
const std::wstring* fileSidePath(const UndoRecord& record)
{
    if (const UndoFile* file = std::get_if<UndoFile>(&record)) return &file->path;
    if (const UndoDirectory* directory = std::get_if<UndoDirectory>(&record)) return &directory->path;
    if (const UndoItemSecurity* security = std::get_if<UndoItemSecurity>(&record)) return &security->path;
    return nullptr;
}

// True when every file and folder record names a place inside the folders
// the cleaning's file side works in (FileSideFolders.h), for the profiles of
// `machine`'s profiles, as this run reaches them; false with `outside` the
// first that does not.
bool withinFileSide(scanlog::Records& records, const TargetMachine& machine, const std::vector<UndoRecord>& journal,
                    std::wstring& outside)
{
    std::vector<std::wstring> profiles;
    bool needed = false;
    for (const UndoRecord& record : journal) needed = needed || fileSidePath(record) != nullptr;
    if (!needed) return true;
    loadProfiles(machine, records, profiles);
    const std::vector<std::wstring> folders = fileSideFolders(machine, profiles);
    for (const UndoRecord& record : journal) {
        const std::wstring* path = fileSidePath(record);
        if (path != nullptr && !insideFolders(*path, folders)) {
            outside = *path;
            return false;
        }
    }
    return true;
}

}  // namespace

namespace {

// Both undo runs: the live machine's (`offlineFolder` null) and an offline
// installation's.
int restore(scanlog::Records& records, const std::wstring& journalPath, const std::wstring* offlineFolder)
{
    report::RunReport& facts = records.report();
    facts.undoJournal = journalPath;
    // Everything in the journal is written back with administrator rights:
    // only a file no one else could have written is read at all, and what is
    // read is the file that was checked (one handle, opened without
    // following a link).
    std::wstring reason;
    std::vector<uint8_t> bytes;
    if (!readTrustedJournal(journalPath, bytes, reason)) {
        records.error(L"Undo journal " + journalPath + L" is not trusted: " + reason + L"; nothing is restored");
        return 10;
    }
    // Read first for its header only: which machine it belongs to decides
    // whose secret verifies it.
    UndoJournalContents contents;
    UndoJournalReadResult read = parseUndoJournal(bytes, contents, nullptr);
    if (!read.whole() && read.status != UndoJournalStatus::Damaged && read.status != UndoJournalStatus::Forged) {
        records.error(describeUndoJournalResult(read) + L": " + journalPath + L"; nothing is restored");
        return 10;
    }
    // The journal of an offline installation's cleaning goes back into that
    // installation only, and only when it is named (/o); a live machine's
    // journal never goes into an offline installation.
    if (contents.header.offline && offlineFolder == nullptr) {
        records.error(L"Undo journal " + journalPath + L" was made by the cleaning of the Windows installation in " +
                      contents.header.installationFolder + L" (machine GUID " + contents.header.installationGuid +
                      L"), which was not running: give its Windows folder with /o; nothing is restored");
        return 10;
    }
    if (offlineFolder != nullptr && !contents.header.offline) {
        records.error(L"Undo journal " + journalPath + L" was made on a running machine (" +
                      contents.header.machineGuid + L", computer " + contents.header.computerName +
                      L"), not on an offline installation; nothing is restored");
        return 10;
    }
    OfflineInstallation installation(records);
    // The live machine, as the run's system facts describe it, unless /o
    // names an installation.
    TargetMachine target(records.system);
    if (offlineFolder != nullptr) {
        if (!installation.open(*offlineFolder, target)) return 10;
        if (upcase(target.machineGuid()) != upcase(contents.header.installationGuid)) {
            records.error(L"Undo journal " + journalPath + L" was made for another Windows installation (machine GUID " +
                          contents.header.installationGuid + L", not " + target.machineGuid() +
                          L"); nothing is restored");
            return 10;
        }
    }
    // A machine without a machine GUID (the cleaning could not read one
    // either) is known by its computer name alone.
    const std::wstring machine = host::machineGuid();
    const bool sameMachine = machine.empty() && contents.header.machineGuid.empty()
                                 ? !contents.header.computerName.empty() &&
                                       upcase(contents.header.computerName) == upcase(host::computerName())
                                 : upcase(contents.header.machineGuid) == upcase(machine);
    if (offlineFolder == nullptr && !sameMachine) {
        records.error(L"Undo journal " + journalPath + L" was made on another machine (" + contents.header.machineGuid +
                      L", computer " + contents.header.computerName + L"); nothing is restored");
        return 10;
    }
    // The secret of the machine the journal belongs to (an offline
    // installation's in its own SOFTWARE hive) keys the checksums of every
    // journal its cleanings write: only a journal that verifies with it is
    // put back.
    const TargetMachine& cleaned = target;
    UndoJournalKey key;
    const MachineSecretResult secret = readMachineSecret(cleaned.softwareHive(), key.secret);
    if (read.keyed && secret.ready()) {
        read = parseUndoJournal(bytes, contents, &key);
        if (!read.whole() && read.status != UndoJournalStatus::Damaged && read.status != UndoJournalStatus::Forged) {
            records.error(describeUndoJournalResult(read) + L": " + journalPath + L"; nothing is restored");
            return 10;
        }
    }
    if (!read.keyed) {
        records.error(L"Undo journal " + journalPath + L" is of format version " + std::to_wstring(read.version) +
                      L", written before journals carried a keyed checksum: it cannot be verified as written by a "
                      L"cleaning on this machine; nothing is restored");
        return 10;
    }
    if (!secret.ready()) {
        records.error(L"Undo journal " + journalPath + L" cannot be verified: the machine's undo journal key [" +
                      machineSecretStorePath(cleaned.softwareHive()) + L"] cannot be used: " + secret.reason +
                      L"; nothing is restored");
        return 10;
    }
    if (read.status == UndoJournalStatus::Forged || !read.verified) {
        records.error(describeUndoJournalResult(read) + L": " + journalPath + L"; nothing is restored");
        return 10;
    }
    if (read.status == UndoJournalStatus::Damaged)
        records.error(describeUndoJournalResult(read) + L": " + journalPath);
    else
        records.info(describeUndoJournalResult(read) + L": " + journalPath);

    facts.undo.records = contents.records.size();
    // Files and folders whose access lists shut the administrators out are
    // put back with backup and restore rights, their security unchanged.
    const FileSystemPrivileges filePrivileges;
    ProfileHives hives(records, target);
    hives.mountUnloadedProfiles();
    // An offline installation's users are the ones whose hives this run
    // mounted: their profiles are the ones whose folders count below.
    if (offlineFolder != nullptr) target.setUserHives(hives.userMounts());
    // Whatever the checksums say, a cleaning removes files and folders only
    // in the file side's folders: a journal naming any other is refused whole.
    std::wstring outside;
    if (!withinFileSide(records, cleaned, contents.records, outside)) {
        records.error(L"Undo journal " + journalPath + L" names " + outside +
                      L", outside the folders a cleaning removes files from (the profiles' application data and "
                      L"Startup folders, %windir%\\pss, %windir%\\System32\\Tasks); nothing is restored");
        hives.unmountAll();
        return 10;
    }
    Restorer restorer(records, facts.undo, contents.records, hives);
    if (offlineFolder != nullptr) restorer.mapMachineMount(contents.header.installationMount, target.softwareMount());
    for (size_t index = contents.records.size(); index-- > 0;) restorer.restore(index);
    restorer.finishSecurity();
    restorer.finishDirectories();
    hives.unmountAll();
    installation.close();

    const report::UndoCounts& counts = facts.undo;
    records.info(L"Undo: " + std::to_wstring(counts.restored) + L" restored, " + std::to_wstring(counts.inPlace) +
                 L" in place, " + std::to_wstring(counts.conflicts) + L" changed since the cleaning, " +
                 std::to_wstring(counts.failed) + L" failed, " + std::to_wstring(counts.notRestorable) +
                 L" not restorable");
    const bool whole = read.status != UndoJournalStatus::Damaged;
    return whole && counts.failed == 0 && counts.conflicts == 0 ? 0 : 10;
}

}  // namespace

int restoreFromJournal(scanlog::Records& records, const std::wstring& journalPath)
{
    return restore(records, journalPath, nullptr);
}

int restoreOfflineFromJournal(scanlog::Records& records, const std::wstring& journalPath,
                              const std::wstring& windowsFolder)
{
    return restore(records, journalPath, &windowsFolder);
}
