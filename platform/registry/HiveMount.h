#pragma once
// Loading and unloading registry hive files below \Registry\User (HKEY_USERS)
// through the documented registry functions. The backup and restore
// privileges are enabled for each call and disabled again afterwards.
// Nothing here writes log records: the callers record what happened.
#include "platform/registry/HiveMountResult.h"

#include <string>

// Each call answers what it tried and the system's error.
//
// Loads the hive file `file` (a Win32 path) at \Registry\User\<name>.
// The file must exist: the caller checks, since the system would create an
// empty hive for a missing one.
HiveMountResult loadUserHive(const std::wstring& name, const std::wstring& file);

// Unloads \Registry\User\<name>. Every handle into the hive must be closed
// first.
HiveMountResult unloadUserHive(const std::wstring& name);

#ifdef DREVANIX_TEST_SEAMS
// Test build only: writes the hive mounted at \Registry\User\<name> to
// `file` (which must not exist yet).
HiveMountResult saveUserHive(const std::wstring& name, const std::wstring& file);
#endif

// Unloads \Registry\User\<name>, trying `tries` times `pauseMs` apart while
// it is still mounted (a handle another thread or the system holds into
// the hive goes soon). Succeeds once nothing is mounted there any more; a
// failure names the last try's error.
HiveMountResult unloadUserHiveRepeatedly(const std::wstring& name, int tries, unsigned pauseMs);

// True when \Registry\User\<name> exists (a hive is mounted there).
bool userHiveMounted(const std::wstring& name);

// The same below \Registry\Machine (HKEY_LOCAL_MACHINE), where the hive of
// an installation that is not running is mounted: load, unload, whether
// something is there, and (test build) save.
HiveMountResult loadMachineHive(const std::wstring& name, const std::wstring& file);
HiveMountResult unloadMachineHive(const std::wstring& name);
HiveMountResult unloadMachineHiveRepeatedly(const std::wstring& name, int tries, unsigned pauseMs);
bool machineHiveMounted(const std::wstring& name);
#ifdef DREVANIX_TEST_SEAMS
HiveMountResult saveMachineHive(const std::wstring& name, const std::wstring& file);
#endif
