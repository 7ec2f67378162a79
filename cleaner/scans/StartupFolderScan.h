#pragma once
// Free helpers of the startup folder scan (the scan itself is part of
// DrevanixCleaner: scanFolder, deleteInfectedDirectory).
#include <string>

// The text after the last '.' anywhere in `path` (a dot in a directory name
// counts too); empty when the path holds no '.'.
std::wstring fileExtension(const std::wstring& path);
