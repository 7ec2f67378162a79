#pragma once
// The cleaner's content test for autorun and server command lines, and the
// collection of the further key names that a variant script refers to.
#include "cleaner/scans/ScanContext.h"

#include <string>
#include <vector>

// Further key names of the XSW variant, named by the scripts the content
// test found; the scans that run the test hand them to the XSW scan.
using XswKeyNames = std::vector<std::wstring>;

// True when `text` passes one of the four whole-text tests; a script found
// by the fourth also names its variant's key (collectXswKeyName).
bool isMaliciousContent(ScanContext& context, const std::wstring& text, XswKeyNames& xswKeyNames);
// Adds the key name that the first quoted hive path of `text` frames to
// `xswKeyNames` (an empty name is reported, not kept).
void collectXswKeyName(ScanContext& context, const std::wstring& text, XswKeyNames& xswKeyNames);
