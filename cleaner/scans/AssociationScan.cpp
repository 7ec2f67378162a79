// Sub-scan 6: file classes whose shell\open\command runs mshta script, the
// extensions bound to them and the registry keys their script reads; the
// startup-folder records of the system configuration tool; and, when
// cleaning, the per-user application-data and startup folders.
#include "cleaner/profiles/FileSideFolders.h"
#include "cleaner/profiles/ProfileList.h"
#include "cleaner/scans/ScriptReadValues.h"
#include "cleaner/scans/StartupFolderScan.h"
#include "cleaner/patterns/ContentPatterns.h"
#include "cleaner/scans/AssociationScan.h"
#include "cleaner/traversal/ScanRecords.h"
#include "cleaner/traversal/RegistryFailures.h"
#include "cleaner/scans/StartupRecordFiles.h"
#include "cleaner/traversal/SystemExtensions.h"
#include "base/CaseFolding.h"
#include "cleaner/traversal/ValueStrings.h"
#include "cleaner/traversal/RegistryTraversal.h"
#include "platform/fs/Folder.h"
#include "platform/registry/NativeRegistry.h"
#include "report/RunReport.h"

#include <windows.h>

#include <iterator>
#include <map>

using report::Scan;

namespace {

const wchar_t kStartupFolderRecords[] = L"SOFTWARE\\Microsoft\\Shared Tools\\MSConfig\\startupfolder";

bool readText(RegistryKey& key, const wchar_t* valueName, std::wstring& text)
{
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (key.key.queryValue(valueName, type, data).failed()) return false;
    text = textUpToNul(data);
    return true;
}

}  // namespace

AssociatedExtensions AssociationScan::scanAssociationsAndStartup()
{
    records.info(L"Processing [HKCU\\Classes\\*\\shell\\open\\command]");
    forEachUserSubkey(machine, changes, scanAccess32, L"SOFTWARE\\Classes",
                      [this](RegistryKey& child, const std::wstring& parentPath, const std::wstring& name) {
                          return checkClassesSubkey(scanAccess32, child, parentPath, name);
                      });
    forEachUserSubkey(machine, changes, scanAccess64, L"SOFTWARE\\Classes",
                      [this](RegistryKey& child, const std::wstring& parentPath, const std::wstring& name) {
                          return checkClassesSubkey(scanAccess64, child, parentPath, name);
                      });

    records.info(std::wstring(L"Processing [") + kStartupFolderRecords + L"]");
    auto startupFolderRecord = [this](RegistryKey& child, const std::wstring& parentPath, const std::wstring& name) {
        return checkStartupFolderRecord(child, parentPath, name);
    };
    forEachMachineSubkey(machine, changes, scanAccess32, kStartupFolderRecords, startupFolderRecord);
    forEachMachineSubkey(machine, changes, scanAccess64, kStartupFolderRecords, startupFolderRecord);
    return extensions_;
}

bool AssociationScan::cleanProfileFolders(const AssociatedExtensions& extensions)
{
    // The file side's folders of each profile (FileSideFolders.h).
    std::map<std::wstring, ProfileFolder> folders;
    context.profiles.folders(fileSideFolderTemplates(), folders);  // whatever could be expanded is scanned
    // Folders whose access lists shut the administrators out are listed and
    // cleaned with backup and restore rights, their security unchanged.
    const FileSystemPrivileges privileges;
    bool complete = true;
    for (const auto& place : folders) {
        // Each folder is reached from its profile's directory down, one step
        // at a time: a link on the way (a user can make any folder of the
        // profile one) leads out of the profile and is not entered.
        Folder profile, folder;
        LinkMet link;
        FileResult opened = Folder::openStart(place.second.profile, profile, link);
        if (opened.ok()) opened = profile.openBelow(place.second.below, folder, link);
        if (opened.isLink()) {
            // The junctions Windows itself keeps in a profile for older
            // programs ("Start Menu", "Application Data") lead to folders of
            // the same profile, which are scanned under their own names.
            if (isBelowFolder(link.target, place.second.profile))
                records.info(L"Not entering " + link.path + L": it leads to " + link.target + L" in the same profile");
            else
                StartupFolderScan::linkNotFollowed(records, link);
            continue;
        }
        if (opened.notFound() || opened.kind() == FileResult::Kind::Other) continue;  // no such folder here
        if (opened.failed()) {
            StartupFolderScan::folderNotRead(records, StartupFolderScan::FolderStep::Open, place.first, opened);
            complete = false;
            continue;
        }
        records.info(L"Processing " + place.first);
        // A folder that fails does not stop the others.
        complete = StartupFolderScan(context, extensions).scanFolder(folder) && complete;
    }
    return complete;
}

namespace {

// Whether `folder` and the folders below it (links aside) can be listed;
// the first one that cannot is named by its ERROR record.
bool listable(scanlog::Records& records, const Folder& folder, int depth)
{
    std::vector<FolderEntry> entries;
    const FileResult listed = folder.list(entries);
    if (listed.failed()) {
        StartupFolderScan::folderNotRead(records, StartupFolderScan::FolderStep::List, folder.path(), listed);
        return false;
    }
    if (depth == 0) return true;
    for (const FolderEntry& entry : entries) {
        if (!entry.isDirectory() || entry.isLink()) continue;
        Folder below;
        LinkMet link;
        const FileResult opened = folder.openBelow(entry.name, below, link);
        if (opened.isLink() || opened.notFound() || opened.kind() == FileResult::Kind::Other) continue;
        if (opened.failed()) {
            StartupFolderScan::folderNotRead(records, StartupFolderScan::FolderStep::Open, folder.pathOf(entry.name),
                                             opened);
            return false;
        }
        if (!listable(records, below, depth - 1)) return false;
    }
    return true;
}

}  // namespace

bool AssociationScan::fileSideReadable()
{
    std::map<std::wstring, ProfileFolder> folders;
    context.profiles.folders(fileSideFolderTemplates(), folders);
    const FileSystemPrivileges privileges;
    for (const auto& place : folders) {
        Folder profile, folder;
        LinkMet link;
        FileResult opened = Folder::openStart(place.second.profile, profile, link);
        if (opened.ok()) opened = profile.openBelow(place.second.below, folder, link);
        if (opened.isLink() || opened.notFound() || opened.kind() == FileResult::Kind::Other) continue;
        if (opened.failed()) {
            StartupFolderScan::folderNotRead(records, StartupFolderScan::FolderStep::Open, place.first, opened);
            return false;
        }
        // As deep as the file side looks: the folder and the folders in it.
        if (!listable(records, folder, 1)) return false;
    }
    return true;
}

VisitResult AssociationScan::checkClassesSubkey(uint32_t view, RegistryKey& child, const std::wstring& parentPath,
                                                const std::wstring& name)
{
    const std::wstring sub = L"SOFTWARE\\Classes\\" + name + L"\\shell\\open\\command";
    VisitResult result = forEachUserDefaultValue(machine, changes, 
        view, sub,
        [this, view](RegistryKey& key, const std::wstring& valueName, std::wstring& text, const std::wstring& stored) {
            return checkShellOpenCommand(view, key, valueName, text, stored);
        },
        name);
    // The command of this very class key may already have been removed while
    // another hive's classes were walked (every hive's command is examined
    // for each class name); the class key then goes all the same, so that
    // every user's copy of the class is handled alike.
    if (result != Remove &&
        removedClassCommands_.count(asciiLower(parentPath + L"\\" + name + L"\\shell\\open\\command")) != 0)
        result = Remove;
    // Only a cleaning removes a command: the key is the cleaning's, with no
    // record of detection.
    if (result == Remove)
        return executor.removeKey({Scan::Associations, Verdict::Infected, L"", Claim::Info,
                                   L"Deleted infected key [" + sub + L"]"},
                                  child);
    return result;
}

VisitResult AssociationScan::checkShellOpenCommand(uint32_t view, RegistryKey& key, const std::wstring& valueName,
                                                   std::wstring& text, const std::wstring& stored)
{
    if (!isMshtaCommand(context.patterns, records.log(), text)) return Keep;
    const std::wstring item = L"[" + key.key.path + L"\\" + valueName + L"] = '" + text + L"'";
    const VisitResult result = executor.removeValue({Scan::Associations, Verdict::Infected,
                                                     L"Found infected value " + item, Claim::Info,
                                                     L"Deleted infected value " + item, {L"autorun_js", L""}},
                                                    key, valueName, text, stored);
    // Key names are case-insensitive: every hive's spelling must match.
    if (result == Remove) removedClassCommands_.insert(asciiLower(key.key.path));

    // What belongs to the class: the extensions bound to it, in every user's
    // classes, and the keys its script reads.
    forEachUserClassDefault(machine, changes, view, key.tag, [this](RegistryKey& k, const std::wstring& valueName,
                                                                    std::wstring& t, const std::wstring& stored) {
        return checkAssociatedExtension(k, valueName, t, stored);
    });
    if (!extractRegReadKeyName(context.patterns, records.log(), text).empty()) ScriptReadScan(context).checkScriptReads(view, text);
    return result;
}

VisitResult AssociationScan::checkAssociatedExtension(RegistryKey& key, const std::wstring& valueName,
                                                      std::wstring& text, const std::wstring& stored)
{
    const std::wstring& name = key.key.path;
    if (name.empty() || name[0] != L'.' || text != key.tag) return Keep;
    // The extension goes with its class; the class command is the finding
    // that makes detection answer that the threat is present.
    const Finding finding{Scan::Associations, Verdict::Suspicious, L"Found associated extension [" + name + L"]",
                          Claim::Info, L"Deleted associated extension [" + name + L"]"};
    if (isSystemExtension(machine, name)) {
        // The extension is the machine's: only the threat's binding goes, and
        // the user's files with it stay.
        executor.removeBinding(finding, key, valueName, text, stored,
                               L"Extension [" + name +
                                   L"] is defined by the system: only its binding is removed; files, folders and "
                                   L"startup records with it are left alone");
        return Keep;
    }
    const VisitResult result = executor.removeKey(finding, key);
    // A lone dot would be found in every path and command with a dot in it:
    // the key goes, but it is no extension to look for.
    if (result == Remove && name != L".") extensions_.insert(name);
    return result;
}

VisitResult AssociationScan::checkStartupFolderRecord(RegistryKey& child, const std::wstring& parentPath,
                                                      const std::wstring& name)
{
    std::wstring command;
    if (!readText(child, L"command", command)) return Keep;
    bool hit = false;
    for (const std::wstring& extension : extensions_) {
        if (command.find(extension) != std::wstring::npos) {
            hit = true;
            break;
        }
    }
    if (!hit && !isMshtaCommand(context.patterns, records.log(), command)) return Keep;
    auto recordFiles = [this, &child] {
        // The record's values may name any file of the machine: only files
        // in the startup folders of this machine's profiles and in the
        // tool's backup folder go with it.
        std::map<std::wstring, ProfileFolder> startupFolders;
        context.profiles.folders(startupFolderTemplates(), startupFolders);  // whatever could be expanded counts
        const std::vector<RecordFolder> folders = startupRecordFolders(startupFolders, machine.reachedWindowsFolder());
        std::wstring file;
        bool gone = true;
        if (readText(child, L"path", file)) gone = deleteInfectedFile(file, folders) && gone;
        if (readText(child, L"backup", file)) gone = deleteInfectedFile(file, folders) && gone;
        return gone;
    };
    return executor.removeKey({Scan::StartupRecords, Verdict::Infected, L"Found infected key [" + name + L"]",
                               Claim::Info, L"Deleted infected key [" + name + L"]"},
                              child, recordFiles);
}

namespace {

// What a record's file is, looked at through its folder `folder` (opened
// without passing a link): nothing to delete (missing or a directory),
// a link, or a regular file.
enum class RecordFile { Nothing, Link, File };

RecordFile recordFileIn(const Folder& folder, const std::wstring& name, LinkMet& link)
{
    FolderEntry entry;
    if (folder.entry(name, entry).failed() || entry.isDirectory()) return RecordFile::Nothing;
    const FileResult checked = folder.check(name, false, link);
    if (checked.isLink() || entry.isLink()) return RecordFile::Link;
    return checked.ok() ? RecordFile::File : RecordFile::Nothing;
}

// Whether something is at `full` at all, looked at from its volume's root
// (a link on the way counts as something there).
bool somethingAt(const std::wstring& full)
{
    const size_t slash = full.rfind(L'\\');
    if (slash == std::wstring::npos) return false;
    Folder parent;
    LinkMet link;
    const FileResult opened = Folder::openPath(full.substr(0, slash == 2 ? 3 : slash), parent, link);
    if (opened.isLink()) return true;
    FolderEntry entry;
    return opened.ok() && parent.entry(full.substr(slash + 1), entry).ok() && !entry.isDirectory();
}

}  // namespace

bool AssociationScan::deleteInfectedFile(const std::wstring& path, const std::vector<RecordFolder>& folders)
{
    const FileSystemPrivileges privileges;
    if (machine.offline() && machine.reached(path).empty()) {
        // Not on the installation's drive: nothing there is opened.
        records.error(L"Keeping file [" + path + L"]: it names no place of the installation's own drive");
        records.placeNotRead(report::PlaceKind::Folder, path, L"not on the installation's own drive");
        return false;
    }
    std::wstring full;
    // An offline installation's record names the file on its own drive.
    const RecordFolder* place = recordFolderOf(machine.reached(path), folders, full);
    const std::wstring outside = L"Keeping file [" + path + L"]: outside the startup folders";
    if (place == nullptr) {
        if (somethingAt(full)) records.info(outside);
        return true;  // no file to delete: no record
    }
    // From the profile's (or the Windows) directory down to the file's
    // folder, without passing a link.
    Folder start, startupFolder, folder;
    LinkMet link;
    FileResult opened = Folder::openStart(place->start, start, link);
    if (opened.ok()) opened = start.openBelow(place->below, startupFolder, link);
    if (opened.isLink()) {
        records.info(L"Keeping file [" + path + L"]: its way passes through the link " + link.path);
        return true;
    }
    if (opened.failed()) return true;  // no startup folder here: no file in it
    const std::wstring rest = full.substr(place->full.size() + 1);
    const size_t slash = rest.rfind(L'\\');
    const std::wstring name = slash == std::wstring::npos ? rest : rest.substr(slash + 1);
    const Folder* holder = &startupFolder;
    if (slash != std::wstring::npos) {
        // Below the startup folder, a link leads out of it.
        opened = startupFolder.openBelow(rest.substr(0, slash), folder, link);
        if (opened.isLink()) {
            records.info(outside);
            return true;
        }
        if (opened.failed()) return true;
        holder = &folder;
    }
    switch (recordFileIn(*holder, name, link)) {
    case RecordFile::Nothing: return true;
    case RecordFile::Link: records.info(outside); return true;
    case RecordFile::File: break;
    }
    const FileFinding finding{Scan::StartupRecords, path, L"Deleted infected file " + path,
                              L"File will be deleted at the next restart " + path,
                              L"Failed to delete infected file " + path};
    const ChangePath::FileChange change = executor.removeFile(finding, *holder, name);
    // A link met at the last step leads out of the startup folder.
    if (change.outcome == RemovalOutcome::Failed && change.cause.isLink()) {
        records.info(outside);
        return true;
    }
    return change.outcome != RemovalOutcome::Failed;
}
