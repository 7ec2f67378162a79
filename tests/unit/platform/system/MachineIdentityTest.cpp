// The machine's GUID and computer name, against the prefix's own values.
#include "platform/system/MachineIdentity.h"

#include <doctest/doctest.h>

#include <windows.h>

TEST_CASE("machineGuid: the 64-bit view's MachineGuid, as the documented registry functions read it")
{
    HKEY key = nullptr;
    // KEY_WOW64_64KEY makes the open read the 64-bit view whatever the bitness of the test binary,
    // so the stored value is the one machineGuid is expected to return.
    REQUIRE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0,
                          KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) == ERROR_SUCCESS);
    wchar_t stored[128] = {};
    // One wchar_t is held back from the size given to the query, so the zero-filled buffer keeps a
    // terminator even if the stored string has none.
    DWORD size = sizeof stored - sizeof(wchar_t);
    DWORD type = 0;
    const LONG read = RegQueryValueExW(key, L"MachineGuid", nullptr, &type, reinterpret_cast<BYTE*>(stored), &size);
    RegCloseKey(key);
    REQUIRE(read == ERROR_SUCCESS);
    REQUIRE(type == REG_SZ);

    const std::wstring guid = host::machineGuid();
    CHECK(guid.size() == 36);  // Wine writes a GUID without braces
    CHECK(guid == stored);
}

TEST_CASE("computerName: the NetBIOS name the system reports")
{
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD length = MAX_COMPUTERNAME_LENGTH + 1;
    REQUIRE(GetComputerNameW(name, &length));
    CHECK_FALSE(host::computerName().empty());
    // The comparison relies on the terminator in the zero-filled buffer, not on the length that
    // GetComputerNameW wrote back.
    CHECK(host::computerName() == name);
}
