/*
 * Writes the ERROR records of registry failures, and statusText formats every status they show.
 * Unreadable and unlistable keys also get a report entry and a not-read place. Change and deletion
 * failures are counted in Records::changeFailures before their record is written. They test the
 * result's special cases first and fall back to the hexadecimal status.
 */
#include "cleaner/traversal/RegistryFailures.h"

#include "platform/registry/NativeRegistry.h"

#include <cwchar>

namespace registryfailures {

std::wstring statusText(const RegistryResult& result)
{
    // A path that names no key has no status code worth showing, so it is given words instead of
    // hex.
    if (result.namedNoKey()) return L"none: the path names no key";
    const long status = result.code();
    wchar_t text[16];
    // Zero-padded to eight upper-case digits: 5 becomes "0x00000005". Ten characters plus the
    // terminator fit in 16.
    std::swprintf(text, 16, L"0x%08lX", static_cast<unsigned long>(status));
    return text;
}

void keyUnreadable(scanlog::Records& records, const std::wstring& path, const RegistryResult& result)
{
    records.error(L"Could not open key [" + path + L"] (status " + statusText(result) + L")");
    records.report().noteUnreadableKey(path, static_cast<uint32_t>(result.code()));
    records.placeNotRead(report::PlaceKind::Key, path, L"status " + statusText(result));
}

void keyNotListed(scanlog::Records& records, const std::wstring& path, const RegistryResult& result)
{
    records.error(L"Could not list key [" + path + L"] (status " + statusText(result) + L")");
    records.report().noteUnreadableKey(path, static_cast<uint32_t>(result.code()));
    records.placeNotRead(report::PlaceKind::Key, path, L"status " + statusText(result));
}

void valueChangeFailed(scanlog::Records& records, const std::wstring& keyPath, const std::wstring& valueName,
                       const RegistryResult& result)
{
    // The count comes before the log write, so it stays counted even if that write throws.
    ++records.changeFailures;
    const std::wstring value = L"Failed to change value [" + keyPath + L"\\" + valueName + L"]";
    if (result.wasNotTried())
        records.error(value + L": it could not be kept first, so it was left as it is");
    else if (result.wasChangedSinceRead())
        records.error(value + L": it changed since it was read, so it was left as it is");
    else
        records.error(value + L" (status " + statusText(result) + L")");
}

void keyDeletionFailed(scanlog::Records& records, const std::wstring& path, const RegistryResult& result)
{
    ++records.changeFailures;
    // Depth is tested first, so a too-deep tree's message never carries a status.
    if (result.treeTooDeep())
        records.error(L"Key tree too deep to delete [" + path + L"]");
    else if (result.wasNotTried())
        records.error(L"Failed to delete key [" + path + L"]: it could not be kept first, so it was left as it is");
    else
        records.error(L"Failed to delete key [" + path + L"] (status " + statusText(result) + L")");
}

}  // namespace registryfailures
