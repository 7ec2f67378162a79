// Prints what the application driver's platform code sees inside a Wine
// prefix, for end-to-end tests:
//   app_probe facts   version record, class and WoW64 facts
//   app_probe coinit  the answer of CoInitializeEx through the dynamic table
//                     and whether both ole32.dll slots were filled
#include "base/DynamicFunctions.h"
#include "platform/system/SystemFacts.h"

#include <cstdio>
#include <cstring>
#include <string>

int wmain(int argc, wchar_t** argv)
{
    const std::wstring command = argc > 1 ? argv[1] : L"";
    if (command == L"facts") {
        const SystemFacts facts = querySystemFacts();
        const OsVersionInfo v = queryOsVersion();
        printf("major=%u minor=%u build=%u sp=%u product=%u class=0x%X wow64=%d registryWow64=%d classesWow64=%d "
               "osVersionClass=0x%X\n",
               v.major, v.minor, v.build, v.servicePackMajor, v.productType, v.versionClass, isWow64() ? 1 : 0,
               facts.registryWow64 ? 1 : 0, facts.classesWow64 ? 1 : 0, facts.versionClass);
        return 0;
    }
    if (command == L"coinit") {
        const HRESULT hr = dyn::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        int filled = 0, replaced = 0;
        for (const auto& slot : dyn::describeSlots()) {
            if (std::wstring(slot.library) != L"ole32.dll" || !slot.resolved) continue;
            ++filled;
            if (slot.current == slot.replacement) ++replaced;
        }
        printf("CoInitializeEx=0x%08lX resolved=%d replaced=%d\n", static_cast<unsigned long>(hr), filled, replaced);
        return 0;
    }
    printf("usage: app_probe facts|coinit\n");
    return 1;
}
