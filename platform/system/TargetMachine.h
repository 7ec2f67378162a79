#pragma once
// The machine a run cleans: the live one the program runs on, or an
// installation of Windows that is not running (its disk attached to this
// machine, named by its Windows folder). One description is handed to every
// scan; whatever depends on which Windows is cleaned (where its keys and
// folders are reached, its version and bitness, its users' hives) is asked
// of it, never of the system the program runs on.
//
// The live kind answers from the facts of the running system the entry point
// read (SystemFacts.h) and, for its folder, names and version text, from the
// system at every call. The offline kind answers from the installation's own SOFTWARE hive,
// mounted by the run under a name of its own below \Registry\Machine: its
// 32-bit view is the hive's own Wow6432Node keys, since no registry
// redirection applies to a mounted hive, and every key is opened in the
// 64-bit view so that none is added.
#include "platform/system/SystemFacts.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class TargetMachine {
public:
    // The machine the program runs on, as `facts` (read by the entry point)
    // describe it.
    explicit TargetMachine(const SystemFacts& facts);

    bool offline() const { return offline_; }

    // One bit per supported release (SystemFacts.h), 0 when not supported.
    uint32_t versionClass() const;
    // A 64-bit Windows: its machine keys and classes have a 32-bit view.
    bool wow64() const;
    // The folder layout of profiles of the 5.x generation (Windows 2000, XP,
    // Server 2003): "Application Data" (roaming) and "Local Settings" (with
    // the local "Application Data" and "Temp") in the profile.
    bool legacyProfileLayout() const;
    // Its Windows folder as the installation names it ("C:\Windows"), without
    // a trailing backslash; empty when it is not known.
    std::wstring ownWindowsFolder() const;
    // Its Windows folder as this run reaches it ("D:\Windows" for an offline
    // installation on a disk attached at D:).
    std::wstring reachedWindowsFolder() const;

    // The full native path of a machine key named from the root of
    // HKEY_LOCAL_MACHINE ("SOFTWARE\..."), to be opened with `access`, which
    // is adjusted: offline, a key of the 32-bit view is the hive's own
    // Wow6432Node key (below Classes for class keys) and every key is
    // opened in the 64-bit view. Offline, a key outside SOFTWARE is looked
    // for in the mounted hive too (where it is not), never on this machine.
    std::wstring machineKeyPath(const std::wstring& subpath, uint32_t& access) const;
    // The native path of the ProfileList key.
    std::wstring profileListPath() const;

    // A path the installation names (on its own drive, as it was when it
    // ran) as this run reaches it: below the folder that holds the offline
    // Windows folder (installationRoot). The forms Windows accepts for a
    // drive path ("\\?\C:\", "\??\C:\", "\\.\C:\", '/' for '\') are
    // read as that path, "." and ".." steps are taken within it (never
    // above the drive's root). Offline, a path that names no place of the
    // installation's own drive (another drive, a network or device path, a
    // relative one) answers empty: it is not reached at all. Live paths are
    // unchanged.
    std::wstring reached(const std::wstring& path) const;
    // Offline: the folder that holds its Windows folder as this run reaches
    // it ("E:\img\disk" for "E:\img\disk\Windows"); live: empty.
    std::wstring installationRoot() const;
    // Expands the environment variables in `text` as the machine would:
    // live, from this process's environment; offline, %SystemRoot%,
    // %windir% and %SystemDrive% from the installation's own Windows folder
    // (others are left as they are). False, `text` unchanged, on failure.
    bool expandEnvironment(std::wstring& text) const;

    // The names below \Registry\User of the user hives the scans visit:
    // live, every loaded hive; offline, only the installation's own users'
    // hives the run mounted (set by the run, see setUserHives).
    bool userHivesFixed() const { return offline_; }
    const std::vector<std::wstring>& userHives() const { return userHives_; }
    void setUserHives(std::vector<std::wstring> hives) { userHives_ = std::move(hives); }

    // ---- the offline installation --------------------------------------
    // Describes the installation whose Windows folder, as this run reaches
    // it, is `reachedFolder` and whose SOFTWARE hive is mounted at
    // \Registry\Machine\<softwareMount>: reads its Windows folder, version,
    // bitness, machine GUID and names from the hive (and its SysWOW64
    // folder). Nothing else is read.
    static TargetMachine offlineInstallation(const std::wstring& reachedFolder, const std::wstring& softwareMount);
    // An offline installation described by what is known of it: its Windows
    // folder as reached and as it names it ("C:\Windows"), its mount, its
    // release (SystemFacts.h versionClassOf) and bitness.
    static TargetMachine describedOffline(const std::wstring& reachedFolder, const std::wstring& ownFolder,
                                          const std::wstring& softwareMount, uint32_t versionClass, bool wow64);

    const std::wstring& softwareMount() const { return softwareMount_; }
    // Offline: where the run mounted the installation's SYSTEM hive (empty
    // when it did not); machine keys below SYSTEM are read there.
    void setSystemMount(std::wstring mount) { systemMount_ = std::move(mount); }
    const std::wstring& systemMount() const { return systemMount_; }
    // The native path of its SOFTWARE hive: live "\Registry\Machine\SOFTWARE",
    // offline where the run mounted the installation's hive.
    std::wstring softwareHive() const
    {
        return offline_ ? L"\\Registry\\Machine\\" + softwareMount_ : std::wstring(L"\\Registry\\Machine\\SOFTWARE");
    }
    // Offline: what the hive says (empty when not there); live: this machine's.
    std::wstring machineGuid() const;
    std::wstring computerName() const;
    // Offline: the name its SYSTEM hive holds (read by the run, if at all).
    void setComputerName(std::wstring name) { computerName_ = std::move(name); }
    // "6.1.7601" or empty; the product's own name ("Windows 7 Professional").
    std::wstring versionText() const;
    const std::wstring& productName() const { return productName_; }

private:
    TargetMachine() = default;

    bool offline_ = false;
    std::wstring reachedFolder_;
    std::wstring ownFolder_;
    std::wstring softwareMount_;
    std::wstring systemMount_;
    uint32_t versionClass_ = 0;
    uint32_t major_ = 0, minor_ = 0, build_ = 0;
    bool wow64_ = false;
    std::wstring machineGuid_, computerName_, productName_;
    std::vector<std::wstring> userHives_;
};

// True when `folder` holds a Windows installation: a regular file
// System32\config\SOFTWARE below it (not a link, not a folder).
bool holdsWindowsInstallation(const std::wstring& folder);
