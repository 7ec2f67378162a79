#include "cleaner/traversal/RegistryFailures.h"

#include "cleaner/traversal/ScanRecords.h"
#include "platform/registry/NativeRegistry.h"
#include "report/RunReport.h"

#include <cwchar>

namespace registryfailures {

namespace {
unsigned failures = 0;
}  // namespace

std::wstring statusText(const RegistryResult& result)
{
    const long status = result.code();
    wchar_t text[16];
    std::swprintf(text, 16, L"0x%08lX", static_cast<unsigned long>(status));
    return text;
}

void keyUnreadable(const std::wstring& path, const RegistryResult& result)
{
    scanlog::error(L"Could not open key [" + path + L"] (status " + statusText(result) + L")");
    report::runReport().noteUnreadableKey(path, static_cast<uint32_t>(result.code()));
}

void valueChangeFailed(const std::wstring& keyPath, const std::wstring& valueName, const RegistryResult& result)
{
    ++failures;
    scanlog::error(L"Failed to change value [" + keyPath + L"\\" + valueName + L"] (status " + statusText(result) +
                   L")");
}

void keyDeletionFailed(const std::wstring& path, const RegistryResult& result)
{
    ++failures;
    if (result.treeTooDeep())
        scanlog::error(L"Key tree too deep to delete [" + path + L"]");
    else
        scanlog::error(L"Failed to delete key [" + path + L"] (status " + statusText(result) + L")");
}

unsigned changeFailures() { return failures; }

}  // namespace registryfailures
