#include "cleaner/DrevanixCleaner.h"

bool DrevanixCleaner::parseArguments(const std::vector<std::wstring>&) { return true; }

void DrevanixCleaner::printUsage() {}

std::wstring DrevanixCleaner::threatNames() { return L"Win32/Drevanix Win32/Ombrek"; }

std::wstring DrevanixCleaner::versionString() { return L"1.0.3.0, build Jun 24 2020"; }

int DrevanixCleaner::detect()
{
    detectOnly = true;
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
    stopHostProcesses();
    scanAutorunValues();
    scanUserClsids();
    scanLocalServer32();
    scanClsidRegistration();
    scanXswVariant();
    return scanAssociationsAndStartup() ? CleanedRestartNow : CleaningFailed;
}
