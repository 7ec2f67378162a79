#include "cleaner/scans/ControlSets.h"

#include "base/CaseFolding.h"
#include "cleaner/traversal/RegistryTraversal.h"
#include "platform/registry/NativeRegistry.h"

#include <cstdint>
#include <cwchar>

namespace {

// KEY_READ without notification, in the 64-bit view.
constexpr uint32_t kReadOnly64 = 0x20109;

bool isDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

uint32_t readU32(const std::vector<uint8_t>& data, size_t at)
{
    return data[at] | (data[at + 1] << 8) | (data[at + 2] << 16) | (static_cast<uint32_t>(data[at + 3]) << 24);
}

}  // namespace

std::vector<ControlSet> controlSetsOf(const TargetMachine& machine, scanlog::Records& records)
{
    std::vector<ControlSet> sets;
    RegistryKey system;
    if (!openMachineKey(machine, records, system, kReadOnly64, L"SYSTEM")) return sets;
    // The set Windows started with, as Select names it.
    std::wstring current;
    NativeRegistry select;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (select.open(system.key.handle(), L"Select", kReadOnly64, openLinkItself).ok() &&
        select.queryValue(L"Current", type, data).ok() && type == regDword && data.size() == 4) {
        wchar_t name[32];
        swprintf(name, 32, L"ControlSet%03u", static_cast<unsigned>(readU32(data, 0)));
        current = name;
    }
    std::wstring name;
    uint64_t lastWrite = 0;
    bool currentIsKey = false;
    for (uint32_t index = 0; system.key.enumerateSubkey(index, name, lastWrite).ok(); ++index) {
        const std::wstring lower = asciiLower(name);
        if (lower == L"currentcontrolset") {
            // On Windows a link to one of the numbered sets (read there);
            // a key of its own (as Wine keeps it) is the current set itself.
            NativeRegistry link;
            std::wstring target;
            currentIsKey = link.open(system.key.handle(), name, kReadOnly64, openLinkItself).ok() &&
                           link.linkTarget(target).failed();
            if (currentIsKey) sets.push_back({name, true});
            continue;
        }
        if (lower.size() == 13 && lower.compare(0, 10, L"controlset") == 0 && isDigit(lower[10]) &&
            isDigit(lower[11]) && isDigit(lower[12]))
            sets.push_back({name, false});
    }
    for (ControlSet& set : sets)
        if (!currentIsKey && asciiEqualIgnoringCase(set.name, current)) set.current = true;
    return sets;
}

