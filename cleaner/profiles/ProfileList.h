#pragma once
// Path templates expanded for every loaded user profile.
#include "cleaner/traversal/ScanRecords.h"
#include "platform/system/TargetMachine.h"

#include <map>
#include <set>
#include <string>
#include <vector>

// A folder a template names in one profile: the profile's directory, where
// a walk starts, and the way below it.
struct ProfileFolder {
    std::wstring profile;
    std::wstring below;
};

// The profile directories of the machine being cleaned, read from its
// profile list once, on first use, and the path templates expanded for each.
class ProfileList {
public:
    ProfileList(const TargetMachine& machine, scanlog::Records& records) : machine_(machine), records_(records) {}

    // The directories read so far (none before the first expansion).
    const std::vector<std::wstring>& known() const { return directories_; }

    // Adds each template expanded for each profile to `into`. False when no
    // profile was found or a template could not be expanded for one of them
    // (the others still count).
    bool expand(const std::vector<std::wstring>& templates, std::set<std::wstring>& into);
    // Each template expanded for each profile, keyed by the full path (each
    // path once, in ascending order), with the profile it lies in and its
    // way below it. An expansion that does not lie below its profile's
    // directory is left out. False as expand.
    bool folders(const std::vector<std::wstring>& templates, std::map<std::wstring, ProfileFolder>& into);

private:
    // Reads the list unless it was read; false when it holds no profile.
    bool load();

    const TargetMachine& machine_;
    scanlog::Records& records_;
    std::vector<std::wstring> directories_;
};
