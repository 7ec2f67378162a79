#pragma once
// What the registry walks could not do: a key that stays unreadable after
// the take-over, a value or key that could not be changed or deleted. Each
// gets one ERROR record naming the key and the status, and is counted, so
// that a cleaning pass that left part of the threat behind does not end as a
// success. A refused log write throws LoggerException.
#include "platform/registry/RegistryResult.h"

#include <string>

namespace registryfailures {

// "Could not open key [<path>] (status 0x<8 hex digits>)", and the key is
// listed among the run report's unreadable keys. Statuses that say the key
// is simply not there are not failures; callers filter them.
void keyUnreadable(const std::wstring& path, const RegistryResult& result);
// "Failed to change value [<key path>\<name>] (status 0x...)".
void valueChangeFailed(const std::wstring& keyPath, const std::wstring& valueName, const RegistryResult& result);
// "Failed to delete key [<path>] (status 0x...)", or for a tree nested too
// deep "Key tree too deep to delete [<path>]".
void keyDeletionFailed(const std::wstring& path, const RegistryResult& result);

// Failures recorded by this process so far (unreadable keys not counted:
// they are reported, not failed removals).
unsigned changeFailures();

// The status as "0x" and eight upper-case hexadecimal digits.
std::wstring statusText(const RegistryResult& result);

}  // namespace registryfailures
