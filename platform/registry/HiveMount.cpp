#include "platform/registry/HiveMount.h"

#include "platform/security/Privileges.h"
#include "base/DynamicFunctions.h"
#include "base/HandleKinds.h"
#include "platform/registry/NativeRegistry.h"

#include <windows.h>

namespace {

// Backup first, then restore; enabled for one call, disabled after it.
class HivePrivileges {
public:
    HivePrivileges()
    {
        switchOwnPrivilege(L"SeBackupPrivilege", true);
        switchOwnPrivilege(L"SeRestorePrivilege", true);
    }
    ~HivePrivileges()
    {
        switchOwnPrivilege(L"SeBackupPrivilege", false);
        switchOwnPrivilege(L"SeRestorePrivilege", false);
    }
    HivePrivileges(const HivePrivileges&) = delete;
    HivePrivileges& operator=(const HivePrivileges&) = delete;
};

}  // namespace

long loadUserHive(const std::wstring& name, const std::wstring& file)
{
    HivePrivileges privileges;
    return RegLoadKeyW(HKEY_USERS, name.c_str(), file.c_str());
}

long unloadUserHive(const std::wstring& name)
{
    HivePrivileges privileges;
    return RegUnLoadKeyW(HKEY_USERS, name.c_str());
}

#ifdef DREVANIX_TEST_SEAMS
long saveUserHive(const std::wstring& name, const std::wstring& file)
{
    HivePrivileges privileges;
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
