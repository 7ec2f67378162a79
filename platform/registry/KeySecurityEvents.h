#pragma once
// Who hears of the registry layer's take-overs of locked keys and of the
// security put back afterwards, and who keeps a key's security before it is
// taken over. The layer decides and acts; the run's listener writes the
// records and the report entries, its keeper the undo journal's record.
#include "platform/registry/KeySecurity.h"
#include "platform/registry/RegistryResult.h"

#include <functional>
#include <map>
#include <string>

struct KeySecurityEvent {
    enum class Kind {
        TakenOver,  // owner Administrators, access list Administrators and SYSTEM; `before` is what it was
        Restored,   // `before` (the descriptor found) was put back
        Inherited,  // the lock in `before` was replaced by what the parent passes down
        LockKept,   // the lock in `before` was put back: the parent passes down nothing that lets administration in
    };
    Kind kind = Kind::TakenOver;
    std::wstring key;       // the key's full native name
    SecurityBytes before;   // owner, group and access list as found, before the take-over
    RegistryResult result;  // how the step went
};

using KeySecurityListener = std::function<void(const KeySecurityEvent&)>;

// Who keeps a key's security before the layer takes the key over (the undo
// journal): called with the key's full native name and the descriptor found,
// before anything of the key changes. Answers false when it could not keep
// it; the key is then not taken over (the request fails as denied).
using KeySecurityKeeper = std::function<bool(const std::wstring& key, const SecurityBytes& before)>;

// What one run's take-overs share: who hears of them, who keeps a key's
// security first, and the keys taken over and not yet given back. Built by
// whoever runs the registry work (the cleaner, the undo run) and given to
// the key objects that may take keys over (NativeRegistryEx), which hand it
// on to the keys they open below theirs. It must outlive those objects.
class KeyTakeOvers {
public:
    KeyTakeOvers() = default;
    KeyTakeOvers(const KeyTakeOvers&) = delete;
    KeyTakeOvers& operator=(const KeyTakeOvers&) = delete;

    // The one listener (an empty function: nobody listens) and the one
    // keeper (an empty function: none; every take-over may go on). The run
    // sets them before the first scan and puts the ones before back when it
    // no longer listens or keeps.
    KeySecurityListener listener;
    KeySecurityKeeper keeper;

    // Tells the listener, if any.
    void announce(const KeySecurityEvent& event) const
    {
        if (listener) listener(event);
    }
    // Asks the keeper, if any; true when there is none.
    bool keep(const std::wstring& key, const SecurityBytes& before) const { return !keeper || keeper(key, before); }

    // The keys taken over and not yet given back, by their full native name
    // (compared as the registry compares names), with what they held before:
    // a child given back while its parent is still taken over inherits from
    // what the parent really holds.
    void noteTakenOver(const std::wstring& name, const SecurityBytes& before);
    void noteGivenBack(const std::wstring& name);
    // What the key `name` held before its take-over; null when it is not
    // taken over now.
    const SecurityBytes* takenOver(const std::wstring& name) const;

private:
    std::map<std::wstring, SecurityBytes> taken_;  // by the name folded as the registry compares names
};
