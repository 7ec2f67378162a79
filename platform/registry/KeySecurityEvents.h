#pragma once
// Who hears of the registry layer's take-overs of locked keys and of the
// security put back afterwards. The layer decides and acts; the program's
// listener writes the records and the report entries.
#include "platform/registry/KeySecurity.h"
#include "platform/registry/RegistryResult.h"

#include <functional>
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

// Sets the one listener (an empty function: nobody listens) and answers the
// one it replaces. The program sets it before the first scan and puts the
// one before back when the run ends.
KeySecurityListener setKeySecurityListener(KeySecurityListener listener);
// Tells the listener, if any.
void announceKeySecurity(const KeySecurityEvent& event);

// Who keeps a key's security before the layer takes the key over (the undo
// journal): called with the key's full native name and the descriptor found,
// before anything of the key changes. Answers false when it could not keep
// it; the key is then not taken over (the request fails as denied).
using KeySecurityKeeper = std::function<bool(const std::wstring& key, const SecurityBytes& before)>;

// Sets the one keeper (an empty function: none; every take-over may go on)
// and answers the one it replaces.
KeySecurityKeeper setKeySecurityKeeper(KeySecurityKeeper keeper);
// Asks the keeper, if any; true when there is none.
bool keepKeySecurity(const std::wstring& key, const SecurityBytes& before);
