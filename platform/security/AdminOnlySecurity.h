#pragma once
// Security for an object that only the machine's administration may touch:
// owner Administrators, and a protected access list (it inherits nothing
// from the folder) of two entries granting the given rights to
// Administrators and to SYSTEM. For a file with FILE_ALL_ACCESS that is, in
// SDDL, "O:BAD:P(A;;FA;;;BA)(A;;FA;;;SY)".
//
// Built from the two well-known identifiers with calls every supported
// Windows has (no SDDL conversion, which the dynamic function table may
// lack), so it works the same from Windows 2000 on.
#include "base/HandleKinds.h"

#include <windows.h>

#include <cstdint>
#include <vector>

class AdminOnlySecurity {
public:
    // Builds the descriptor; valid() tells whether that worked (it fails only
    // when the system cannot allocate the identifiers).
    explicit AdminOnlySecurity(DWORD rights);
    // The descriptor points into the object itself: neither copied nor moved.
    AdminOnlySecurity(const AdminOnlySecurity&) = delete;
    AdminOnlySecurity& operator=(const AdminOnlySecurity&) = delete;

    bool valid() const { return valid_; }
    // Attributes to create an object with (not inheritable by child
    // processes); null when the descriptor could not be built. Borrowed: valid
    // while this object lives.
    SECURITY_ATTRIBUTES* attributes() { return valid_ ? &attributes_ : nullptr; }

private:
    UniqueSid admins_;
    UniqueSid system_;
    std::vector<uint8_t> acl_;
    SECURITY_DESCRIPTOR descriptor_;
    SECURITY_ATTRIBUTES attributes_;
    bool valid_ = false;
};
