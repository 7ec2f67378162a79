#pragma once
// A key object that, when create/open is denied, gets in with the least
// change to the key's security, and puts that security back when it lets
// the key go. This is the one place that decides when a key is taken over
// (see SecurityOverride.h for the take-over itself).
//
// When the requested rights are denied, `open` first tries to hold the key
// for reading: plainly, then with backup semantics (which reads a key
// without looking at its access list and changes nothing; Windows 7 and
// later). `access` still records the requested mask, and the take-over
// happens just before the first change of that key that needs a right the
// key denies (a change whose right the key grants reopens it with that right
// instead), never for a key that is only looked at. A key that cannot be
// read either way is taken over at once.
//
// A taken-over key gets back what it held (owner, group and access list,
// byte for byte) as soon as the object lets it go: when it is closed, opens
// another key, is assigned to or destroyed. A deleted key needs nothing
// back. One exception: a key that was changed and whose access list shut
// Administrators and SYSTEM out (the lock a threat puts on its keys, see
// shutsOutAdministration) gets the entries its parent passes down instead
// (as the parent held them before its own take-over), unless those would
// lock administration out just the same: then the lock goes back as found.
// Every take-over and put-back is announced with its result to the run's
// KeyTakeOvers (KeySecurityEvents.h), whose keeper keeps the key's security
// before it is taken over; a key deleted meanwhile through another handle
// needs nothing. The object reaches the run's KeyTakeOvers through the
// pointer whoever opens it gives it (null: take-overs are heard and kept by
// nobody); a key it opens below its own (a tree deletion's subkeys) gets the
// same.
//
// A key opened below a parent handle and held for reading keeps that parent
// handle, borrowed, for its postponed take-over: the parent must stay open
// while this object may still change the key (the traversal keeps parents
// open for the whole visit of their children). A step down from the
// object's own key keeps that parent itself for as long.
//
// A tree deletion opens every subkey with NativeRegistryEx objects, so a
// locked subkey is taken over the same way (announced, and kept first by
// the keeper) before it goes; one that stays because the deletion stopped
// gets its security back like any other.
#include "platform/registry/KeySecurity.h"
#include "platform/registry/KeySecurityEvents.h"
#include "platform/registry/NativeRegistry.h"

#include <memory>
#include <vector>

class NativeRegistryEx : public NativeRegistry {
public:
    NativeRegistryEx() = default;
    // Takes keys over for the run `takeOvers` belongs to (may be null); it
    // must outlive the object.
    explicit NativeRegistryEx(KeyTakeOvers* takeOvers) : takeOvers_(takeOvers) {}
    NativeRegistryEx(NativeRegistryEx&& other) noexcept;
    NativeRegistryEx& operator=(NativeRegistryEx&& other) noexcept;
    ~NativeRegistryEx() override;

    RegistryResult create(HANDLE parent, const std::wstring& path, uint32_t* disposition, uint32_t access,
                          uint32_t options) override;
    RegistryResult open(HANDLE parent, const std::wstring& path, uint32_t access, uint32_t attributes = 0) override;
    // Puts a taken-over key's security back, then closes it.
    void close() override;

    // The run's take-overs this object takes part in (null: none).
    KeyTakeOvers* takeOvers() const { return takeOvers_; }
    void setTakeOvers(KeyTakeOvers* takeOvers) { takeOvers_ = takeOvers; }

    // True while the key is held for reading only and its take-over waits
    // for the first change.
    bool takeOverPending() const { return pendingParent_ != nullptr || pendingFullPath_; }
    // True while the held key was taken over and its security waits to be
    // put back.
    bool securityTakenOver() const { return taken_; }
    // What a taken-over key held before the take-over; null when the held
    // key was not taken over.
    const SecurityBytes* securityBeforeTakeOver() const { return taken_ ? &original_ : nullptr; }

    // Keeps `key`, a key below this one that was taken over (to be read
    // whole before this key's tree is deleted), open and taken over for as
    // long as this object holds its own key: the change that follows meets
    // it open to administrators instead of taking it over a second time.
    // Held keys are let go in the order they were handed over (a key read
    // whole hands over the keys below it before itself), before this key's
    // own security goes back; one deleted meanwhile needs nothing back.
    void holdTakenOverBelow(NativeRegistryEx&& key);

protected:
    RegistryResult prepareForWrite(uint32_t needed) override;
    void afterChange(bool keyGone) override;
    std::unique_ptr<NativeRegistry> newSubkeyObject() const override
    {
        return std::make_unique<NativeRegistryEx>(takeOvers_);
    }

private:
    void clearPending()
    {
        pendingParent_ = nullptr;
        pendingFullPath_ = false;
        heldRights_ = 0;
        ownedParent_.reset();
    }
    // What open does once the requested rights were denied: hold the key
    // for reading (plainly, then with backup semantics) or take it over.
    RegistryResult openDenied(HANDLE parent, const std::wstring& path, uint32_t access, uint32_t attributes);
    // Records a completed take-over of the held key.
    void tookOver(SecurityBytes original);
    // Lets the held keys below go, then puts the held key's security back
    // (see above) if it was taken over.
    void restoreSecurity();
    void releaseHeldBelow();

    KeyTakeOvers* takeOvers_ = nullptr;  // the run's take-overs; may be null
    HANDLE pendingParent_ = nullptr;  // borrowed parent of a relative path held for reading
    bool pendingFullPath_ = false;    // a full path held for reading
    uint32_t heldRights_ = 0;         // what the held handle grants while the take-over waits
    bool taken_ = false;              // the held key was taken over
    bool changed_ = false;            // ... and changed since
    bool gone_ = false;               // ... and deleted
    SecurityBytes original_;          // what it held before the take-over
    std::wstring name_;               // its full native name
    UniqueNativeHandle ownedParent_;  // the parent a step down from the object's own key left, while the take-over waits
    std::vector<NativeRegistryEx> heldBelow_;  // keys below, taken over, held until this key is let go
};
