// The loaded-user-hive list, the visitors and the key-level operations of the
// registry traversal (the value editor lives in ValueStrings.cpp).
#include "cleaner/traversal/RegistryTraversal.h"

#include "cleaner/traversal/ChangePath.h"
#include "cleaner/traversal/RegistryFailures.h"
#include "cleaner/traversal/ScanRecords.h"
#include "base/CaseFolding.h"
#include "cleaner/traversal/ValueStrings.h"
#include "report/RunReport.h"

#include <utility>

namespace {

const wchar_t machinePrefix[] = L"\\Registry\\Machine\\";
const wchar_t userRoot[] = L"\\Registry\\User";

// Every subkey name of an open key (`path` names it), in enumeration order,
// up to the first failing index. A listing that ends on anything but "no
// more entries" leaves the key partly unread: it gets its ERROR record and
// counts as a place not read, and the names listed so far are still walked.
std::vector<std::wstring> subkeyNames(scanlog::Records& records, NativeRegistry& key, const std::wstring& path)
{
    std::vector<std::wstring> names;
    std::wstring name;
    uint64_t lastWrite = 0;
    RegistryResult status;
    for (uint32_t index = 0; (status = key.enumerateSubkey(index, name, lastWrite)).ok(); ++index)
        names.push_back(name);
    if (!status.notFound()) registryfailures::keyNotListed(records, path, status);
    return names;
}

// A value as its key's listing found it. Its type and data come with the
// listing (one call per value for both) while the value is small and the
// listing holds little so far; otherwise only its name does, and the value
// editor reads it when it decides it. That bounds what a key of many (or
// huge) values can make the listing hold. A value changed on these bytes is
// checked against them again right before its change (ChangePath).
struct ListedValue {
    std::wstring name;
    bool read = false;
    uint32_t type = 0;
    std::vector<uint8_t> data;
};
constexpr size_t kListedBytes = size_t(4) << 20;    // what the listing holds with data, at most
constexpr size_t kListedAnswer = size_t(64) << 10;  // the largest answer that brings its data along

std::vector<ListedValue> listValues(scanlog::Records& records, NativeRegistry& key, const std::wstring& path)
{
    std::vector<ListedValue> values;
    size_t kept = 0;
    RegistryResult status;
    for (uint32_t index = 0;; ++index) {
        ListedValue value;
        if (kept < kListedBytes)
            status = key.enumerateValueData(index, kListedAnswer, value.name, value.type, value.data, value.read);
        else
            status = key.enumerateValue(index, value.name, value.type);
        if (status.failed()) break;
        // What the entry holds, not only its data: many tiny values count.
        kept += sizeof(ListedValue) + value.name.size() * sizeof(wchar_t) + value.data.size();
        values.push_back(std::move(value));
    }
    if (!status.notFound()) registryfailures::keyNotListed(records, path, status);
    return values;
}

// The name a walked key is known by in records.
const std::wstring& shownPath(const RegistryKey& key) { return key.fullPath.empty() ? key.key.path : key.fullPath; }

// Opens `name` below `parent` into `child` with the parent's access mask
// (take-over included); the child's flag tells the outcome. A symbolic link
// is opened as itself: a walk never reaches through it, and a removal takes
// the link, never what it points to.
bool openChild(scanlog::Records& records, RegistryKey& parent, const std::wstring& name, RegistryKey& child)
{
    child.key.setTakeOvers(&records.takeOvers);
    const RegistryResult status = child.key.open(parent.key.handle(), name, parent.key.access, openLinkItself);
    child.opened = status.ok();
    child.fullPath = parent.fullPath + L"\\" + name;
    if (!child.opened && !status.notFound())
        registryfailures::keyUnreadable(records, parent.key.path + L"\\" + name, status);
    return child.opened;
}

// Opens a full native path; a link at its last step is opened as itself
// (links on earlier steps are followed by the system).
bool openFullPath(scanlog::Records& records, RegistryKey& key, uint32_t access, const std::wstring& path)
{
    key.key.setTakeOvers(&records.takeOvers);
    const RegistryResult status = key.key.open(nullptr, path, access, openLinkItself);
    key.opened = status.ok();
    key.fullPath = path;
    if (!key.opened && !status.notFound()) registryfailures::keyUnreadable(records, path, status);
    return key.opened;
}

const wchar_t classesSubpath[] = L"software\\classes";

// True when `subpath` is SOFTWARE\Classes or lies below it; `rest` gets what
// follows it (empty, or starting with a backslash).
bool underUserClasses(const std::wstring& subpath, std::wstring& rest)
{
    const size_t length = sizeof classesSubpath / sizeof classesSubpath[0] - 1;
    if (subpath.size() < length || asciiLower(subpath.substr(0, length)) != classesSubpath) return false;
    if (subpath.size() > length && subpath[length] != L'\\') return false;
    rest = subpath.substr(length);
    return true;
}

bool keyExists(const std::wstring& path, uint32_t access)
{
    NativeRegistry probe;
    return probe.open(nullptr, path, keyReadAccess | (access & (keyWow64_64 | keyWow64_32))).ok();
}

}  // namespace

std::vector<std::wstring> userKeyPaths(scanlog::Records& records, uint32_t access, const std::wstring& hive,
                                       const std::wstring& subpath)
{
    std::wstring rest;
    if (!underUserClasses(subpath, rest)) return {userKeyPath(hive, subpath)};

    // On Windows a signed-in user's SOFTWARE\Classes is a symbolic link to the
    // "<hive>_Classes" hive: that one link is followed (by naming the class
    // hive directly). A link anywhere else is not: the threat could point it
    // at the machine's classes. A hive loaded from its file holds no such
    // link; its classes are read from the class hive mounted beside it, and
    // from whatever SOFTWARE\Classes key the file itself holds.
    std::vector<std::wstring> paths;
    const std::wstring own = userKeyPath(hive, L"SOFTWARE\\Classes");
    const std::wstring classHive = std::wstring(userRoot) + L"\\" + hive + L"_Classes";
    NativeRegistry probe;
    if (probe.open(nullptr, own, keyReadAccess | (access & (keyWow64_64 | keyWow64_32)), openLinkItself).ok()) {
        std::wstring target;
        if (probe.linkTarget(target).failed())
            paths.push_back(own + rest);
        else if (asciiLower(target) != asciiLower(classHive))
            records.info(L"Not following registry link [" + own + L"] to [" + target + L"]");
    } else {
        paths.push_back(own + rest);  // the visitor's own open tells what is wrong
    }
    if (keyExists(classHive, access)) paths.push_back(classHive + rest);
    return paths;
}

std::vector<std::wstring> loadedUserHives(scanlog::Records& records)
{
    std::vector<std::wstring> hives;
    NativeRegistryEx users(&records.takeOvers);
    const RegistryResult status = users.open(nullptr, userRoot, hiveListAccess);
    if (status.failed()) {
        registryfailures::keyUnreadable(records, userRoot, status);
        return hives;
    }
    for (std::wstring& name : subkeyNames(records, users, userRoot)) {
        if (name.find(L"_Classes") == std::wstring::npos) hives.push_back(std::move(name));
    }
    return hives;
}

std::vector<std::wstring> loadedUserHives(const TargetMachine& machine, scanlog::Records& records)
{
    if (machine.userHivesFixed()) return machine.userHives();
    return loadedUserHives(records);
}

std::wstring machineKeyPath(const std::wstring& subpath) { return machinePrefix + subpath; }

std::wstring userKeyPath(const std::wstring& hive, const std::wstring& subpath)
{
    return std::wstring(userRoot) + L"\\" + hive + L"\\" + subpath;
}

bool openMachineKey(scanlog::Records& records, RegistryKey& key, uint32_t access, const std::wstring& subpath)
{
    return openFullPath(records, key, access, machineKeyPath(subpath));
}

bool openMachineKey(const TargetMachine& machine, scanlog::Records& records, RegistryKey& key, uint32_t access,
                    const std::wstring& subpath)
{
    const std::wstring path = machine.machineKeyPath(subpath, access);
    return openFullPath(records, key, access, path);
}

bool openUserKey(scanlog::Records& records, RegistryKey& key, uint32_t access, const std::wstring& hive,
                 const std::wstring& subpath)
{
    return openFullPath(records, key, access, userKeyPaths(records, access, hive, subpath).front());
}

namespace {

// Calls `visit` with every user key of `subpath` that opens, hive by hive.
template <typename Visit>
void forEachUserKey(const TargetMachine& machine, scanlog::Records& records, uint32_t access,
                    const std::wstring& subpath, Visit visit)
{
    for (const std::wstring& hive : loadedUserHives(machine, records)) {
        for (const std::wstring& path : userKeyPaths(records, access, hive, subpath)) {
            RegistryKey key;
            if (openFullPath(records, key, access, path)) visit(key);
        }
    }
}

}  // namespace

// ---- visitors -------------------------------------------------------------------

void forEachUserSubkey(const TargetMachine& machine, ChangePath& changes, uint32_t access, const std::wstring& subpath, SubkeyCallback cb)
{
    forEachUserKey(machine, changes.records(), access, subpath, [&](RegistryKey& key) { forEachSubkey(changes, key, cb); });
}

void forEachUserValue(const TargetMachine& machine, ChangePath& changes, uint32_t access, const std::wstring& subpath, ValueStringCallback cb)
{
    forEachUserKey(machine, changes.records(), access, subpath, [&](RegistryKey& key) { forEachValue(changes, key, cb); });
}

VisitResult forEachUserDefaultValue(const TargetMachine& machine, ChangePath& changes, uint32_t access, const std::wstring& subpath, ValueStringCallback cb,
                                    const std::wstring& tag)
{
    bool removed = false, modified = false;
    forEachUserKey(machine, changes.records(), access, subpath, [&](RegistryKey& key) {
        key.tag = tag;
        VisitResult result = processValueStrings(changes, key, std::wstring(), cb);
        if (result == Remove) removed = true;
        if (result == Modified) modified = true;
    });
    return removed ? Remove : modified ? Modified : Keep;
}

void forEachUserClassDefault(const TargetMachine& machine, ChangePath& changes, uint32_t access, const std::wstring& tag, ValueStringCallback associationCheck)
{
    forEachUserKey(machine, changes.records(), access, L"SOFTWARE\\Classes", [&](RegistryKey& key) {
        key.tag = tag;
        forEachSubkeyDefaultValue(changes, key, std::wstring(), associationCheck);
    });
}

void forEachUserKeyCheck(const TargetMachine& machine, ChangePath& changes, uint32_t access, const std::wstring& subpath, KeyCheckCallback check)
{
    if (!check) return;
    forEachUserKey(machine, changes.records(), access, subpath, [&](RegistryKey& key) {
        scanlog::ChangeClaims claims(changes.records());
        if (check(key, key.key.path) != Remove)
            static_cast<void>(claims.settle(true));
        else
            static_cast<void>(changes.deleteTree(key.key, key.fullPath, key.key.path, claims));
    });
}

VisitResult forEachMachineSubkey(const TargetMachine& machine, ChangePath& changes, uint32_t access, const std::wstring& subpath, SubkeyCallback cb)
{
    RegistryKey key;
    if (!openMachineKey(machine, changes.records(), key, access, subpath)) return NotProcessed;
    return forEachSubkey(changes, key, cb);
}

void forEachMachineValue(const TargetMachine& machine, ChangePath& changes, uint32_t access, const std::wstring& subpath, ValueStringCallback cb)
{
    RegistryKey key;
    if (openMachineKey(machine, changes.records(), key, access, subpath)) forEachValue(changes, key, cb);
}

// The live machine's forms: the machine the run's system facts describe.
void forEachUserSubkey(ChangePath& changes, uint32_t access, const std::wstring& subpath, SubkeyCallback cb)
{
    forEachUserSubkey(TargetMachine(changes.records().system), changes, access, subpath, std::move(cb));
}

void forEachUserValue(ChangePath& changes, uint32_t access, const std::wstring& subpath, ValueStringCallback cb)
{
    forEachUserValue(TargetMachine(changes.records().system), changes, access, subpath, std::move(cb));
}

VisitResult forEachUserDefaultValue(ChangePath& changes, uint32_t access, const std::wstring& subpath, ValueStringCallback cb,
                                    const std::wstring& tag)
{
    return forEachUserDefaultValue(TargetMachine(changes.records().system), changes, access, subpath, std::move(cb), tag);
}

void forEachUserClassDefault(ChangePath& changes, uint32_t access, const std::wstring& tag, ValueStringCallback associationCheck)
{
    forEachUserClassDefault(TargetMachine(changes.records().system), changes, access, tag, std::move(associationCheck));
}

void forEachUserKeyCheck(ChangePath& changes, uint32_t access, const std::wstring& subpath, KeyCheckCallback check)
{
    forEachUserKeyCheck(TargetMachine(changes.records().system), changes, access, subpath, std::move(check));
}

VisitResult forEachMachineSubkey(ChangePath& changes, uint32_t access, const std::wstring& subpath, SubkeyCallback cb)
{
    return forEachMachineSubkey(TargetMachine(changes.records().system), changes, access, subpath, std::move(cb));
}

void forEachMachineValue(ChangePath& changes, uint32_t access, const std::wstring& subpath, ValueStringCallback cb)
{
    forEachMachineValue(TargetMachine(changes.records().system), changes, access, subpath, std::move(cb));
}

// ---- key-level operations ----------------------------------------------------------

namespace {

// Carries out a callback's answer for one child key: Remove deletes its
// tree. The records the callback claimed are written when that took effect
// (or nothing was asked) and dropped when it failed; a failed deletion gets
// its ERROR record and a failed report finding. False when it failed.
bool carryOut(ChangePath& changes, RegistryKey& parent, const std::wstring& name, RegistryKey& child,
              VisitResult answer, scanlog::ChangeClaims& claims)
{
    if (answer != Remove) {
        claims.settle(true);
        return true;
    }
    return changes.deleteTree(child.key, child.fullPath, parent.key.path + L"\\" + name, claims).ok();
}

}  // namespace

VisitResult forEachSubkey(ChangePath& changes, RegistryKey& key, SubkeyCallback cb)
{
    if (!cb) return NotProcessed;
    for (const std::wstring& name : subkeyNames(changes.records(), key.key, shownPath(key))) {
        RegistryKey child;
        if (!openChild(changes.records(), key, name, child)) continue;
        scanlog::ChangeClaims claims(changes.records());  // before the callback: it claims into it
        if (!carryOut(changes, key, name, child, cb(child, key.key.path, name), claims)) return NotProcessed;
    }
    return Keep;
}

VisitResult forEachValue(ChangePath& changes, RegistryKey& key, ValueStringCallback cb)
{
    if (!key.opened || !cb) return NotProcessed;
    // The values were just listed: the key has values, and the per-value
    // key-information read of processValueStrings is skipped; a value whose
    // data came with the listing is decided on it, not read again. The
    // values are decided in groups; each group's changes are then kept and
    // made together, before the next group is decided.
    std::vector<ValueChange> decided;
    size_t decidedBytes = 0;
    try {
        for (ListedValue& listed : listValues(changes.records(), key.key, shownPath(key))) {
            ValueStringsDecision decision =
                listed.read ? decideValueStrings(changes, key, listed.name, listed.type, std::move(listed.data), cb)
                            : decideValueStrings(changes, key, listed.name, cb);
            if (decision.changes) {
                decidedBytes += ChangePath::bytesOf(decision.change);
                decided.push_back(std::move(decision.change));
            }
            if (decided.size() < ChangePath::kValuesKeptTogether && decidedBytes < ChangePath::kBytesKeptTogether)
                continue;
            changes.changeValues(key.key, key.fullPath, key.key.path, decided);
            decided.clear();
            decidedBytes = 0;
        }
    } catch (const scanlog::RunStopped&) {
        // Nothing more changes: the decisions' own records are written, their
        // claims dropped.
        for (ValueChange& value : decided) changes.records().settleHeld(value.held, false);
        throw;
    }
    changes.changeValues(key.key, key.fullPath, key.key.path, decided);
    return Keep;
}

VisitResult forEachSubkeyDefaultValue(ChangePath& changes, RegistryKey& key, const std::wstring& valueName,
                                      ValueStringCallback associationCheck)
{
    RegistryKey child;
    for (const std::wstring& name : subkeyNames(changes.records(), key.key, shownPath(key))) {
        if (!openChild(changes.records(), key, name, child)) continue;
        child.tag = key.tag;
        scanlog::ChangeClaims claims(changes.records());
        if (!carryOut(changes, key, name, child, processValueStrings(changes, child, valueName, associationCheck, true), claims))
            return NotProcessed;
    }
    return Keep;
}
