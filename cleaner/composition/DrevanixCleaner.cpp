#include "cleaner/composition/DrevanixCleaner.h"

#include "base/Version.h"
#include "cleaner/scans/AssociationScan.h"
#include "cleaner/scans/AutorunScan.h"
#include "cleaner/scans/ClsidScan.h"
#include "cleaner/scans/ProcessTermination.h"
#include "cleaner/scans/XswScan.h"
#include "cleaner/traversal/ScanRecords.h"
#include "cleaner/undo/UndoKeeper.h"
#include "report/RunReport.h"

#include <memory>
#include <utility>

DrevanixCleaner::DrevanixCleaner(RunSinks& sinks, const SystemFacts& system)
    : records(sinks.log, sinks.report),
      machine(system),
      offline(records),
      profileHives(records, machine),
      changes(records),
      findings(records, sinks.archive),
      context(machine, records, changes, findings, profileHives),
      keySecurityRecords_(records)
{
    records.system = system;
}

bool DrevanixCleaner::targetOfflineInstallation(const std::wstring& windowsFolder)
{
    if (!offline.open(windowsFolder, machine)) return false;
    // No restart of this machine finishes a deletion on that disk.
    changes.allowRestartDeletions(false);
    return true;
}

void DrevanixCleaner::mountProfiles()
{
    profileHives.mountUnloadedProfiles();
    // An offline installation's scans visit its own users' hives only.
    if (machine.offline()) machine.setUserHives(profileHives.userMounts());
}

bool DrevanixCleaner::parseArguments(const std::vector<std::wstring>&) { return true; }

void DrevanixCleaner::printUsage() {}

std::wstring DrevanixCleaner::threatNames() { return L"Win32/Drevanix Win32/Ombrek"; }

std::wstring DrevanixCleaner::versionString() { return DREVANIX_VERSION_WSTRING L", build Jun 24 2020"; }

bool DrevanixCleaner::runScans(bool cleaning)
{
    context.executor.setMode(cleaning ? FindingExecutor::Mode::Cleaning : FindingExecutor::Mode::Detection);
    mountProfiles();
    // Nothing of an installation that is not running runs.
    if (cleaning && !machine.offline()) stopHostProcesses(context);
    // What one scan hands to a later one is its answer, found anew by
    // every pass.
    XswKeyNames xswKeyNames = AutorunScan(context).scanAutorunValues();
    ClsidScan(context).scanUserClsids();
    const XswKeyNames serverNames = ClsidScan(context).scanLocalServer32();
    xswKeyNames.insert(xswKeyNames.end(), serverNames.begin(), serverNames.end());
    ClsidScan(context).scanClsidRegistration();
    XswScan(context, std::move(xswKeyNames)).scanXswVariant();
    const AssociatedExtensions extensions = AssociationScan(context).scanAssociationsAndStartup();
    // The files of the threat are found by what the cleaning removed from
    // the registry (the extensions of its classes): detection lists none.
    return !cleaning || AssociationScan(context).cleanProfileFolders(extensions);
}

int DrevanixCleaner::detect()
{
    static_cast<void>(runScans(false));
    // A key whose security could not be put back after it was read is a
    // change detection must not leave behind unreported.
    if (records.securityFailures != 0) return DetectionFailed;
    if (findings.infectionFound) return ThreatFound;
    // Nothing found is "not found" only where every place could be read: a
    // profile, key or folder that could not be may hold the threat.
    return records.placesNotRead() != 0 ? DetectionFailed : ThreatNotFound;
}

namespace {

// Keeps every change of one cleaning in the undo journal while it lives:
// the change path and the run's take-overs (Records::takeOvers) ask it first.
class JournalScope {
public:
    JournalScope(ChangePath& changes, UndoKeeper* keeper) : changes_(changes)
    {
        if (keeper == nullptr) return;
        changes_.attach(keeper);
        KeySecurityKeeper& slot = changes_.records().takeOvers.keeper;
        before_ = std::exchange(slot, [keeper](const std::wstring& key, const SecurityBytes& before) {
            return keeper->keepKeySecurity(key, before);
        });
        attached_ = true;
    }
    ~JournalScope()
    {
        if (!attached_) return;
        changes_.attach(nullptr);
        changes_.records().takeOvers.keeper = std::move(before_);
    }
    JournalScope(const JournalScope&) = delete;
    JournalScope& operator=(const JournalScope&) = delete;

private:
    ChangePath& changes_;
    KeySecurityKeeper before_;
    bool attached_ = false;
};

}  // namespace

int DrevanixCleaner::clean(StatusRow*)
{
    std::unique_ptr<UndoKeeper> keeper;
    if (!undoJournalPath.empty())
        keeper = std::make_unique<UndoKeeper>(records, undoJournalPath, profileHives, undoJournalReserved);
    if (keeper) keeper->setMachine(machine);
    int result = CleaningFailed;
    try {
        result = cleanWith(keeper.get());
    } catch (...) {
        // A run that stops (a file of the run could not be written) still
        // names the journal of what it changed.
        if (keeper) records.report().undoJournal = keeper->journalWritten();
        throw;
    }
    if (keeper && !keeper->journalWritten().empty()) {
        records.report().undoJournal = keeper->journalWritten();
        // Said once the cleaning is over: its own records keep their order.
        records.info(L"Every change is kept in the undo journal " + keeper->journalWritten());
    }
    return result;
}

int DrevanixCleaner::cleanWith(UndoKeeper* keeper)
{
    JournalScope journal(changes, keeper);
    findings.removalFailed = false;
    const unsigned failuresBefore = records.changeFailures;
    const bool foldersDone = runScans(true);
    // A value or key that could not be removed, or a command that could not
    // be repaired, leaves the threat in place: that is no success.
    if (records.changeFailures != failuresBefore) findings.removalFailed = true;
    // So does a key whose owner and access list could not be put back, in
    // this cleaning or in the detection before it (a forced run cleans
    // whatever detection answered).
    if (records.securityFailures != 0) findings.removalFailed = true;
    // A place the run could not read, in this cleaning or in the detection
    // before it (a profile's hive is loaded once per run), may still hold
    // the threat, however much was removed elsewhere.
    const bool everyPlaceRead = records.placesNotRead() == 0;
    if (!foldersDone || findings.removalFailed || !everyPlaceRead) return CleaningFailed;
    // A Windows that is not running needs no restart to finish the cleaning.
    return machine.offline() ? Cleaned : CleanedRestartNow;
}
