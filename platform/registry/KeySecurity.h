#pragma once
// A registry key's owner, group and access list as self-relative security
// descriptor bytes: read, written back, shown as SDDL, judged, and derived
// from a parent for a key whose own list only locks everyone out.
#include "platform/registry/RegistryResult.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

using SecurityBytes = std::vector<uint8_t>;

// Reads the owner, group and access list of an open key (the handle needs
// READ_CONTROL) into `descriptor`, self-relative. `descriptor` is left alone
// on failure.
RegistryResult readKeySecurity(HANDLE key, SecurityBytes& descriptor);
// Sets exactly the parts `descriptor` holds (owner, group, access list with
// its protection and inheritance flags) on an open key (the handle needs
// WRITE_OWNER and WRITE_DAC). The restore privilege is enabled for the call,
// so an owner other than the caller can be set; it is disabled again after.
RegistryResult writeKeySecurity(HANDLE key, const SecurityBytes& descriptor);

// The descriptor as SDDL ("O:BAD:P(A;;KR;;;SY)"), owner, group and access
// list; empty when it cannot be converted.
std::wstring securityText(const SecurityBytes& descriptor);
// The owner ("O:BA") and the access list ("D:P(...)") parts alone.
std::wstring ownerText(const SecurityBytes& descriptor);
std::wstring accessListText(const SecurityBytes& descriptor);

// True when the access list is a lock against the machine's own
// administration: an administrator's token (Administrators and the groups
// every signed-in administrator holds: Users, Everyone, LOCAL, Authenticated
// Users, INTERACTIVE, This Organization) may neither read nor change the key
// and SYSTEM may not change it. Windows never sets such a list on its keys
// (its protected keys let Administrators read). False for a key the
// installer service owns, for a descriptor without an access list (everyone
// may do all) and for one that cannot be parsed.
bool shutsOutAdministration(const SecurityBytes& descriptor);

// A descriptor for a key whose lock gives way: owner Administrators, the
// group of `own`, and an access list made of what `parent` passes down to a
// subkey: its container-inheritable entries (and object-inheritable ones,
// kept inherit-only), each marked inherited, a creator-owner entry given to
// Administrators, the list not protected. False when either descriptor
// cannot be parsed or the result cannot be built; `out` is left alone then.
bool inheritedDescriptor(const SecurityBytes& parent, const SecurityBytes& own, SecurityBytes& out);

// The full native name of an open key as the system reports it
// ("\REGISTRY\MACHINE\SOFTWARE\..."); empty when it cannot be queried.
std::wstring keyObjectName(HANDLE key);
