#pragma once
// The folder phase of the association sub-scan: payload directories that
// hold a file with an associated extension, and shortcuts whose strings name
// such an extension or the script's registry reader. Everything is reached
// through the open folder (Folder.h): no link is followed, and a payload
// directory that is a link is named in a WARNING record and not entered.
#include "cleaner/scans/ScanUnit.h"
#include "platform/fs/Folder.h"

#include <set>
#include <string>

// The extensions bound to an infected class, as the association scan of
// the same pass found them, spelled as their keys are named.
using AssociatedExtensions = std::set<std::wstring>;

class StartupFolderScan : ScanUnit {
public:
    // Looks for files with one of `extensions`.
    StartupFolderScan(ScanContext& context, const AssociatedExtensions& extensions)
        : ScanUnit(context), extensions_(extensions)
    {
    }

    // Scans the folder at `path` (opened as a walk's start: it must be no
    // link itself). True when the folder is missing.
    bool scanFolder(const std::wstring& path);
    // Scans an open folder. Every entry is tried: false when something could
    // be neither deleted nor left to the restart (each with its ERROR record).
    bool scanFolder(const Folder& folder);
    // Removes the payload directory `name` of `parent`: its files first,
    // then the directory. False when something stays (ERROR records).
    bool deleteInfectedDirectory(const Folder& parent, const std::wstring& name);
    // The same for a directory given by path (opened as a walk's start).
    bool deleteInfectedDirectory(const std::wstring& path);

    // A link the scan did not follow: a WARNING record naming it and where
    // it points, and the report's list of links not followed.
    static void linkNotFollowed(scanlog::Records& records, const LinkMet& link);
    // A folder the scan had to open or list and could not: "Could not open
    // folder <path> (status 0x...)" or "Could not list folder <path> (status
    // 0x...)", and the folder counts as a place the run could not read.
    enum class FolderStep { Open, List };
    static void folderNotRead(scanlog::Records& records, FolderStep step, const std::wstring& path,
                              const FileResult& result);

private:
    // What became of the files of a folder: all gone (or left to the
    // restart), a link among them left alone, or one that stays.
    enum class Emptied { All, LinkLeft, Failed };
    enum class FileFate { Gone, Link, Stays };
    // In a folder that is not the threat's own: deletes only the files
    // directly in it whose extension is an associated one.
    bool deleteInfectedFiles(const Folder& directory);
    // Deletes the files directly in `directory` (only those with an
    // associated extension when `onlyAssociated`), each with its record;
    // every file is tried.
    Emptied deleteFilesIn(const Folder& directory, bool onlyAssociated);
    // One file, with its record: "Deleted file", "File will be deleted at
    // the next restart" or "Failed to deleted file"; a link gets the
    // WARNING of linkNotFollowed.
    FileFate deleteFileWithRecords(const Folder& folder, const std::wstring& name);

    const AssociatedExtensions& extensions_;
};

// The text after the last '.' anywhere in `path` (a dot in a directory name
// counts too); empty when the path holds no '.'.
std::wstring fileExtension(const std::wstring& path);
