#include "platform/registry/KeySecurityEvents.h"

#include <utility>

namespace {
KeySecurityListener& listenerSlot()
{
    static KeySecurityListener listener;
    return listener;
}
}  // namespace

void setKeySecurityListener(KeySecurityListener listener) { listenerSlot() = std::move(listener); }

void announceKeySecurity(const KeySecurityEvent& event)
{
    if (listenerSlot()) listenerSlot()(event);
}
