#pragma once
// Path templates expanded for every loaded user profile.
#include "cleaner/scans/ScanContext.h"

#include <set>
#include <string>
#include <vector>

// Adds each template expanded for each profile of context.profiles (read on
// first use) to `into`. False when no profile was found or a template could
// not be expanded for one of them (the others still count).
bool expandForProfiles(ScanContext& context, const std::vector<std::wstring>& templates, std::set<std::wstring>& into);
