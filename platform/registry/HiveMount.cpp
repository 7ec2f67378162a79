/*
 * Loads and unloads registry hive files under HKEY_USERS or HKEY_LOCAL_MACHINE, and in test builds
 * saves them; each call returns a HiveMountResult holding the operation, the key name and the
 * system's error code. The repeated unloads retry a failing unload after a pause, and ask the
 * native registry whether the name is still mounted before trying again.
 */
#include "platform/registry/HiveMount.h"

#include "platform/security/Privileges.h"
#include "base/DynamicFunctions.h"
#include "base/HandleKinds.h"
#include "platform/registry/NativeRegistry.h"

#include <windows.h>

// The backup and restore privileges are enabled for one call each, and
// given back their earlier state after it.

HiveMountResult loadUserHive(const std::wstring& name, const std::wstring& file)
{
    // The scope is built before the load and destroyed once the return expression has run, so both
    // privileges are held for the whole RegLoadKeyW call.
    PrivilegeScope privileges(L"SeBackupPrivilege", L"SeRestorePrivilege");
    return {HiveMountResult::Operation::Load, name, RegLoadKeyW(HKEY_USERS, name.c_str(), file.c_str())};
}

HiveMountResult unloadUserHive(const std::wstring& name)
{
    PrivilegeScope privileges(L"SeBackupPrivilege", L"SeRestorePrivilege");
    return {HiveMountResult::Operation::Unload, name, RegUnLoadKeyW(HKEY_USERS, name.c_str())};
}

#ifdef DREVANIX_TEST_SEAMS
HiveMountResult saveUserHive(const std::wstring& name, const std::wstring& file)
{
    PrivilegeScope privileges(L"SeBackupPrivilege", L"SeRestorePrivilege");
    UniqueRegKey key;
    // A failed open is returned as the Save result's error, so the caller sees the same operation
    // whether the open or the save failed.
    const long error = dyn::RegOpenKeyExW(HKEY_USERS, name.c_str(), 0, KEY_READ, key.receive());
    if (error != ERROR_SUCCESS) return {HiveMountResult::Operation::Save, name, error};
    return {HiveMountResult::Operation::Save, name, RegSaveKeyW(key.get(), file.c_str(), nullptr)};
}
#endif

namespace {

// Gives error 0 when an unload succeeds or the name is no longer mounted, so a hive already
// unloaded by someone else counts as done. With zero or fewer tries, nothing is called and error 0
// is returned.
template <typename Unload, typename Mounted>
HiveMountResult unloadRepeatedly(const std::wstring& name, int tries, unsigned pauseMs, Unload unload,
                                 Mounted mounted)
{
    HiveMountResult result(HiveMountResult::Operation::Unload, name, 0);
    for (int attempt = 0; attempt < tries; ++attempt) {
        if (attempt > 0) Sleep(pauseMs);
        result = unload(name);
        // With 3 tries and 500 ms: three failed unloads while still mounted sleep 1000 ms in all
        // and return the third failure.
        if (result.ok() || !mounted(name)) return HiveMountResult(HiveMountResult::Operation::Unload, name, 0);
    }
    return result;
}

}  // namespace

HiveMountResult unloadUserHiveRepeatedly(const std::wstring& name, int tries, unsigned pauseMs)
{
    return unloadRepeatedly(name, tries, pauseMs, unloadUserHive, userHiveMounted);
}

HiveMountResult unloadMachineHiveRepeatedly(const std::wstring& name, int tries, unsigned pauseMs)
{
    return unloadRepeatedly(name, tries, pauseMs, unloadMachineHive, machineHiveMounted);
}

bool userHiveMounted(const std::wstring& name)
{
    NativeRegistry key;
    // Any failed open reads as not mounted, whatever the reason.
    return key.open(nullptr, L"\\Registry\\User\\" + name, keyReadAccess | keyWow64_64).ok();
}

HiveMountResult loadMachineHive(const std::wstring& name, const std::wstring& file)
{
    PrivilegeScope privileges(L"SeBackupPrivilege", L"SeRestorePrivilege");
    return {HiveMountResult::Operation::Load, name, RegLoadKeyW(HKEY_LOCAL_MACHINE, name.c_str(), file.c_str())};
}

HiveMountResult unloadMachineHive(const std::wstring& name)
{
    PrivilegeScope privileges(L"SeBackupPrivilege", L"SeRestorePrivilege");
    return {HiveMountResult::Operation::Unload, name, RegUnLoadKeyW(HKEY_LOCAL_MACHINE, name.c_str())};
}

bool machineHiveMounted(const std::wstring& name)
{
    NativeRegistry key;
    return key.open(nullptr, L"\\Registry\\Machine\\" + name, keyReadAccess | keyWow64_64).ok();
}

#ifdef DREVANIX_TEST_SEAMS
HiveMountResult saveMachineHive(const std::wstring& name, const std::wstring& file)
{
    PrivilegeScope privileges(L"SeBackupPrivilege", L"SeRestorePrivilege");
    UniqueRegKey key;
    // Opens the 64-bit view, unlike the user save.
    const long error =
        dyn::RegOpenKeyExW(HKEY_LOCAL_MACHINE, name.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, key.receive());
    if (error != ERROR_SUCCESS) return {HiveMountResult::Operation::Save, name, error};
    return {HiveMountResult::Operation::Save, name, RegSaveKeyW(key.get(), file.c_str(), nullptr)};
}
#endif
