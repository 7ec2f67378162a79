#include "cleaner/scans/DrevanixCleaner.h"

#include "cleaner/traversal/KeySecurityRecords.h"
#include "cleaner/traversal/RegistryFailures.h"
#include "cleaner/traversal/WalkRecords.h"
#include "base/Version.h"
#include "cleaner/traversal/ScanRecords.h"
#include "cleaner/undo/UndoKeeper.h"
#include "platform/registry/KeySecurityEvents.h"
#include "report/RunReport.h"

#include <memory>

DrevanixCleaner::DrevanixCleaner() : securityFailuresAtStart_(securityFailures())
{
    installWalkRecords();
    installKeySecurityRecords();
}

bool DrevanixCleaner::parseArguments(const std::vector<std::wstring>&) { return true; }

void DrevanixCleaner::printUsage() {}

std::wstring DrevanixCleaner::threatNames() { return L"Win32/Drevanix Win32/Ombrek"; }

std::wstring DrevanixCleaner::versionString() { return DREVANIX_VERSION_WSTRING L", build Jun 24 2020"; }

int DrevanixCleaner::detect()
{
    detectOnly = true;
    profileHives.mountUnloadedProfiles();
    scanAutorunValues();
    scanUserClsids();
    scanLocalServer32();
    scanClsidRegistration();
    scanXswVariant();
    scanAssociationsAndStartup();
    // A key whose security could not be put back after it was read is a
    // change detection must not leave behind unreported.
    if (securityFailures() != securityFailuresAtStart_) return DetectionFailed;
    return infectionFound ? ThreatFound : ThreatNotFound;
}

namespace {

// Keeps every change of one cleaning in the undo journal while it lives:
// the change path and the registry layer's take-overs ask it first.
class JournalScope {
public:
    JournalScope(ChangePath& changes, UndoKeeper* keeper) : changes_(changes)
    {
        if (keeper == nullptr) return;
        changes_.attach(keeper);
        setKeySecurityKeeper(
            [keeper](const std::wstring& key, const SecurityBytes& before) { return keeper->keepKeySecurity(key, before); });
    }
    ~JournalScope()
    {
        changes_.attach(nullptr);
        setKeySecurityKeeper(KeySecurityKeeper());
    }
    JournalScope(const JournalScope&) = delete;
    JournalScope& operator=(const JournalScope&) = delete;

private:
    ChangePath& changes_;
};

}  // namespace

int DrevanixCleaner::clean(StatusRow*)
{
    std::unique_ptr<UndoKeeper> keeper;
    if (!undoJournalPath.empty()) keeper = std::make_unique<UndoKeeper>(undoJournalPath, profileHives);
    const int result = cleanWith(keeper.get());
    if (keeper && !keeper->journalWritten().empty()) {
        report::runReport().undoJournal = keeper->journalWritten();
        // Said once the cleaning is over: its own records keep their order.
        scanlog::info(L"Every change is kept in the undo journal " + keeper->journalWritten());
    }
    return result;
}

int DrevanixCleaner::cleanWith(UndoKeeper* keeper)
{
    JournalScope journal(changes, keeper);
    detectOnly = false;
    removalFailed = false;
    const unsigned failuresBefore = registryfailures::changeFailures();
    profileHives.mountUnloadedProfiles();
    stopHostProcesses();
    scanAutorunValues();
    scanUserClsids();
    scanLocalServer32();
    scanClsidRegistration();
    scanXswVariant();
    const bool foldersDone = scanAssociationsAndStartup();
    // A value or key that could not be removed, or a command that could not
    // be repaired, leaves the threat in place: that is no success.
    if (registryfailures::changeFailures() != failuresBefore) removalFailed = true;
    // So does a key whose owner and access list could not be put back, in
    // this cleaning or in the detection before it (a forced run cleans
    // whatever detection answered).
    if (securityFailures() != securityFailuresAtStart_) removalFailed = true;
    return foldersDone && !removalFailed ? CleanedRestartNow : CleaningFailed;
}
