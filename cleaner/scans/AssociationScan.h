#pragma once
// Sub-scan 6: file classes whose open command runs mshta script, the
// extensions bound to them, the startup-folder records, and (cleaning) the
// startup and application-data folders (StartupFolderScan.h).
#include "cleaner/scans/ScanUnit.h"
#include "cleaner/scans/StartupRecordFiles.h"

#include <cstdint>
#include <string>
#include <vector>

class AssociationScan : ScanUnit {
public:
    explicit AssociationScan(ScanContext& context) : ScanUnit(context) {}

    // The classes, their extensions and the startup-folder records.
    void scanAssociationsAndStartup();
    // Cleaning only, after the registry's scans: the file side's folders of
    // every profile. False when a folder could not be cleaned completely.
    bool cleanProfileFolders();

    VisitResult checkClassesSubkey(uint32_t view, RegistryKey& child, const std::wstring& parentPath,
                                   const std::wstring& name);
    VisitResult checkShellOpenCommand(uint32_t view, RegistryKey& key, const std::wstring& valueName,
                                      std::wstring& text);
    VisitResult checkAssociatedExtension(RegistryKey& key, const std::wstring& valueName, std::wstring& text);
    VisitResult checkStartupFolderRecord(RegistryKey& child, const std::wstring& parentPath, const std::wstring& name);
    // Deletes a file a startup record names, with its record, when it is a
    // regular file inside one of `folders` (see StartupRecordFiles.h); any
    // other file that exists stays, with an INFO record saying so. A missing
    // path or a directory gives no record. A failed deletion is recorded
    // (ERROR) and changes nothing else.
    void deleteInfectedFile(const std::wstring& path, const std::vector<RecordFolder>& folders);
};
