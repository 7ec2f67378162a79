#pragma once
// Loading and unloading registry hive files below \Registry\User (HKEY_USERS)
// through the documented registry functions. The backup and restore
// privileges are enabled for each call and disabled again afterwards.
// Nothing here writes log records: the callers record what happened.
#include <string>

// Loads the hive file `file` (a Win32 path) at \Registry\User\<name>.
// The file must exist: the caller checks, since the system would create an
// empty hive for a missing one. Returns the Win32 error (0 on success).
[[nodiscard]] long loadUserHive(const std::wstring& name, const std::wstring& file);

// Unloads \Registry\User\<name>. Every handle into the hive must be closed
// first. Returns the Win32 error (0 on success).
[[nodiscard]] long unloadUserHive(const std::wstring& name);

#ifdef DREVANIX_TEST_SEAMS
// Test build only: writes the hive mounted at \Registry\User\<name> to
// `file` (which must not exist yet). Returns the Win32 error (0 on success).
[[nodiscard]] long saveUserHive(const std::wstring& name, const std::wstring& file);
#endif

// True when \Registry\User\<name> exists (a hive is mounted there).
bool userHiveMounted(const std::wstring& name);

// The same below \Registry\Machine (HKEY_LOCAL_MACHINE), where the hive of
// an installation that is not running is mounted: load, unload, whether
// something is there, and (test build) save.
[[nodiscard]] long loadMachineHive(const std::wstring& name, const std::wstring& file);
[[nodiscard]] long unloadMachineHive(const std::wstring& name);
bool machineHiveMounted(const std::wstring& name);
#ifdef DREVANIX_TEST_SEAMS
[[nodiscard]] long saveMachineHive(const std::wstring& name, const std::wstring& file);
#endif
