#pragma once
// Permanent WMI event subscriptions whose consumer runs the threat's
// command: CommandLineEventConsumer (CommandLineTemplate, ExecutablePath)
// and ActiveScriptEventConsumer (ScriptText) in root\subscription and
// root\default, bound to a filter by __FilterToConsumerBinding.
//
// On the running Windows a consumer of the threat goes through WMI with its
// bindings and the filters no other consumer is bound to (bindings first,
// then the consumer, then the filters), and each deletion is read back; one
// that cannot be deleted or read back gone is an ERROR and the cleaning
// fails. A namespace that does not exist holds nothing. The undo journal
// keeps no WMI objects: what was removed is kept in the quarantine archive
// (the consumer's command or script) and named in the records. A machine
// whose WMI keeps no repository folder has no permanent subscription.
//
// Offline, the repository's object files (System32\wbem\Repository,
// OBJECTS.DATA and the older FS\OBJECTS.DATA) are searched for the threat's
// commands (UTF-16 and ANSI strings) when they hold an event consumer
// class: what is found is reported, never changed (WMI objects are removed
// only through WMI), and the cleaning fails.
#include "cleaner/scans/MaliciousContent.h"
#include "cleaner/scans/ScanUnit.h"
#include "platform/wmi/WmiNamespace.h"

#include <string>
#include <vector>

// True when a consumer's script is the threat's: it starts a program
// through WScript.Shell (Run or Exec), or holds the threat's command line.
bool isFamilyScript(ScanContext& context, const std::wstring& script, XswKeyNames& xswKeyNames);

// An object path as a reference names it, for comparing references: the
// part after the namespace ("\\.\root\subscription:") in lower case, with
// the quotes and escapes of its key values as they are.
std::wstring wmiObjectKey(const std::wstring& path);

class WmiScan : ScanUnit {
public:
    explicit WmiScan(ScanContext& context, WmiConnector connector = connectLocalWmi)
        : ScanUnit(context), connector_(connector)
    {
    }

    // The live namespaces, or offline the repository files; answers the
    // further key names of the XSW variant that the scripts found name.
    XswKeyNames scanWmi();

private:
    struct Consumer {
        std::wstring path;
        std::wstring place;  // the place name of its class
        std::wstring shown;  // its command or script, as found
    };
    void scanNamespace(const std::wstring& name);
    bool removeObject(WmiNamespace& space, const std::wstring& name, const std::wstring& what,
                      const std::wstring& path);
    // The folder of WMI's repository on the machine, as this run reaches it.
    std::wstring repositoryFolder();
    void scanRepository(const std::wstring& repository);
    void scanRepositoryFile(const std::wstring& folder, const std::wstring& name);

    WmiConnector connector_;
    XswKeyNames xswKeyNames_;
};
