#pragma once
// The interface through which the cleaning run drives a cleaner.
#include <cstdint>
#include <string>
#include <vector>

class StatusRow;

enum DetectionResult {
    ThreatFound = 0,
    ThreatFoundClean = 1,
    ThreatNotFound = 2,
    ThreatFoundForced = 3,
    DetectionFailed = 4,
};

enum CleaningResult {
    Cleaned = 0,
    CleanedRestartNow = 1,
    CleanedRestartAsk = 3,
    CleaningFailed = 4,
};

// Lets a cleaner take part in command-line handling.
class ICustomArgumentParser {
public:
    virtual ~ICustomArgumentParser() {}
    // True accepts the positional arguments; false shows the usage (code 1).
    virtual bool parseArguments(const std::vector<std::wstring>& arguments) = 0;
    // Cleaner-specific usage lines after the common usage text.
    virtual void printUsage() = 0;
    // Makes the run clean the Windows installation, not running, whose
    // Windows folder is `windowsFolder` instead of the machine the program
    // runs on. False (the cleaner says why in its log) when the folder
    // holds no installation that can be opened, or the cleaner cannot clean
    // one: the run then scans and changes nothing.
    virtual bool targetOfflineInstallation(const std::wstring& windowsFolder)
    {
        static_cast<void>(windowsFolder);
        return false;
    }
    // Why targetOfflineInstallation refused a folder that holds an
    // installation (the running Windows, a damaged hive); empty otherwise.
    virtual std::wstring offlineRefusal() const { return std::wstring(); }
};

class IUsermodeCleaner {
public:
    virtual ~IUsermodeCleaner() {}
    virtual int detect() = 0;
    // `progress` is the cleaning run's status row (may be null).
    virtual int clean(StatusRow* progress) = 0;
    virtual std::wstring threatNames() = 0;
    virtual std::wstring versionString() { return std::wstring(); }

protected:
    uint32_t reserved_ = 0;
    std::wstring reservedText_;
};

class ICleaner : public IUsermodeCleaner, public ICustomArgumentParser {};
