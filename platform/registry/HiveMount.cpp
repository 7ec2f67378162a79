#include "platform/registry/HiveMount.h"

#include "platform/security/Privileges.h"
#include "base/DynamicFunctions.h"
#include "base/HandleKinds.h"
#include "platform/registry/NativeRegistry.h"

#include <windows.h>

// The backup and restore privileges are enabled for one call each, and
// given back their earlier state after it.

long loadUserHive(const std::wstring& name, const std::wstring& file)
{
    PrivilegeScope privileges(L"SeBackupPrivilege", L"SeRestorePrivilege");
    return RegLoadKeyW(HKEY_USERS, name.c_str(), file.c_str());
}

long unloadUserHive(const std::wstring& name)
{
    PrivilegeScope privileges(L"SeBackupPrivilege", L"SeRestorePrivilege");
    return RegUnLoadKeyW(HKEY_USERS, name.c_str());
}

#ifdef DREVANIX_TEST_SEAMS
long saveUserHive(const std::wstring& name, const std::wstring& file)
{
    PrivilegeScope privileges(L"SeBackupPrivilege", L"SeRestorePrivilege");
    UniqueRegKey key;
    const long error = dyn::RegOpenKeyExW(HKEY_USERS, name.c_str(), 0, KEY_READ, key.receive());
    if (error != ERROR_SUCCESS) return error;
    return RegSaveKeyW(key.get(), file.c_str(), nullptr);
}
#endif

bool userHiveMounted(const std::wstring& name)
{
    NativeRegistry key;
    return key.open(nullptr, L"\\Registry\\User\\" + name, keyReadAccess | keyWow64_64).ok();
}

long loadMachineHive(const std::wstring& name, const std::wstring& file)
{
    PrivilegeScope privileges(L"SeBackupPrivilege", L"SeRestorePrivilege");
    return RegLoadKeyW(HKEY_LOCAL_MACHINE, name.c_str(), file.c_str());
}

long unloadMachineHive(const std::wstring& name)
{
    PrivilegeScope privileges(L"SeBackupPrivilege", L"SeRestorePrivilege");
    return RegUnLoadKeyW(HKEY_LOCAL_MACHINE, name.c_str());
}

bool machineHiveMounted(const std::wstring& name)
{
    NativeRegistry key;
    return key.open(nullptr, L"\\Registry\\Machine\\" + name, keyReadAccess | keyWow64_64).ok();
}

#ifdef DREVANIX_TEST_SEAMS
long saveMachineHive(const std::wstring& name, const std::wstring& file)
{
    PrivilegeScope privileges(L"SeBackupPrivilege", L"SeRestorePrivilege");
    UniqueRegKey key;
    const long error =
        dyn::RegOpenKeyExW(HKEY_LOCAL_MACHINE, name.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, key.receive());
    if (error != ERROR_SUCCESS) return error;
    return RegSaveKeyW(key.get(), file.c_str(), nullptr);
}
#endif
