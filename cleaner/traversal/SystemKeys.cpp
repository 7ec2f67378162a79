#include "cleaner/traversal/SystemKeys.h"

#include "base/CaseFolding.h"
#include "platform/security/MachineSecret.h"

namespace {
const wchar_t* const systemSoftwareKeys[] = {
    L"appdatalow", L"classes", L"clients", L"microsoft", L"policies", L"registeredapplications", L"wow6432node",
};
}  // namespace

bool isSystemSoftwareKey(const std::wstring& name)
{
    const std::wstring lower = asciiLower(name);
    for (const wchar_t* key : systemSoftwareKeys)
        if (lower == key) return true;
    // The store of the machine's undo journal key is the cleaner's own.
    return lower == asciiLower(kMachineSecretKeyName);
}
