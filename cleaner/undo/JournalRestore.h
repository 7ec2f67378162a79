#pragma once
// Putting back what a cleaning run changed, from its undo journal: every
// record in reverse order, values with their exact bytes and type, keys with
// everything below them and their security, security descriptors, files and
// directories with their attributes and times, and the deletions the run
// left to the restart taken off the pending list. The hives of profiles
// whose owners are not signed in are mounted for it as for a cleaning.
//
// An item that already holds what the journal holds is in place. One that
// holds neither that nor what the cleaning left is kept as it is ("Keeping
// ...: changed since the cleaning") and counted as a conflict. A journal
// that is no journal, of an unknown version, or made on another machine
// changes nothing; a damaged one is put back only up to the damage. Every
// outcome is a log record and is counted in the run report (report.undo).
//
// Only a journal a cleaning on this machine wrote is put back, and it is
// refused whole, before anything is written, otherwise: the file must be no
// link, have one name and let no one but the administration change it; its
// keyed checksums must verify with the machine's secret
// (platform/security/MachineSecret.h), which a journal of a format before
// version 3 does not carry; and every file and folder it names must lie in
// the folders the cleaning's file side works in (FileSideFolders.h).
#include "cleaner/traversal/ScanRecords.h"

#include <string>

// Exit 0 when every record is in place afterwards; 10 when any record could
// not be put back, was a conflict, or the journal was refused or damaged.
// A refused log write throws LoggerException.
// Records and counts go to `records` (its log and run report).
int restoreFromJournal(scanlog::Records& records, const std::wstring& journalPath);

// The same for the journal of an offline installation's cleaning, put back
// into the installation whose Windows folder is `windowsFolder` (its hives
// mounted as for its cleaning). Refused (10, nothing changed): a folder with
// no installation, a journal of a running machine, or one made for another
// installation (its machine GUID differs). restoreFromJournal refuses an
// offline installation's journal.
int restoreOfflineFromJournal(scanlog::Records& records, const std::wstring& journalPath,
                              const std::wstring& windowsFolder);
