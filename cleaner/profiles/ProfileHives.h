#pragma once
// The registry hives of user profiles whose owners are not signed in. Before
// the scans, every profile in the machine's profile list whose hive is not
// loaded gets its NTUSER.DAT mounted below \Registry\User under a name of
// the run's own (profileMountName: never the SID, where Windows' profile
// service loads the hive of a user who signs in meanwhile) and its
// UsrClass.dat beside it with "_Classes" appended, so that the scans treat it
// like a signed-in user's; afterwards every hive mounted here is unloaded
// again. What is mounted is also recorded in a volatile key of the cleaner's
// own below \Registry\Machine\SOFTWARE, so that a run interrupted with hives
// mounted has them unloaded by the next run (volatile keys, like mounted
// hives, vanish at restart).
//
// One INFO record per profile says what was done with it; a hive that cannot
// be unloaded gets an ERROR record naming the mount. A refused log write
// throws LoggerException out of mountUnloadedProfiles and unmountAll (never
// out of the destructor).
#include "cleaner/traversal/ScanRecords.h"
#include "platform/registry/HiveMountResult.h"
#include "platform/system/TargetMachine.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The name below \Registry\User at which the run of process `processId`
// mounts the NTUSER.DAT of the offline profile of `sid`: the program's own
// prefix, the SID and the process id ("DrevanixCleaner.S-1-5-21-1-2-3-1003.4242"),
// which no SID can be. Its class hive is mounted at the same name with
// "_Classes" appended.
std::wstring profileMountName(const std::wstring& sid, uint32_t processId);

// The user whose hive is mounted at `hive` below \Registry\User (a name
// without the "_Classes" suffix): a name starting with 'S' is taken as the
// SID itself (the hives Windows loads), a mount name of this program's (of
// any run) gives the SID it holds. False for any other name (".DEFAULT");
// `sid` is left alone then.
bool userOfHive(const std::wstring& hive, std::wstring& sid);

// A hive's name as its user's own, for what the run reports: a mount of this
// program's is named by its SID (with "_Classes" kept), any other name is
// given as it is.
std::wstring userHiveName(const std::wstring& hive);

class ProfileHives {
public:
    // Records go to `records` (its log and run report). `machine` is the
    // machine whose profiles are mounted; it must outlive the object. For an
    // offline installation its own profile list is read, every profile's
    // hive files are mounted (a hive loaded on this machine is never taken
    // for one of its users'), and its profile folders are reached where its
    // disk is now; the report and the records name each folder as the
    // installation does.
    ProfileHives(scanlog::Records& records, const TargetMachine& machine) : records_(&records), machine_(&machine) {}
    ProfileHives(ProfileHives&& other) noexcept
        : records_(other.records_),
          mounted_(std::move(other.mounted_)),
          files_(std::move(other.files_)),
          users_(std::move(other.users_)),
          done_(other.done_),
          machine_(other.machine_)
    {
        other.mounted_.clear();
    }
    ProfileHives& operator=(ProfileHives&&) = delete;
    ProfileHives(const ProfileHives&) = delete;
    ProfileHives& operator=(const ProfileHives&) = delete;
    // Unloads whatever is still mounted; records are written if the log
    // takes them, failures of the log are swallowed here.
    ~ProfileHives();

    // First unloads the mounts an interrupted run left, then mounts the
    // profiles that are not loaded. Only the first call does anything.
    void mountUnloadedProfiles();
    // Unloads every hive mounted by this object (a few tries each).
    void unmountAll();

    // The mounts made, as names below \Registry\User.
    const std::vector<std::wstring>& mounted() const { return mounted_; }
    // The names the users' own hives (NTUSER.DAT) were mounted at, in the
    // order of the profile list.
    std::vector<std::wstring> userMounts() const;
    // The hive file mounted at `name` (below \Registry\User) by this object;
    // empty when it mounted nothing there.
    std::wstring fileMountedAt(const std::wstring& name) const;
    // Where the user hive of `sid` is found below \Registry\User now: the
    // name this object mounted the profile at, else the SID itself (a
    // signed-in user's hive, or none).
    std::wstring hiveNameOf(const std::wstring& sid) const;

private:
    void unloadLeftovers();
    void mountProfile(const std::wstring& sid, const std::wstring& profileDirectory, const std::wstring& reached);
    // Loads `file` at `name`; on failure `failure` tells what failed.
    bool mount(const std::wstring& name, const std::wstring& file, HiveMountResult& failure);

    scanlog::Records* records_;
    std::vector<std::wstring> mounted_;
    std::vector<std::pair<std::wstring, std::wstring>> files_;  // mount name and hive file of each load
    std::vector<std::pair<std::wstring, std::wstring>> users_;  // SID and mount name of each profile mounted
    bool done_ = false;
    const TargetMachine* machine_;
};
