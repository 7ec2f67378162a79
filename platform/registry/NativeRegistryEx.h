#pragma once
// A key object that, when create/open is denied, takes the key over
// (owner Administrators, access list Administrators and SYSTEM with full
// control) and tries once more; see SecurityOverride.h. This is the one
// place that decides when a key is taken over.
//
// The take-over rewrites a key's security for good, so `open` postpones it
// while the key can at least be read: when the requested rights are denied
// but reading is allowed (keys that grant administrators read access only),
// the key is opened for reading and `access` still records the requested
// mask. The take-over then happens just before the first change of that key,
// and never for a key that is only looked at. A key that cannot even be read
// is taken over at once.
//
// A key opened below a parent handle and held for reading keeps that parent
// handle, borrowed, for its postponed take-over: the parent must stay open
// while this object may still change the key (the traversal keeps parents
// open for the whole visit of their children).
#include "platform/registry/NativeRegistry.h"

class NativeRegistryEx : public NativeRegistry {
public:
    NativeRegistryEx() = default;
    NativeRegistryEx(NativeRegistryEx&&) = default;
    NativeRegistryEx& operator=(NativeRegistryEx&&) = default;

    RegistryResult create(HANDLE parent, const std::wstring& path, uint32_t* disposition, uint32_t access,
                          uint32_t options) override;
    RegistryResult open(HANDLE parent, const std::wstring& path, uint32_t access, uint32_t attributes = 0) override;

    // True while the key is held for reading only and its take-over waits
    // for the first change.
    bool takeOverPending() const { return pendingParent_ != nullptr || pendingFullPath_; }

protected:
    RegistryResult prepareForWrite() override;

private:
    void clearPending()
    {
        pendingParent_ = nullptr;
        pendingFullPath_ = false;
    }

    HANDLE pendingParent_ = nullptr;  // borrowed parent of a relative path held for reading
    bool pendingFullPath_ = false;    // a full path held for reading
};
