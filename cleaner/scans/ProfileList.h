#pragma once
// Path templates expanded for every loaded user profile.
#include "cleaner/scans/ScanContext.h"

#include <map>
#include <set>
#include <string>
#include <vector>

// Adds each template expanded for each profile of context.profiles (read on
// first use) to `into`. False when no profile was found or a template could
// not be expanded for one of them (the others still count).
bool expandForProfiles(ScanContext& context, const std::vector<std::wstring>& templates, std::set<std::wstring>& into);

// A folder a template names in one profile: the profile's directory, where
// a walk starts, and the way below it.
struct ProfileFolder {
    std::wstring profile;
    std::wstring below;
};
// Each template expanded for each profile, keyed by the full path (each path
// once, in ascending order), with the profile it lies in and its way below
// it. An expansion that does not lie below its profile's directory is left
// out. False as expandForProfiles.
bool profileFolders(ScanContext& context, const std::vector<std::wstring>& templates,
                    std::map<std::wstring, ProfileFolder>& into);
