/*
 * Keeps taken-over keys in a map keyed by upcase of the name, the same folding for storing,
 * removing and lookup; an empty name is never stored or removed.
 */
#include "platform/registry/KeySecurityEvents.h"

#include "base/CaseFolding.h"

void KeyTakeOvers::noteTakenOver(const std::wstring& name, const SecurityBytes& before)
{
    if (!name.empty()) taken_[upcase(name)] = before;
}

void KeyTakeOvers::noteGivenBack(const std::wstring& name)
{
    if (!name.empty()) taken_.erase(upcase(name));
}

const SecurityBytes* KeyTakeOvers::takenOver(const std::wstring& name) const
{
    const auto found = taken_.find(upcase(name));
    return found == taken_.end() ? nullptr : &found->second;
}
