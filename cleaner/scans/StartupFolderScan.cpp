// The folder phase of the association sub-scan: payload directories that
// hold a file with an associated extension, and shortcuts whose strings name
// such an extension or the script's registry reader.
#include "cleaner/scans/StartupFolderScan.h"

#include "cleaner/scans/ProfileList.h"
#include "cleaner/traversal/ScanRecords.h"
#include "cleaner/patterns/StringExtraction.h"
#include "platform/fs/DirWalker.h"
#include "platform/fs/FileRemoval.h"
#include "report/RunReport.h"

#include <set>
#include <vector>

using report::Action;
using report::Scan;

namespace {

bool isDotEntry(const std::wstring& path)
{
    size_t slash = path.rfind(L'\\');
    std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    return name == L"." || name == L"..";
}

}  // namespace

std::wstring fileExtension(const std::wstring& path)
{
    size_t dot = path.rfind(L'.');
    if (dot == std::wstring::npos) return std::wstring();
    return path.substr(dot + 1);
}

namespace {

// The first entry of a one-level walk of `directory` whose extension is an
// associated one (entries valid or not, files or directories).
bool findAssociatedFile(const std::set<std::wstring>& extensions, const std::wstring& directory,
                        std::wstring& infectedPath)
{
    DirWalker walker;
    if (walker.init(directory) != 0) return false;
    for (DirWalkerIterator it = walker.begin(), end = walker.end(); it != end; ++it) {
        DirWalkerEntry entry = *it;
        if (extensions.count(L"." + fileExtension(entry.path)) != 0) {
            infectedPath = entry.path;
            return true;
        }
    }
    return false;
}

// True when `directory` holds a subdirectory (other than "." and "..").
bool holdsSubdirectory(const std::wstring& directory)
{
    DirWalker walker;
    if (walker.init(directory) != 0) return false;
    for (DirWalkerIterator it = walker.begin(), end = walker.end(); it != end; ++it) {
        DirWalkerEntry entry = *it;
        if (entry.valid && entry.isDirectory && !isDotEntry(entry.path)) return true;
    }
    return false;
}

}  // namespace

bool StartupFolderScan::scanFolder(const std::wstring& folder)
{
    std::vector<std::wstring> needles(context.associatedExtensions.begin(), context.associatedExtensions.end());
    needles.push_back(L"RegRead");

    DirWalker walker;
    if (walker.init(folder) != 0) return true;
    for (DirWalkerIterator it = walker.begin(), end = walker.end(); it != end; ++it) {
        DirWalkerEntry entry = *it;
        if (!entry.valid) {
            records.warning(L"Invalid Path [" + entry.path + L"]");
            continue;
        }
        if (entry.isDirectory) {
            if (isDotEntry(entry.path)) continue;
            // A junction or directory link leads out of the profile: what it
            // points to is never the threat's own folder.
            if (entry.isReparsePoint) continue;
            std::wstring infected;
            if (findAssociatedFile(context.associatedExtensions, entry.path, infected)) {
                findings.notedFile(Scan::StartupFolders, L"Found infected file " + infected, Action::Found, infected);
                // The threat drops its payload into a flat folder of its own;
                // a folder with subfolders belongs to an application, and only
                // the threat's files go from it.
                const bool removed = holdsSubdirectory(entry.path) ? deleteInfectedFiles(entry.path)
                                                                   : deleteInfectedDirectory(entry.path);
                if (!removed) return false;
            }
            continue;
        }
        if (fileExtension(entry.path) != L"lnk") continue;
        bool infected = false;
        if (!fileStringsContain(entry.path, needles, infected)) {
            records.warning(L"Could not extract strings from file " + entry.path);
            continue;
        }
        if (!infected) continue;
        if (!deleteFileWithRecords(entry.path)) return false;
    }
    return true;
}

bool StartupFolderScan::deleteInfectedDirectory(const std::wstring& directory)
{
    if (!deleteFilesIn(directory, false)) return false;
    const wchar_t* record = L"Deleted infected directory ";
    const RemovalOutcome outcome = changes.removeDirectory(directory);
    switch (outcome) {
    case RemovalOutcome::Failed:
        record = L"Failed to deleted infected directory ";
        break;
    case RemovalOutcome::ScheduledAtRestart:
        record = L"Infected directory will be deleted at the next restart ";
        break;
    case RemovalOutcome::Removed:
        break;
    }
    const bool removed = outcome != RemovalOutcome::Failed;
    findings.removedFile(Scan::StartupFolders, directory, removed, record + directory);
    return removed;
}

bool StartupFolderScan::deleteInfectedFiles(const std::wstring& directory)
{
    records.info(L"Keeping folder " + directory +
                 L": it holds subfolders, so only the files with the threat's extensions are deleted");
    return deleteFilesIn(directory, true);
}

bool StartupFolderScan::deleteFilesIn(const std::wstring& directory, bool onlyAssociated)
{
    DirWalker walker;
    if (walker.init(directory) != 0) return true;
    for (DirWalkerIterator it = walker.begin(), end = walker.end(); it != end; ++it) {
        DirWalkerEntry entry = *it;
        if (!entry.valid || entry.isDirectory) continue;
        if (onlyAssociated && context.associatedExtensions.count(L"." + fileExtension(entry.path)) == 0) continue;
        // A failure ends the walk here: its cleanup records are written then.
        if (!deleteFileWithRecords(entry.path)) return false;
    }
    return true;
}

bool StartupFolderScan::deleteFileWithRecords(const std::wstring& path)
{
    const bool removed = changes.removeFile(path) != RemovalOutcome::Failed;
    findings.removedFile(Scan::StartupFolders, path, removed,
                         (removed ? L"Deleted file " : L"Failed to deleted file ") + path);
    return removed;
}
