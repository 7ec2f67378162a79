#pragma once
// What the registry walks could not do: a key that stays unreadable after
// the take-over, a value or key that could not be changed or deleted. Each
// gets one ERROR record naming the key and the status in the run's
// `records`, and is counted there (Records::changeFailures), so
// that a cleaning pass that left part of the threat behind does not end as a
// success. A refused log write throws LoggerException.
#include "cleaner/traversal/ScanRecords.h"
#include "platform/registry/RegistryResult.h"

#include <string>

namespace registryfailures {

// "Could not open key [<path>] (status 0x<8 hex digits>)", and the key is
// listed among the run report's unreadable keys and among the places the run
// could not read (Records::placeNotRead). Statuses that say the key is simply
// not there are not failures; callers filter them.
void keyUnreadable(scanlog::Records& records, const std::wstring& path, const RegistryResult& result);
// "Could not list key [<path>] (status 0x...)": an open key whose subkeys or
// values could not all be listed; noted as keyUnreadable notes it.
void keyNotListed(scanlog::Records& records, const std::wstring& path, const RegistryResult& result);
// "Failed to change value [<key path>\<name>] (status 0x...)", or for a
// change not tried because the value could not be kept first
// "Failed to change value [...]: it could not be kept first, so it was left
// as it is", and for a value that no longer held what its change was
// decided on "...: it changed since it was read, so it was left as it is".
void valueChangeFailed(scanlog::Records& records, const std::wstring& keyPath, const std::wstring& valueName,
                       const RegistryResult& result);
// "Failed to delete key [<path>] (status 0x...)", for a tree nested too
// deep "Key tree too deep to delete [<path>]", and for a key not kept first
// "Failed to delete key [<path>]: it could not be kept first, so it was
// left as it is".
void keyDeletionFailed(scanlog::Records& records, const std::wstring& path, const RegistryResult& result);

// The status as "0x" and eight upper-case hexadecimal digits.
std::wstring statusText(const RegistryResult& result);

}  // namespace registryfailures
