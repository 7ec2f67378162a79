#include "cleaner/composition/DrevanixCleaner.h"

#include "base/CaseFolding.h"
#include "base/TestSeams.h"
#include "base/Version.h"
#include "cleaner/scans/AssociationScan.h"
#include "cleaner/scans/AutorunScan.h"
#include "cleaner/scans/AutostartPlaces.h"
#include "cleaner/scans/ClsidScan.h"
#include "cleaner/scans/ProcessTermination.h"
#include "cleaner/scans/ServiceScan.h"
#include "cleaner/scans/TaskScan.h"
#include "cleaner/scans/WmiScan.h"
#include "cleaner/scans/XswScan.h"
#include "cleaner/traversal/ScanRecords.h"
#include "cleaner/undo/UndoKeeper.h"
#include "report/RunReport.h"

#include <windows.h>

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
    if (!machine.offline()) sweepThreatProcesses(context);
    // What one scan hands to a later one is its answer, found anew by
    // every pass.
    XswKeyNames xswKeyNames = AutorunScan(context).scanAutorunValues();
    // For the measures: a run of the test build without the other places.
    if (!seams::enabled(L"SKIP_AUTOSTART_PLACES")) {
        for (const XswKeyNames& names : {AutostartScan(context).scanAutostartPlaces(), ServiceScan(context).scanServices(),
                                         TaskScan(context).scanTasks(), WmiScan(context).scanWmi()})
            xswKeyNames.insert(xswKeyNames.end(), names.begin(), names.end());
    }
    ClsidScan(context).scanUserClsids();
    const XswKeyNames serverNames = ClsidScan(context).scanLocalServer32();
    xswKeyNames.insert(xswKeyNames.end(), serverNames.begin(), serverNames.end());
    ClsidScan(context).scanClsidRegistration();
    XswScan(context, std::move(xswKeyNames)).scanXswVariant();
    // What leads to the threat's files goes only with the files: where a
    // folder they may lie in cannot be read, the classes, extensions and
    // startup records stay (reported as found), so that the next run still
    // finds the files through them.
    // (The folder not read fails the cleaning in any case; the ERROR record
    // says what is kept only when the threat's associations are there.)
    if (cleaning && !AssociationScan(context).fileSideReadable()) {
        const bool infectedBefore = std::exchange(findings.infectionFound, false);
        context.executor.setMode(FindingExecutor::Mode::Detection);
        static_cast<void>(AssociationScan(context).scanAssociationsAndStartup());
        context.executor.setMode(FindingExecutor::Mode::Cleaning);
        if (findings.infectionFound) {
            records.error(L"Keeping the threat's file associations and startup records: a folder their files may "
                          L"lie in could not be read; they are removed with the files once it can be");
            findings.removalFailed = true;
        }
        findings.infectionFound = findings.infectionFound || infectedBefore;
        return AssociationScan(context).cleanProfileFolders(AssociatedExtensions());
    }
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
    findings.processesLeft.clear();
    const unsigned failuresBefore = records.changeFailures;
    bool foldersDone = runScans(true);
    // A running host of the threat writes back what was removed: what came
    // back is removed again, and a cleaning never ends as a success while
    // something is back.
    if (!machine.offline() && !records.stopping() && !verifyCleaning()) foldersDone = false;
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

namespace {

// How many times a cleaning removes again what came back.
constexpr int kCleaningRounds = 3;
// How long a cleaning lets pass before it looks again: a process of the
// threat that could not be stopped writes back on a cycle (the family's
// script every 100 ms), and a look sooner than one cycle would miss it.
constexpr DWORD kSettleMilliseconds = 300;

bool samePlace(const report::Finding& a, const report::Finding& b)
{
    if (!asciiEqualIgnoringCase(a.key, b.key) || a.hasValueName != b.hasValueName) return false;
    if (a.hasValueName) return a.valueName.text == b.valueName.text;
    // A file or folder is named by its path.
    if (a.key.empty()) return a.hasData && b.hasData && asciiEqualIgnoringCase(a.data.text, b.data.text);
    return true;
}

// What the look again found that the cleaning had removed, or a process of
// the threat it had not named as left running: the rest it found it had
// already named as left in place.
std::vector<report::Finding> cameBackOf(const std::vector<report::Finding>& found,
                                        const std::vector<report::Finding>& done,
                                        const std::vector<std::wstring>& processesLeft)
{
    std::vector<report::Finding> back;
    for (const report::Finding& f : found) {
        if (f.action != report::Action::Found) continue;
        bool changed = f.scan == report::Scan::Processes;
        for (size_t i = 0; changed && i < processesLeft.size(); ++i)
            changed = report::boundedText(processesLeft[i]).text != f.data.text;
        for (size_t i = 0; !changed && i < done.size(); ++i)
            changed = report::RunReport::isChange(done[i].action) && done[i].succeeded && samePlace(f, done[i]);
        if (changed) back.push_back(f);
    }
    return back;
}

std::wstring describe(const report::Finding& f)
{
    if (f.scan == report::Scan::Processes) return L"a process of the threat, command line '" + f.data.text + L"'";
    if (f.key.empty()) return f.data.text;
    std::wstring place = L"[" + f.key + (f.hasValueName ? L"\\" + f.valueName.text : std::wstring()) + L"]";
    if (f.hasValueName && f.hasData) place += L" = '" + f.data.text + L"'";
    return place;
}

}  // namespace

bool DrevanixCleaner::verifyCleaning()
{
    for (int round = 0;; ++round) {
        Sleep(kSettleMilliseconds);
        // Looks again as detection does, its records kept out of the log.
        scanlog::CapturedPass pass;
        const bool infectionBefore = findings.infectionFound;
        records.captureInto(&pass);
        try {
            static_cast<void>(runScans(false));
        } catch (...) {
            records.captureInto(nullptr);
            context.executor.setMode(FindingExecutor::Mode::Cleaning);
            throw;
        }
        records.captureInto(nullptr);
        findings.infectionFound = infectionBefore;
        context.executor.setMode(FindingExecutor::Mode::Cleaning);
        const std::vector<report::Finding> back =
            cameBackOf(pass.findings, records.report().findings(), findings.processesLeft);
        if (back.empty()) return true;
        if (round == kCleaningRounds || records.stopping()) {
            for (const report::Finding& f : back) {
                records.error(L"Came back after the cleaning: " + describe(f));
                records.report().noteCameBack(f);
            }
            return false;
        }
        records.info(L"What the cleaning removed came back: cleaning again (round " + std::to_wstring(round + 1) +
                     L" of " + std::to_wstring(kCleaningRounds) + L")");
        static_cast<void>(runScans(true));
    }
}
