#include "cleaner/profiles/OfflineInstallation.h"

#include "base/CaseFolding.h"
#include "base/TestSeams.h"
#include "platform/fs/FileIdentity.h"
#include "platform/fs/Folder.h"
#include "report/RunReport.h"
#include "platform/registry/HiveMount.h"
#include "platform/registry/NativeRegistry.h"

#include <windows.h>

#include <cwchar>
#include <vector>

namespace {

// A regular file (not a folder, not a link) as its folder lists it.
bool holdsHiveFile(const std::wstring& path)
{
    const size_t slash = path.rfind(L'\\');
    Folder folder;
    LinkMet link;
    FolderEntry entry;
    return slash != std::wstring::npos && Folder::openStart(path.substr(0, slash), folder, link).ok() &&
           folder.entry(path.substr(slash + 1), entry).ok() && !entry.isDirectory() && !entry.isLink();
}

// The text of string data up to its first NUL, whole units only.
std::wstring textOf(const std::vector<uint8_t>& data)
{
    std::wstring text;
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        const wchar_t unit = static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
        if (unit == 0) break;
        text.push_back(unit);
    }
    return text;
}

constexpr int unloadTries = 5;
constexpr DWORD unloadPause = 200;  // milliseconds between tries

// The full form of a folder ("d:\windows\" -> "d:\windows"); empty when it
// cannot be made or is no drive-letter path.
std::wstring fullFolder(const std::wstring& folder)
{
    if (folder.empty()) return std::wstring();
    std::wstring buffer(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        const DWORD length = GetFullPathNameW(folder.c_str(), static_cast<DWORD>(buffer.size()), &buffer[0], nullptr);
        if (length == 0) return std::wstring();
        if (length < buffer.size()) {
            buffer.resize(length);
            while (buffer.size() > 3 && buffer.back() == L'\\') buffer.pop_back();
            if (buffer.size() < 3 || buffer[1] != L':' || buffer[2] != L'\\') return std::wstring();
            return buffer;
        }
        buffer.assign(length, L'\0');
    }
    return std::wstring();
}

// The computer name the installation's SYSTEM hive (mounted at `root`)
// holds: its current control set's ComputerName; empty when there is none.
std::wstring computerNameOf(const std::wstring& root)
{
    uint32_t current = 1;
    NativeRegistry select;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (select.open(nullptr, root + L"\\Select", keyReadAccess | keyWow64_64).ok() &&
        select.queryValue(L"Current", type, data).ok() && type == regDword && data.size() >= 4)
        current = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<uint32_t>(data[3]) << 24);
    wchar_t set[32];
    swprintf(set, 32, L"ControlSet%03u", current % 1000);
    NativeRegistry key;
    if (key.open(nullptr, root + L"\\" + set + L"\\Control\\ComputerName\\ComputerName",
                 keyReadAccess | keyWow64_64).ok() &&
        key.queryValue(L"ComputerName", type, data).ok() && type == regSz)
        return textOf(data);
    return std::wstring();
}

// Whether `folder` is the running system's Windows folder, or holds its
// SOFTWARE hive file, under whatever name: by the identity of the objects
// (volume and file), not by the spelling.
enum class RunningWindows { No, Yes, Unknown };
RunningWindows runningWindows(const std::wstring& folder)
{
    const std::wstring running = systemWindowsFolder();
    const std::wstring hive = L"\\System32\\config\\SOFTWARE";
    FileIdentity given, own, givenHive, ownHive;
    if (running.empty() || identityOf(folder, given).failed() || identityOf(running, own).failed())
        return RunningWindows::Unknown;
    if (given.sameObject(own)) return RunningWindows::Yes;
    // A hive file of this machine's, reached through a link in the folder.
    if (identityOf(folder + hive, givenHive).ok() && identityOf(running + hive, ownHive).ok() &&
        givenHive.sameObject(ownHive))
        return RunningWindows::Yes;
    return RunningWindows::No;
}

// What every installation's SOFTWARE hive holds: the version key naming its
// Windows folder, and the profile list. Empty when the mounted hive has
// both, else what it lacks.
std::wstring missingFromHive(const std::wstring& mount)
{
    const std::wstring root = L"\\Registry\\Machine\\" + mount + L"\\Microsoft\\Windows NT\\CurrentVersion";
    NativeRegistry version;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (version.open(nullptr, root, keyReadAccess | keyWow64_64).failed()) return L"its version key";
    if (version.queryValue(L"SystemRoot", type, data).failed() || textOf(data).size() < 3)
        return L"the Windows folder in its version key";
    NativeRegistry profiles;
    if (profiles.open(nullptr, root + L"\\ProfileList", keyReadAccess | keyWow64_64).failed())
        return L"its profile list";
    return std::wstring();
}

// A mount name of this program's below \Registry\Machine, of any run.
bool isOwnMachineMount(const std::wstring& name)
{
    for (const wchar_t* text : {L"DrevanixCleaner.Offline.", L"DrevanixCleaner.OfflineSystem."}) {
        const std::wstring prefix = text;
        if (name.size() <= prefix.size() || asciiUpper(name.substr(0, prefix.size())) != asciiUpper(prefix)) continue;
        bool digits = true;
        for (size_t i = prefix.size(); i < name.size(); ++i) digits = digits && name[i] >= L'0' && name[i] <= L'9';
        if (digits) return true;
    }
    return false;
}

}  // namespace

void OfflineInstallation::unloadLeftovers()
{
    // Only one run at a time (the instance mutex): a mount of this
    // program's that is there now was left by a run that was stopped.
    std::vector<std::wstring> names;
    {
        NativeRegistry root;
        if (root.open(nullptr, L"\\Registry\\Machine", keyReadAccess | keyWow64_64).failed()) return;
        std::wstring name;
        uint64_t lastWrite = 0;
        for (uint32_t index = 0; root.enumerateSubkey(index, name, lastWrite).ok(); ++index)
            if (isOwnMachineMount(name)) names.push_back(name);
    }
    for (const std::wstring& name : names) {
        const HiveMountResult unloaded = unloadMachineHiveRepeatedly(name, unloadTries, unloadPause);
        if (unloaded.failed())
            records_.error(L"Could not unload hive [\\Registry\\Machine\\" + name +
                           L"] left mounted by an interrupted run (error " + std::to_wstring(unloaded.code()) + L")");
        else
            records_.info(L"Unloaded hive [\\Registry\\Machine\\" + name + L"] left mounted by an interrupted run");
    }
}

std::wstring OfflineInstallation::mountName(uint32_t processId)
{
    return L"DrevanixCleaner.Offline." + std::to_wstring(processId);
}

OfflineInstallation::~OfflineInstallation()
{
    try {
        close();
    } catch (...) {
        // The log refused a record; the hive has been unloaded all the same.
    }
}

bool OfflineInstallation::open(const std::wstring& windowsFolder, TargetMachine& machine)
{
    unloadLeftovers();
    const std::wstring folder = fullFolder(windowsFolder);
    if (folder.empty() || !holdsWindowsInstallation(folder)) {
        records_.error(L"No Windows installation in " + windowsFolder + L": there is no file " +
                       (folder.empty() ? windowsFolder : folder) +
                       L"\\System32\\config\\SOFTWARE; nothing is scanned or changed");
        return false;
    }
    switch (runningWindows(folder)) {
    case RunningWindows::Yes:
        return refuse(folder + L" is the Windows folder of the running system (or holds its hives): /o cleans only "
                               L"a Windows that is not running; nothing is scanned or changed");
    case RunningWindows::Unknown:
        return refuse(L"Could not tell " + folder + L" apart from the Windows folder of the running system: /o "
                                                    L"cleans only a Windows that is not running; nothing is "
                                                    L"scanned or changed");
    case RunningWindows::No: break;
    }
    const std::wstring hive = folder + L"\\System32\\config\\SOFTWARE";
    const std::wstring name = mountName(GetCurrentProcessId());
    const HiveMountResult loaded = loadMachineHive(name, hive);
    if (loaded.failed()) {
        // A failed load may still leave the mount point behind (Wine does).
        if (machineHiveMounted(name)) static_cast<void>(unloadMachineHive(name));
        records_.error(L"Could not load the hive " + hive + L" of the Windows installation in " + folder +
                       L" (error " + std::to_wstring(loaded.code()) + L"); nothing is scanned or changed");
        return false;
    }
    mount_ = name;
    const std::wstring missing = missingFromHive(name);
    if (!missing.empty()) {
        close();
        return refuse(L"The hive " + hive + L" lacks " + missing + L": " + folder +
                      L" holds no Windows installation, or a damaged one; nothing is scanned or changed");
    }
    // For the tests: a run stopped with the hive mounted.
    if (seams::enabled(L"EXIT_AFTER_OFFLINE_MOUNT")) ExitProcess(3);
    machine = TargetMachine::offlineInstallation(folder, name);
    // Its SYSTEM hive holds the places started from the control sets (safe
    // mode's shell, setup's command, services). An installation without one
    // cannot start anything from there; one that will not load is a place
    // the run could not read.
    const std::wstring systemHive = folder + L"\\System32\\config\\SYSTEM";
    if (holdsHiveFile(systemHive)) {
        const std::wstring systemName = systemMountOf(name);
        const HiveMountResult system = loadMachineHive(systemName, systemHive);
        if (system.failed()) {
            if (machineHiveMounted(systemName)) static_cast<void>(unloadMachineHive(systemName));
            records_.error(L"Could not load the hive " + systemHive + L" of the Windows installation in " + folder +
                           L" (error " + std::to_wstring(system.code()) + L"): the places it holds are not read");
            records_.placeNotRead(report::PlaceKind::Key, systemHive, L"error " + std::to_wstring(system.code()));
        } else {
            systemMount_ = systemName;
            machine.setSystemMount(systemName);
            machine.setComputerName(computerNameOf(L"\\Registry\\Machine\\" + systemName));
        }
    }
    report::TargetFacts& target = records_.report().target;
    target.offline = true;
    target.windowsFolder = folder;
    target.computerName = machine.computerName();
    target.machineGuid = machine.machineGuid();
    target.version = machine.versionText();
    target.productName = machine.productName();
    target.wow64 = machine.wow64();
    records_.info(L"Cleaning the Windows installation in " + folder + L", which is not running: loaded " + hive +
                  L" at [\\Registry\\Machine\\" + name + L"]; " +
                  (machine.productName().empty() ? std::wstring(L"Windows") : machine.productName()) + L" " +
                  machine.versionText() + (machine.wow64() ? L" 64-bit" : L" 32-bit") + L", machine GUID " +
                  machine.machineGuid() + L", its Windows folder " + machine.ownWindowsFolder());
    return true;
}

std::wstring OfflineInstallation::systemMountOf(const std::wstring& softwareMount)
{
    const std::wstring prefix = L"DrevanixCleaner.Offline.";
    if (softwareMount.compare(0, prefix.size(), prefix) != 0) return std::wstring();
    return L"DrevanixCleaner.OfflineSystem." + softwareMount.substr(prefix.size());
}

void OfflineInstallation::close()
{
    if (!systemMount_.empty()) {
        const std::wstring system = systemMount_;
        systemMount_.clear();
#ifdef DREVANIX_TEST_SEAMS
        const std::wstring saveSystemTo = seams::value(L"SAVE_MOUNTS");
        if (!saveSystemTo.empty()) static_cast<void>(saveMachineHive(system, saveSystemTo + L"\\SYSTEM.hive"));
#endif
        const HiveMountResult unloaded = unloadMachineHiveRepeatedly(system, unloadTries, unloadPause);
        if (unloaded.failed())
            records_.error(L"Could not unload hive [\\Registry\\Machine\\" + system + L"] (error " +
                           std::to_wstring(unloaded.code()) + L")");
    }
    if (mount_.empty()) return;
    const std::wstring name = mount_;
    mount_.clear();
#ifdef DREVANIX_TEST_SEAMS
    // Wine never writes a mounted hive back to its file: the tests read a
    // copy saved here instead.
    const std::wstring saveTo = seams::value(L"SAVE_MOUNTS");
    if (!saveTo.empty()) static_cast<void>(saveMachineHive(name, saveTo + L"\\SOFTWARE.hive"));
#endif
    const HiveMountResult unloaded = unloadMachineHiveRepeatedly(name, unloadTries, unloadPause);
    if (unloaded.failed())
        records_.error(L"Could not unload hive [\\Registry\\Machine\\" + name + L"] (error " +
                       std::to_wstring(unloaded.code()) + L")");
}

bool OfflineInstallation::refuse(const std::wstring& reason)
{
    refusal_ = reason;
    records_.error(reason);
    return false;
}
