#pragma once
// The folder phase of the association sub-scan: payload directories that
// hold a file with an associated extension, and shortcuts whose strings name
// such an extension or the script's registry reader.
#include "cleaner/scans/ScanUnit.h"

#include <string>

class StartupFolderScan : ScanUnit {
public:
    explicit StartupFolderScan(ScanContext& context) : ScanUnit(context) {}

    // False when something in the folder could be neither deleted nor
    // scheduled for deletion.
    bool scanFolder(const std::wstring& folder);
    bool deleteInfectedDirectory(const std::wstring& directory);
    // In a folder that is not the threat's own: deletes only the files
    // directly in it whose extension is an associated one. False when one
    // could be neither deleted nor scheduled for deletion.
    bool deleteInfectedFiles(const std::wstring& directory);
    // Deletes the files directly in `directory` (only those with an
    // associated extension when `onlyAssociated`), each with its record.
    // False at the first file that can be neither deleted nor scheduled.
    bool deleteFilesIn(const std::wstring& directory, bool onlyAssociated);
    // One file, with its "Deleted file" or "Failed to deleted file" record.
    bool deleteFileWithRecords(const std::wstring& path);
};

// The text after the last '.' anywhere in `path` (a dot in a directory name
// counts too); empty when the path holds no '.'.
std::wstring fileExtension(const std::wstring& path);
