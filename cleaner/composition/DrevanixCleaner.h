#pragma once
// The cleaner for Win32/Drevanix and Win32/Ombrek. Detection and cleaning run
// the same six sub-scans in a fixed order over one ScanContext. The scans
// decide; the context's executor (FindingExecutor.h), set to the pass's
// mode, reports what they find (WARNING record, Findings::infectionFound set
// for an Infected verdict) or removes it (a claimed record, a copy into the
// quarantine archive, then the change through the change path). Stopping
// the host processes and the profile folders are the cleaning's alone.
// The cleaner owns what the scans share and builds their
// context; the scans themselves live in their own units (AutorunScan.h,
// ClsidScan.h, XswScan.h, AssociationScan.h with StartupFolderScan.h and
// ScriptReadValues.h, ProcessTermination.h).
#include "cleaner/ICleaner.h"
#include "cleaner/RunSinks.h"
#include "cleaner/profiles/OfflineInstallation.h"
#include "cleaner/profiles/ProfileHives.h"
#include "cleaner/execution/Findings.h"
#include "cleaner/scans/ScanContext.h"
#include "cleaner/traversal/ChangePath.h"
#include "cleaner/traversal/KeySecurityRecords.h"
#include "cleaner/traversal/ScanRecords.h"

#include <string>
#include <vector>

class DrevanixCleaner : public ICleaner {
public:
    // Writes to the run's `sinks`; the live machine is the one `system` (the
    // facts the entry point read) describes. While it lives, the take-overs
    // of its scans are recorded in its log.
    DrevanixCleaner(RunSinks& sinks, const SystemFacts& system);

    // ICustomArgumentParser
    bool parseArguments(const std::vector<std::wstring>& arguments) override;
    void printUsage() override;
    // Opens the offline installation (OfflineInstallation.h): every scan
    // then visits its hives and folders only, no process is stopped and
    // nothing is left to a restart; a cleaning that removed everything
    // answers Cleaned, never a restart.
    bool targetOfflineInstallation(const std::wstring& windowsFolder) override;
    std::wstring offlineRefusal() const override { return offline.refusal(); }
    // IUsermodeCleaner
    // ThreatFound when an infection was found; DetectionFailed when a key's
    // security could not be put back, or when nothing was found but a place
    // the scans must read could not be (Records::placeNotRead); otherwise
    // ThreatNotFound.
    int detect() override;
    // CleaningFailed when a change failed, a key's security could not be put
    // back, or a place could not be read in this run (detection included),
    // even when everything found was removed; otherwise CleanedRestartNow.
    int clean(StatusRow* progress) override;
    std::wstring threatNames() override;
    std::wstring versionString() override;

    // The members are made in this order and go in the reverse one: the
    // records outlive everything that writes to them (the profile hives
    // write when they unmount), and the listener scopes go first.
    //
    // The scans' records in the run's log and report, with the run's key
    // take-overs and system facts.
    scanlog::Records records;
    // The machine being cleaned: the live one, or the offline installation
    // opened by targetOfflineInstallation (whose hive is unloaded after the
    // profiles' hives, when the cleaner goes).
    TargetMachine machine;
    OfflineInstallation offline;
    // The hives of profiles whose owners are not signed in, mounted for the
    // run's scans and unloaded when the cleaner goes.
    ProfileHives profileHives;
    // Every change the scans decide is made through here.
    ChangePath changes;
    // What the scans found and claimed, and the archive copies.
    Findings findings;
    // What every sub-scan runs in.
    ScanContext context;
    // Where a cleaning keeps what it changes, to be put back by an undo run
    // (created with the first change); empty: no journal is kept.
    std::wstring undoJournalPath;
    // The run holds the journal's name from its start (its empty file is
    // written rather than a new one).
    bool undoJournalReserved = false;

private:
    // Mounts the profiles' hives (once) and tells the machine's description
    // which user hives are its own.
    void mountProfiles();
    // The cleaning's scans with `keeper` (may be null) keeping each change.
    int cleanWith(class UndoKeeper* keeper);
    // The scans in their one order, detecting or cleaning (the threat's
    // processes are looked at first on a running Windows: reported, or
    // stopped). False when a startup folder could not be handled whole.
    bool runScans(bool cleaning);
    // After a cleaning of a running Windows: looks again (a detection whose
    // records are kept out of the log) and, while something the cleaning
    // removed is back, stops and removes it again, at most kCleaningRounds
    // more times. False when something is still back after that: each is
    // named by an ERROR record and in the report (came_back).
    bool verifyCleaning();

    KeySecurityRecords keySecurityRecords_;
};
