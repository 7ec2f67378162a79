#include "cleaner/profiles/ProfileHives.h"

#include "platform/fs/FileIdentity.h"
#include "platform/fs/Folder.h"

#include "base/CaseFolding.h"

#include "base/TestSeams.h"
#include "cleaner/traversal/RegistryFailures.h"
#include "cleaner/traversal/ScanRecords.h"
#include "cleaner/profiles/UserProfiles.h"
#include "cleaner/traversal/ValueStrings.h"
#include "log/ILogger.h"
#include "platform/registry/HiveMount.h"
#include "platform/registry/NativeRegistry.h"
#include "report/RunReport.h"

#include <windows.h>

#include <algorithm>
#include <utility>

namespace {

const wchar_t profileListPath[] =
    L"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
// The cleaner's own record of its mounts (volatile).
const wchar_t mountRecordPath[] = L"\\Registry\\Machine\\SOFTWARE\\DrevanixCleanerMounts";
const wchar_t userRoot[] = L"\\Registry\\User\\";
constexpr uint32_t volatileKey = 1;  // REG_OPTION_VOLATILE
constexpr int unloadTries = 5;
constexpr DWORD unloadPause = 200;  // milliseconds between tries

// The service accounts: their hives belong to the system.
bool isServiceAccount(const std::wstring& sid)
{
    return sid == L"S-1-5-18" || sid == L"S-1-5-19" || sid == L"S-1-5-20";
}

// A security identifier as a key name: "S-" and digits and dashes only (a
// planted name must not lead a mount elsewhere).
bool isPlainSid(const std::wstring& sid)
{
    if (sid.size() < 4 || sid.compare(0, 2, L"S-") != 0 || sid.size() > 184) return false;
    return std::all_of(sid.begin() + 2, sid.end(), [](wchar_t c) { return (c >= L'0' && c <= L'9') || c == L'-'; });
}

const wchar_t mountPrefix[] = L"DrevanixCleaner.";
const wchar_t classesSuffix[] = L"_Classes";
constexpr size_t classesSuffixLength = sizeof classesSuffix / sizeof classesSuffix[0] - 1;

bool endsWithClasses(const std::wstring& name)
{
    return name.size() > classesSuffixLength &&
           upcase(name.substr(name.size() - classesSuffixLength)) == upcase(classesSuffix);
}

// The SID of a mount name of this program's ("DrevanixCleaner.<SID>.<process
// id>"); false for any other name.
bool sidOfOwnMount(const std::wstring& name, std::wstring& sid)
{
    const std::wstring prefix = mountPrefix;
    const size_t dot = name.rfind(L'.');
    if (name.size() <= prefix.size() || upcase(name.substr(0, prefix.size())) != upcase(prefix) ||
        dot == std::wstring::npos || dot <= prefix.size() || dot + 1 == name.size())
        return false;
    if (!std::all_of(name.begin() + dot + 1, name.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; }))
        return false;
    const std::wstring inner = name.substr(prefix.size(), dot - prefix.size());
    if (!isPlainSid(inner)) return false;
    sid = inner;
    return true;
}

// A name this program mounts at, in this or an earlier release (which
// mounted at the SID), with or without the class hive's suffix.
bool isOwnMountName(const std::wstring& name)
{
    const std::wstring base = endsWithClasses(name) ? name.substr(0, name.size() - classesSuffixLength) : name;
    std::wstring sid;
    return isPlainSid(base) || sidOfOwnMount(base, sid);
}

// A regular file (not a directory, not a link to something else), as the
// folder that holds it lists it.
bool isPlainFile(const std::wstring& path)
{
    const size_t slash = path.rfind(L'\\');
    if (slash == std::wstring::npos || slash + 1 >= path.size()) return false;
    Folder folder;
    LinkMet link;
    if (Folder::openStart(path.substr(0, slash == 2 ? 3 : slash), folder, link).failed()) return false;
    FolderEntry entry;
    return folder.entry(path.substr(slash + 1), entry).ok() && !entry.isDirectory() && !entry.isLink();
}

std::wstring number(long value) { return std::to_wstring(value); }

// Offline: why the profile folder an installation names (`reached`, as the
// run reaches it) must not be read: it lies outside the installation, or
// is reached only through a link (which may lead anywhere, this machine's
// own profiles included). Empty when it lies inside, or is not there.
std::wstring outsideInstallation(const TargetMachine& machine, const std::wstring& reached)
{
    if (!machine.offline()) return std::wstring();
    if (reached.empty()) return L"it names no place of the installation's own drive";
    const std::wstring root = machine.installationRoot();
    if (reached.size() <= root.size() + 1 || !asciiEqualIgnoringCase(reached.substr(0, root.size()), root) ||
        reached[root.size()] != L'\\')
        return L"it lies outside the installation in " + root;
    Folder start, folder;
    LinkMet link;
    FileResult opened = Folder::openStart(root, start, link);
    if (opened.ok()) opened = start.openBelow(reached.substr(root.size() + 1), folder, link);
    if (opened.isLink())
        return L"its way passes through the link " + link.path + (link.target.empty() ? L"" : L" to " + link.target);
    return std::wstring();
}

// Whether a mounted user hive holds no key at all: a hive file that is only
// a header, or an emptied one.
bool holdsNoKey(const std::wstring& mountPath)
{
    NativeRegistry root;
    if (root.open(nullptr, mountPath, keyReadAccess | keyWow64_64).failed()) return true;
    std::wstring name;
    uint64_t lastWrite = 0;
    return root.enumerateSubkey(0, name, lastWrite).failed();
}

HiveMountResult unloadWithTries(const std::wstring& name)
{
    return unloadUserHiveRepeatedly(name, unloadTries, unloadPause);
}

// Notes a mount in the cleaner's volatile key. False when it could not be
// noted (the mount then is not known to a later run).
bool recordMount(const std::wstring& name, const std::wstring& file)
{
    NativeRegistry record;
    if (record.create(nullptr, mountRecordPath, nullptr, keyAllAccess | keyWow64_64, volatileKey).failed())
        return false;
    std::vector<uint8_t> data((file.size() + 1) * 2, 0);
    for (size_t i = 0; i < file.size(); ++i) {
        data[2 * i] = static_cast<uint8_t>(file[i] & 0xFF);
        data[2 * i + 1] = static_cast<uint8_t>(file[i] >> 8);
    }
    return record.setValue(name, regSz, data).ok();
}

void forgetMount(const std::wstring& name)
{
    NativeRegistry record;
    if (record.open(nullptr, mountRecordPath, keyAllAccess | keyWow64_64).failed()) return;
    // A note left behind only makes a later run look for a mount that is
    // gone, which it skips; so a failure here is not worth a record.
    if (record.deleteValue(name).failed()) return;
    if (record.isEmpty()) static_cast<void>(record.deleteKey());
}

}  // namespace

std::wstring profileMountName(const std::wstring& sid, uint32_t processId)
{
    return mountPrefix + sid + L"." + std::to_wstring(processId);
}

bool userOfHive(const std::wstring& hive, std::wstring& sid)
{
    if (sidOfOwnMount(hive, sid)) return true;
    if (hive.empty() || hive[0] != L'S') return false;
    sid = hive;
    return true;
}

std::wstring userHiveName(const std::wstring& hive)
{
    const bool classes = endsWithClasses(hive);
    std::wstring sid;
    if (!sidOfOwnMount(classes ? hive.substr(0, hive.size() - classesSuffixLength) : hive, sid)) return hive;
    return classes ? sid + classesSuffix : sid;
}

ProfileHives::~ProfileHives()
{
    try {
        unmountAll();
    } catch (...) {
        // The log refused a record; the hives have been unloaded all the same.
    }
}

void ProfileHives::mountUnloadedProfiles()
{
    if (done_) return;
    done_ = true;
    unloadLeftovers();

    std::vector<std::wstring> sids;
    {
        NativeRegistry list;
        const std::wstring listPath = machine_->offline() ? machine_->profileListPath() : profileListPath;
        const RegistryResult opened = list.open(nullptr, listPath, keyReadAccess | keyWow64_64);
        if (opened.failed()) {
            // Without the list no profile that is not signed in is looked at.
            if (!opened.notFound()) registryfailures::keyUnreadable(*records_, listPath, opened);
            return;
        }
        std::wstring name;
        uint64_t lastWrite = 0;
        for (uint32_t index = 0; list.enumerateSubkey(index, name, lastWrite).ok(); ++index) sids.push_back(name);
    }
    for (const std::wstring& sid : sids) {
        if (isServiceAccount(sid)) continue;
        NativeRegistry profile;
        uint32_t type = 0;
        std::vector<uint8_t> data;
        std::wstring directory;
        const bool offline = machine_->offline();
        const std::wstring entry = (offline ? machine_->profileListPath() : std::wstring(profileListPath)) + L"\\" + sid;
        const RegistryResult opened = profile.open(nullptr, entry, keyReadAccess | keyWow64_64);
        if (opened.failed() && !opened.notFound() && (offline || !userHiveMounted(sid))) {
            // Where its hive file lies is not known: the profile is not looked at.
            registryfailures::keyUnreadable(*records_, entry, opened);
            records_->report().noteProfile(sid, std::wstring(), report::ProfileState::Skipped,
                                           L"its profile list entry could not be read");
            continue;
        }
        if (opened.ok() && profile.queryValue(L"ProfileImagePath", type, data).ok()) directory = textUpToNul(data);
        if (!directory.empty() && !machine_->expandEnvironment(directory)) directory.clear();
        mountProfile(sid, directory, machine_->reached(directory));
    }

    // For the tests: a run interrupted with the hives mounted, and one that
    // fails on its fatal path with them mounted.
    if (seams::enabled(L"EXIT_AFTER_MOUNT")) ExitProcess(3);
    if (seams::enabled(L"THROW_AFTER_MOUNT")) throw 1;
}

void ProfileHives::mountProfile(const std::wstring& sid, const std::wstring& directory, const std::wstring& reached)
{
    const std::wstring shown = L"Profile " + sid + L" [" + directory + L"]: ";
    if (!machine_->offline() && userHiveMounted(sid)) {
        records_->info(shown + L"its hive is already loaded (signed in or loaded by the system); used as it is");
        records_->report().noteProfile(sid, directory, report::ProfileState::SignedIn);
        return;
    }
    if (!isPlainSid(sid)) {
        records_->info(shown + L"skipped, its name is not a security identifier");
        records_->report().noteProfile(sid, directory, report::ProfileState::Skipped, L"not a security identifier");
        return;
    }
    if (directory.empty()) {
        records_->info(shown + L"skipped, its profile folder is not recorded");
        records_->report().noteProfile(sid, directory, report::ProfileState::Skipped, L"no profile folder recorded");
        return;
    }
    const std::wstring outside = outsideInstallation(*machine_, reached);
    if (!outside.empty()) {
        records_->error(shown + L"not read: " + outside + L"; nothing of it is opened");
        records_->report().noteProfile(sid, directory, report::ProfileState::Skipped, outside);
        records_->placeNotRead(report::PlaceKind::UserHive, directory, outside, sid);
        return;
    }
    const std::wstring userFile = reached + L"\\NTUSER.DAT";
    FileIdentity identity;
    if (machine_->offline() && identityOf(userFile, identity).ok() && identity.links > 1) {
        // Another name of the file may lie anywhere on its volume.
        const std::wstring why = userFile + L" has other names (hard links)";
        records_->error(shown + L"not read: " + why + L"; it is not loaded");
        records_->report().noteProfile(sid, directory, report::ProfileState::Skipped, why);
        records_->placeNotRead(report::PlaceKind::UserHive, userFile, why, sid);
        return;
    }
    if (!isPlainFile(userFile)) {
        records_->info(shown + L"skipped, there is no file " + userFile);
        records_->report().noteProfile(sid, directory, report::ProfileState::Skipped, L"no NTUSER.DAT");
        return;
    }
    HiveMountResult failure;
    // Not at the SID: Windows loads a user's hive there when the user signs
    // in, and must find the name free.
    const std::wstring name = profileMountName(sid, GetCurrentProcessId());
    if (!mount(name, userFile, failure)) {
        const std::wstring error = number(failure.code());
        records_->error(shown + L"could not load " + userFile + L" (error " + error + L")");
        records_->report().noteProfile(sid, directory, report::ProfileState::Skipped,
                                       L"NTUSER.DAT could not be loaded (error " + error + L")");
        records_->placeNotRead(report::PlaceKind::UserHive, userFile, L"error " + error, sid);
        return;
    }
    users_.emplace_back(sid, name);
    if (holdsNoKey(userRoot + name)) {
        // What it should hold is not there to be read: never "clean".
        records_->error(shown + L"loaded " + userFile + L", which holds no key: the hive is empty or damaged");
        records_->placeNotRead(report::PlaceKind::UserHive, userFile, L"the hive holds no key", sid);
    }
    std::wstring loaded = shown + L"loaded " + userFile + L" at [" + userRoot + name + L"]";

    // The class hive, in the layout of the system's generation first.
    const std::wstring modern = reached + L"\\AppData\\Local\\Microsoft\\Windows\\UsrClass.dat";
    const std::wstring legacy = reached + L"\\Local Settings\\Application Data\\Microsoft\\Windows\\UsrClass.dat";
    const std::wstring classes = name + classesSuffix;
    std::wstring classFile;
    for (const std::wstring& candidate : machine_->legacyProfileLayout() ? std::vector<std::wstring>{legacy, modern}
                                                               : std::vector<std::wstring>{modern, legacy})
        if (classFile.empty() && isPlainFile(candidate)) classFile = candidate;
    if (userHiveMounted(classes)) {
        loaded += L"; its class hive is already loaded";
    } else if (classFile.empty()) {
        loaded += L"; it has no UsrClass.dat";
    } else if (mount(classes, classFile, failure)) {
        loaded += L" and " + classFile + L" at [" + userRoot + classes + L"]";
    } else {
        const std::wstring error = number(failure.code());
        records_->error(shown + L"could not load " + classFile + L" (error " + error + L")");
        records_->placeNotRead(report::PlaceKind::ClassHive, classFile, L"error " + error, sid);
    }
    records_->info(loaded);
    records_->report().noteProfile(sid, directory, report::ProfileState::Loaded);
}

bool ProfileHives::mount(const std::wstring& name, const std::wstring& file, HiveMountResult& failure)
{
    // Recorded before the load: a run stopped right after it leaves a trace.
    if (!recordMount(name, file))
        records_->warning(L"Could not note the mount [" + std::wstring(userRoot) + name +
                          L"] for a later run; it is unloaded at the end of this one");
    failure = loadUserHive(name, file);
    if (failure.failed()) {
        // A failed load may still leave the mount point behind (Wine does);
        // it is taken down so that no later scan takes it for the user's.
        if (userHiveMounted(name) && unloadWithTries(name).failed()) {
            mounted_.push_back(name);  // tried again, and said, at the end of the run
            return false;
        }
        forgetMount(name);
        return false;
    }
    mounted_.push_back(name);
    files_.emplace_back(name, file);
    return true;
}

std::wstring ProfileHives::fileMountedAt(const std::wstring& name) const
{
    for (const auto& mount : files_)
        if (upcase(mount.first) == upcase(name)) return mount.second;
    return std::wstring();
}

std::vector<std::wstring> ProfileHives::userMounts() const
{
    std::vector<std::wstring> names;
    for (const auto& user : users_) names.push_back(user.second);
    return names;
}

std::wstring ProfileHives::hiveNameOf(const std::wstring& sid) const
{
    for (const auto& user : users_)
        if (upcase(user.first) == upcase(sid)) return user.second;
    return sid;
}

void ProfileHives::unloadLeftovers()
{
    std::vector<std::wstring> names;
    {
        NativeRegistry record;
        if (record.open(nullptr, mountRecordPath, keyReadAccess | keyWow64_64).failed()) return;
        std::wstring name;
        uint32_t type = 0;
        for (uint32_t index = 0; record.enumerateValue(index, name, type).ok(); ++index) names.push_back(name);
    }
    for (const std::wstring& name : names) {
        // Only names this program mounts at are unloaded (an earlier
        // release mounted at the SID).
        if (!isOwnMountName(name)) {
            forgetMount(name);
            continue;
        }
        if (userHiveMounted(name)) {
            const HiveMountResult unloaded = unloadWithTries(name);
            if (unloaded.failed()) {
                records_->error(L"Could not unload hive [" + std::wstring(userRoot) + name +
                                L"] left mounted by an interrupted run (error " + number(unloaded.code()) + L")");
                continue;
            }
            records_->info(L"Unloaded hive [" + std::wstring(userRoot) + name +
                           L"] left mounted by an interrupted run");
        }
        forgetMount(name);
    }
}

void ProfileHives::unmountAll()
{
    // Every hive is unloaded before the first record is written: a log that
    // refuses a record must not leave the rest mounted.
    std::vector<std::pair<std::wstring, long>> failures;
    while (!mounted_.empty()) {
        const std::wstring name = mounted_.back();
        mounted_.pop_back();
#ifdef DREVANIX_TEST_SEAMS
        // Wine never writes a mounted hive back to its file: the tests read
        // a copy saved here instead.
        const std::wstring saveTo = seams::value(L"SAVE_MOUNTS");
        // A copy that could not be saved is missed by the test that reads it.
        // Saved under the user's own hive name: the tests know the SID, not
        // the run's process id.
        if (!saveTo.empty()) static_cast<void>(saveUserHive(name, saveTo + L"\\" + userHiveName(name) + L".hive"));
        NativeRegistry held;
        if (seams::enabled(L"HOLD_MOUNT"))
            static_cast<void>(held.open(nullptr, userRoot + name, keyReadAccess | keyWow64_64));
#endif
        const HiveMountResult unloaded = unloadWithTries(name);
        if (unloaded.ok())
            forgetMount(name);
        else
            failures.emplace_back(name, unloaded.code());
    }
    for (const auto& failure : failures)
        records_->error(L"Could not unload hive [" + std::wstring(userRoot) + failure.first + L"] (error " +
                        number(failure.second) + L")");
}
