#pragma once
// The control sets of a machine's SYSTEM hive, for the scans of places kept
// in each of them (services, safe mode, boot verification).
#include "cleaner/traversal/ScanRecords.h"
#include "platform/system/TargetMachine.h"

#include <string>
#include <vector>

struct ControlSet {
    std::wstring name;     // below SYSTEM
    bool current = false;  // the set the running Windows started with
};

// Every ControlSetNNN below SYSTEM, the one Select names as current marked
// so; CurrentControlSet only where it is a key of its own (as Wine keeps
// it), never where it is the link to one of the numbered sets. Empty when
// SYSTEM cannot be opened (offline: when the run did not mount its hive).
std::vector<ControlSet> controlSetsOf(const TargetMachine& machine, scanlog::Records& records);
