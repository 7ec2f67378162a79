#include "cleaner/DrevanixCleaner.h"

#include "cleaner/RegistryFailures.h"

bool DrevanixCleaner::parseArguments(const std::vector<std::wstring>&) { return true; }

void DrevanixCleaner::printUsage() {}

std::wstring DrevanixCleaner::threatNames() { return L"Win32/Drevanix Win32/Ombrek"; }

std::wstring DrevanixCleaner::versionString() { return L"1.0.3.0, build Jun 24 2020"; }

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
    return infectionFound ? ThreatFound : ThreatNotFound;
}

int DrevanixCleaner::clean(StatusRow*)
{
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
    return foldersDone && !removalFailed ? CleanedRestartNow : CleaningFailed;
}
