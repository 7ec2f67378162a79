#pragma once
// Sub-scan 6: file classes whose open command runs mshta script, the
// extensions bound to them, the startup-folder records, and (cleaning) the
// startup and application-data folders (StartupFolderScan.h).
#include "cleaner/scans/ScanUnit.h"
#include "cleaner/scans/StartupFolderScan.h"
#include "cleaner/scans/StartupRecordFiles.h"

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

class AssociationScan : ScanUnit {
public:
    // `known`: extensions already known to be bound to an infected class.
    explicit AssociationScan(ScanContext& context, AssociatedExtensions known = AssociatedExtensions())
        : ScanUnit(context), extensions_(std::move(known))
    {
    }

    // The classes, their extensions and the startup-folder records. Answers
    // the extensions bound to an infected class (a cleaning removed them
    // with their class), for the file side of the same pass.
    AssociatedExtensions scanAssociationsAndStartup();
    // Cleaning only, after the registry's scans: the file side's folders of
    // every profile, looking for files with `extensions`. False when a
    // folder could not be cleaned completely.
    bool cleanProfileFolders(const AssociatedExtensions& extensions);
    // Whether every folder of the file side that is there can be opened and
    // listed, and the folders in it (as deep as the file side looks; links
    // are not entered): where one cannot,
    // a cleaning keeps what leads to the threat's files (the classes, their
    // extensions, the startup records), so that a later run still finds it.
    // The first folder that cannot be read is named (its ERROR record, a
    // place not read); nothing else is recorded.
    bool fileSideReadable();
    // The extensions found so far.
    const AssociatedExtensions& associatedExtensions() const { return extensions_; }

    VisitResult checkClassesSubkey(uint32_t view, RegistryKey& child, const std::wstring& parentPath,
                                   const std::wstring& name);
    VisitResult checkShellOpenCommand(uint32_t view, RegistryKey& key, const std::wstring& valueName,
                                      std::wstring& text, const std::wstring& stored);
    VisitResult checkAssociatedExtension(RegistryKey& key, const std::wstring& valueName,
                                         std::wstring& text, const std::wstring& stored);
    VisitResult checkStartupFolderRecord(RegistryKey& child, const std::wstring& parentPath, const std::wstring& name);
    // Deletes a file a startup record names, with its record, when it is a
    // regular file inside one of `folders` (see StartupRecordFiles.h); any
    // other file that exists stays, with an INFO record saying so. A missing
    // path or a directory gives no record. A failed deletion is recorded
    // (ERROR). False when a file that should go stays: its deletion failed,
    // or (offline) the path names no place of the installation's drive.
    bool deleteInfectedFile(const std::wstring& path, const std::vector<RecordFolder>& folders);

private:
    AssociatedExtensions extensions_;
    // Full native paths (ASCII lower case) of the class shell\open\command
    // keys whose command this scan removed, in any hive.
    std::set<std::wstring> removedClassCommands_;
};
