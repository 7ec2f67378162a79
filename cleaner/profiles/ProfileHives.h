#pragma once
// The registry hives of user profiles whose owners are not signed in. Before
// the scans, every profile in the machine's profile list whose hive is not
// loaded gets its NTUSER.DAT mounted at \Registry\User\<SID> (and its
// UsrClass.dat at \Registry\User\<SID>_Classes), so that the scans treat it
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

#include <string>
#include <utility>
#include <vector>

class ProfileHives {
public:
    // Records go to `records` (its log and run report).
    explicit ProfileHives(scanlog::Records& records) : records_(&records) {}
    ProfileHives(ProfileHives&& other) noexcept
        : records_(other.records_),
          mounted_(std::move(other.mounted_)),
          files_(std::move(other.files_)),
          done_(other.done_)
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
    // The hive file mounted at `name` (below \Registry\User) by this object;
    // empty when it mounted nothing there.
    std::wstring fileMountedAt(const std::wstring& name) const;

private:
    void unloadLeftovers();
    void mountProfile(const std::wstring& sid, const std::wstring& profileDirectory);
    bool mount(const std::wstring& name, const std::wstring& file, long& error);

    scanlog::Records* records_;
    std::vector<std::wstring> mounted_;
    std::vector<std::pair<std::wstring, std::wstring>> files_;  // mount name and hive file of each load
    bool done_ = false;
};
