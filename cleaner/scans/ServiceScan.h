#pragma once
// Services whose command is the threat's, in every control set of SYSTEM:
// the program a service runs (ImagePath) and the command the service
// manager runs when the service fails (FailureCommand with the run-command
// actions of FailureActions).
//
// A service whose ImagePath is the threat's command is the threat's own
// (no genuine service runs a script host with inline script), unless the
// service is a genuine one whose path was changed: a control set holds its
// key with a genuine ImagePath, or its name is one of Windows' own services.
// The threat's own service is stopped and deleted through the service
// manager of the running Windows and its key goes in every control set; a
// genuine one gets its genuine path back from a control set that holds it,
// and with none it is reported and left as it is (never deleted). A
// FailureCommand of the threat goes, and the service's run-command failure
// actions become the actions its other failure actions use; nothing else of
// the service changes.
#include "cleaner/scans/MaliciousContent.h"
#include "cleaner/scans/ControlSets.h"
#include "cleaner/scans/ScanUnit.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The failure actions of a service as the registry stores them
// (SERVICE_FAILURE_ACTIONS: reset period, reboot message, command, action
// count, action offset, then {type, delay} pairs), with every run-command
// action (type 3) turned into a restart (1) when another action restarts
// the service, else into no action (0). Every other byte stays. False, and
// `data` unchanged, when the data holds no run-command action within its
// own length.
bool withoutRunCommandActions(std::vector<uint8_t>& data);

// True when `name` is one of Windows' own services (letter case aside).
bool isWindowsServiceName(const std::wstring& name);

class ServiceScan : ScanUnit {
public:
    explicit ServiceScan(ScanContext& context) : ScanUnit(context) {}

    // Every service of every control set; answers the further key names of
    // the XSW variant that the scripts found name.
    XswKeyNames scanServices();

private:
    // A service's ImagePath in one control set.
    struct Image {
        std::wstring set;
        bool present = false;  // a string value
        bool family = false;   // the threat's command
        std::wstring stored;
    };
    enum class Kind { Clean, FamilyOwn, GenuineChanged };

    void readImages(const ControlSet& set);
    Kind kindOf(const std::wstring& name) const;
    // The genuine ImagePath of a service another control set holds (the
    // current set's first); empty when none does.
    std::wstring genuineImage(const std::wstring& name) const;
    VisitResult checkService(const ControlSet& set, RegistryKey& child, const std::wstring& parentPath,
                             const std::wstring& name);
    void removeFamilyService(const ControlSet& set, RegistryKey& child, const std::wstring& keyPath,
                             const std::wstring& name, const Image* image);
    void restoreImagePath(RegistryKey& child, const std::wstring& keyPath, const std::wstring& name);
    void checkFailureCommand(RegistryKey& child, const std::wstring& keyPath);
    void stopAndDelete(const std::wstring& name);
    const Image* imageIn(const std::wstring& name, const std::wstring& set) const;

    // By the service's name in lower case.
    std::map<std::wstring, std::vector<Image>> images_;
    XswKeyNames xswKeyNames_;
};
