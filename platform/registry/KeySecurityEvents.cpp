#include "platform/registry/KeySecurityEvents.h"

#include <utility>

namespace {
KeySecurityListener& listenerSlot()
{
    static KeySecurityListener listener;
    return listener;
}
}  // namespace

KeySecurityListener setKeySecurityListener(KeySecurityListener listener)
{
    std::swap(listenerSlot(), listener);
    return listener;
}

void announceKeySecurity(const KeySecurityEvent& event)
{
    if (listenerSlot()) listenerSlot()(event);
}

namespace {

KeySecurityKeeper& keeperSlot()
{
    static KeySecurityKeeper keeper;
    return keeper;
}

}  // namespace

KeySecurityKeeper setKeySecurityKeeper(KeySecurityKeeper keeper)
{
    std::swap(keeperSlot(), keeper);
    return keeper;
}

bool keepKeySecurity(const std::wstring& key, const SecurityBytes& before)
{
    return !keeperSlot() || keeperSlot()(key, before);
}
