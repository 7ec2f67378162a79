#pragma once
// An installation of Windows that is not running, opened for one run: its
// SOFTWARE hive (System32\config\SOFTWARE below its Windows folder) mounted
// at \Registry\Machine\<a name of the run's own> ("DrevanixCleaner.Offline.
// <process id>", never SOFTWARE or another name the system uses), described
// for the scans (TargetMachine), and unloaded again when the object goes or
// close() is called, on every way out of the run.
//
// Nothing here touches the machine the program runs on beyond the mount
// itself, and the unloading of such mounts a stopped run left behind. A refused log write throws LoggerException out of open and close
// (never out of the destructor).
#include "cleaner/traversal/ScanRecords.h"
#include "platform/system/TargetMachine.h"

#include <string>

class OfflineInstallation {
public:
    explicit OfflineInstallation(scanlog::Records& records) : records_(records) {}
    OfflineInstallation(const OfflineInstallation&) = delete;
    OfflineInstallation& operator=(const OfflineInstallation&) = delete;
    ~OfflineInstallation();

    // Opens the installation whose Windows folder is `windowsFolder` (a
    // Win32 path, made full here) and describes it in `machine`. False, with
    // an ERROR record and nothing mounted, when the folder holds no
    // installation (no regular file System32\config\SOFTWARE) or its hive
    // cannot be mounted. Refused as well, with the reason (refusal()): the
    // Windows folder of the running system under any name (decided by the
    // folder's identity and by its SOFTWARE hive's, not by spelling), and a
    // hive that loads but lacks what every installation has (the version
    // key with its Windows folder, the profile list): not a Windows
    // installation, or a damaged one.
    bool open(const std::wstring& windowsFolder, TargetMachine& machine);
    // Why open refused the folder; empty when it did not, or when it holds
    // no installation at all.
    const std::wstring& refusal() const { return refusal_; }
    // Unloads the hive (a few tries); an ERROR record when it stays mounted.
    void close();

    // The name below \Registry\Machine the run mounts the hive at.
    static std::wstring mountName(uint32_t processId);
    // The name its SYSTEM hive is mounted at beside the SOFTWARE hive's
    // `softwareMount` (empty when that is no mount name of the run's).
    static std::wstring systemMountOf(const std::wstring& softwareMount);

private:
    // Unloads the hives of this program's that a stopped run left mounted
    // below \Registry\Machine (an INFO record each, an ERROR record for one
    // that stays).
    void unloadLeftovers();

    // Refuses the folder: `reason` in an ERROR record, kept for refusal().
    bool refuse(const std::wstring& reason);

    scanlog::Records& records_;
    std::wstring mount_;
    std::wstring systemMount_;
    std::wstring refusal_;
};
