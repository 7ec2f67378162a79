#pragma once
// What every sub-scan works in: the machine it cleans, where it records, the
// executor that carries out its findings (by the pass's mode) and the change
// path below it, where its findings go, the mounted profile
// hives and what its content tests match with. What one scan hands to a
// later one is its return value, not kept here. The cleaner builds one and
// passes it to each sub-scan in turn.
#include "cleaner/execution/FindingExecutor.h"
#include "cleaner/patterns/PatternEngine.h"
#include "cleaner/profiles/ProfileHives.h"
#include "cleaner/profiles/ProfileList.h"
#include "cleaner/execution/Findings.h"
#include "cleaner/traversal/ChangePath.h"
#include "cleaner/traversal/ScanRecords.h"
#include "platform/system/TargetMachine.h"

#include <string>
#include <vector>

struct ScanContext {
    ScanContext(const TargetMachine& machine, scanlog::Records& records, ChangePath& changes, Findings& findings,
                ProfileHives& profileHives)
        : machine(machine),
          records(records),
          changes(changes),
          findings(findings),
          profileHives(profileHives),
          executor(findings, changes),
          profiles(machine, records)
    {
    }
    ScanContext(const ScanContext&) = delete;
    ScanContext& operator=(const ScanContext&) = delete;

    // The machine being cleaned: the live one or an offline installation.
    // Every key, folder and version-dependent rule is asked of it.
    const TargetMachine& machine;
    scanlog::Records& records;
    ChangePath& changes;
    Findings& findings;
    ProfileHives& profileHives;
    // Carries out what the scans find, by the pass's mode.
    FindingExecutor executor;

    // What the content tests (ContentPatterns.h) match with.
    PatternMatcher patterns;

    // The profile directories of the loaded user hives, read once, on first
    // use.
    ProfileList profiles;
};
