// The folder phase of the association sub-scan: payload directories that
// hold a file with an associated extension, and shortcuts whose strings name
// such an extension or the script's registry reader.
#include "cleaner/scans/StartupFolderScan.h"

#include "cleaner/patterns/StringExtraction.h"
#include "cleaner/traversal/ScanRecords.h"
#include "report/RunReport.h"

#include <vector>

using report::Action;
using report::Scan;

// The text after the last dot, without it: "a.b.lnk" gives "lnk"; no dot gives an empty string.
std::wstring fileExtension(const std::wstring& path)
{
    size_t dot = path.rfind(L'.');
    if (dot == std::wstring::npos) return std::wstring();
    return path.substr(dot + 1);
}

namespace {

// The set holds extensions with their dot, so "run.js" is looked up as ".js"; a name without a dot
// is looked up as ".".
bool isAssociated(const std::set<std::wstring>& extensions, const std::wstring& name)
{
    return extensions.count(L"." + fileExtension(name)) != 0;
}

}  // namespace

// Logged as a warning and listed in the report's links not followed; a link with no target named
// by the system is shown as such.
void StartupFolderScan::linkNotFollowed(scanlog::Records& records, const LinkMet& link)
{
    records.warning(L"Not entering " + link.path + L": it is a link to " +
                    (link.target.empty() ? std::wstring(L"a place the system does not name") : link.target));
    records.report().linksNotFollowed.push_back(report::LinkNotFollowed{link.path, link.target});
}

void StartupFolderScan::folderNotRead(scanlog::Records& records, FolderStep step, const std::wstring& path,
                                      const FileResult& result)
{
    records.error((step == FolderStep::Open ? L"Could not open folder " : L"Could not list folder ") + path + L" (" +
                  result.text() + L")");
    records.placeNotRead(report::PlaceKind::Folder, path, result.text());
}

// A link or a missing folder counts as complete, since nothing of the threat could be read there;
// any other open failure is recorded and makes the result incomplete.
bool StartupFolderScan::scanFolder(const std::wstring& path)
{
    Folder folder;
    LinkMet link;
    const FileResult opened = Folder::openStart(path, folder, link);
    if (opened.isLink()) {
        linkNotFollowed(records, link);
        return true;
    }
    if (opened.notFound()) return true;
    if (opened.failed()) {
        folderNotRead(records, FolderStep::Open, path, opened);
        return false;
    }
    return scanFolder(folder);
}

bool StartupFolderScan::scanFolder(const Folder& folder)
{
    std::vector<FolderEntry> entries;
    const FileResult listed = folder.list(entries);
    if (listed.failed()) {
        folderNotRead(records, FolderStep::List, folder.path(), listed);
        return false;
    }
    // Every associated extension plus "RegRead": a shortcut containing any of them is infected.
    std::vector<std::wstring> needles(extensions_.begin(), extensions_.end());
    needles.push_back(L"RegRead");

    bool complete = true;
    for (const FolderEntry& entry : entries) {
        if (entry.isDirectory()) {
            // Without an associated extension there is nothing to look for
            // in a subfolder.
            if (extensions_.empty()) continue;
            Folder directory;
            LinkMet link;
            const FileResult opened = folder.openBelow(entry.name, directory, link);
            if (opened.isLink()) {
                // A junction or directory link leads out of the profile: what
                // it points to is never the threat's own folder.
                linkNotFollowed(records, link);
                continue;
            }
            std::vector<FolderEntry> inside;
            // An open failure is carried on as the listing result, so one branch handles both
            // steps.
            const FileResult listedInside = opened.ok() ? directory.list(inside) : opened;
            if (listedInside.failed()) {
                // A vanished folder does not make the scan incomplete.
                if (listedInside.notFound()) continue;  // gone meanwhile
                folderNotRead(records, FolderStep::List, folder.pathOf(entry.name), listedInside);
                complete = false;
                continue;
            }
            const FolderEntry* infected = nullptr;
            bool holdsSubdirectory = false;
            for (const FolderEntry& item : inside) {
                // Only the first associated file is reported, but every item is looked at to learn
                // whether the folder holds a subfolder.
                if (!infected && isAssociated(extensions_, item.name)) infected = &item;
                if (item.isDirectory()) holdsSubdirectory = true;
            }
            if (!infected) continue;
            findings.notedFile(Scan::StartupFolders, L"Found infected file " + directory.pathOf(infected->name),
                               Action::Found, directory.pathOf(infected->name));
            // The threat drops its payload into a flat folder of its own;
            // a folder with subfolders belongs to an application, and only
            // the threat's files go from it.
            const bool removed =
                holdsSubdirectory ? deleteInfectedFiles(directory) : deleteInfectedDirectory(folder, entry.name);
            complete = complete && removed;
            continue;
        }
        // Only .lnk entries that are not links themselves are opened.
        if (fileExtension(entry.name) != L"lnk" || entry.isLink()) continue;
        bool infected = false;
        ReadableFile shortcut;
        // A shortcut that cannot be read is warned about and skipped; it does not make the result
        // incomplete.
        if (folder.openForRead(entry.name, shortcut).failed() || !fileStringsContain(shortcut, needles, infected)) {
            records.warning(L"Could not extract strings from file " + folder.pathOf(entry.name));
            continue;
        }
        if (!infected) continue;
        // The deletion is called before `&& complete` so it runs even after an earlier failure; a
        // file link left alone still counts as complete.
        complete = deleteFileWithRecords(folder, entry.name) != FileFate::Stays && complete;
    }
    return complete;
}

// Splits at the last backslash; a path with none is not removed. A link in place of the parent is
// reported and not followed.
bool StartupFolderScan::deleteInfectedDirectory(const std::wstring& path)
{
    const size_t slash = path.rfind(L'\\');
    Folder parent;
    LinkMet link;
    if (slash == std::wstring::npos) return false;
    const FileResult opened = Folder::openStart(path.substr(0, slash), parent, link);
    if (opened.isLink()) {
        linkNotFollowed(records, link);
        return false;
    }
    if (opened.failed()) return false;
    return deleteInfectedDirectory(parent, path.substr(slash + 1));
}

bool StartupFolderScan::deleteInfectedDirectory(const Folder& parent, const std::wstring& name)
{
    const std::wstring path = parent.pathOf(name);
    Folder directory;
    LinkMet link;
    const FileResult opened = parent.openBelow(name, directory, link);
    if (opened.isLink()) {
        linkNotFollowed(records, link);
        // A link in place of the directory is left alone and counts as done.
        return true;
    }
    if (opened.failed()) {
        folderNotRead(records, FolderStep::Open, path, opened);
        return false;
    }
    // Every file is tried; the directory goes (or is left to the restart)
    // only when all of them went or will go.
    const Emptied emptied = deleteFilesIn(directory, false);
    if (emptied == Emptied::Failed) return false;
    if (emptied == Emptied::LinkLeft) {
        records.info(L"Keeping folder " + path + L": it holds a link that is not followed");
        // The files went, but the folder stays to keep the link; this is not a failure.
        return true;
    }
    // Released before removal, because an open handle would keep the directory from going.
    directory = Folder();  // the open handle would keep the directory from going
    const FileFinding finding{Scan::StartupFolders, path, L"Deleted infected directory " + path,
                              L"Infected directory will be deleted at the next restart " + path,
                              L"Failed to deleted infected directory " + path};
    // Removal scheduled for the restart counts as success.
    return executor.removeDirectory(finding, parent, name).outcome != RemovalOutcome::Failed;
}

bool StartupFolderScan::deleteInfectedFiles(const Folder& directory)
{
    records.info(L"Keeping folder " + directory.path() +
                 L": it holds subfolders, so only the files with the threat's extensions are deleted");
    // Subfolders stay untouched; only files with an associated extension go.
    return deleteFilesIn(directory, true) != Emptied::Failed;
}

// Subdirectories are never entered. Failed sticks once set, and LinkLeft only replaces All.
// Example: fates Gone, Link, Stays give Failed.
StartupFolderScan::Emptied StartupFolderScan::deleteFilesIn(const Folder& directory, bool onlyAssociated)
{
    std::vector<FolderEntry> entries;
    const FileResult listed = directory.list(entries);
    if (listed.failed()) {
        folderNotRead(records, FolderStep::List, directory.path(), listed);
        return Emptied::Failed;
    }
    Emptied emptied = Emptied::All;
    for (const FolderEntry& entry : entries) {
        if (entry.isDirectory()) continue;
        if (onlyAssociated && !isAssociated(extensions_, entry.name)) continue;
        switch (deleteFileWithRecords(directory, entry.name)) {
        case FileFate::Gone: break;
        case FileFate::Link:
            if (emptied == Emptied::All) emptied = Emptied::LinkLeft;
            break;
        case FileFate::Stays: emptied = Emptied::Failed; break;
        }
    }
    return emptied;
}

StartupFolderScan::FileFate StartupFolderScan::deleteFileWithRecords(const Folder& folder, const std::wstring& name)
{
    const std::wstring path = folder.pathOf(name);
    const FileFinding finding{Scan::StartupFolders, path, L"Deleted file " + path,
                              L"File will be deleted at the next restart " + path, L"Failed to deleted file " + path};
    const ChangePath::FileChange change = executor.removeFile(finding, folder, name);
    // Gone covers both a file deleted now and one left to the next restart.
    if (change.outcome != RemovalOutcome::Failed) return FileFate::Gone;
    if (change.cause.isLink()) {
        // A file link's target lies elsewhere: neither it nor the link is
        // touched.
        linkNotFollowed(records, change.link);
        return FileFate::Link;
    }
    return FileFate::Stays;
}
