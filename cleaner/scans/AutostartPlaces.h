#pragma once
// The other places Windows starts a command line from (Winlogon, Active
// Setup, Image File Execution Options, the command processor, the shell's
// own classes, safe mode, setup, ...), as one table. Each row says where the
// place is, which value holds the command, and how it is repaired; one scan
// reads the table and hands what it finds to the executor. Adding a place is
// adding a row.
#include "cleaner/scans/MaliciousContent.h"
#include "cleaner/scans/ScanUnit.h"

#include <cstddef>
#include <set>
#include <string>

enum class PlaceHive {
    Machine,  // HKEY_LOCAL_MACHINE
    Users,    // every user's hive (signed in or not, as the other scans visit them)
};

enum class PlaceViews {
    Native,  // the key in the system's own view
    Both,    // also the 32-bit view of a 64-bit Windows (Wow6432Node)
};

// How a place is repaired.
enum class PlaceRepair {
    // The value goes (of a multi-string, only the threat's string).
    DeleteValue,
    // Only the threat's part of the value goes and the genuine part stays;
    // when nothing genuine is left, the row's Windows default is written
    // back, or with no default the value goes.
    StripPart,
    // The row's Windows default of the installation is written back.
    RestoreDefault,
    // The key the value is in is the threat's own: it goes, with
    // everything below it (an Active Setup component, a startup record, a
    // per-user class).
    DeleteOwnKey,
};

// The value a place holds on a clean installation of the machine's release.
enum class PlaceDefault {
    None,
    Userinit,        // <Windows>\system32\userinit.exe,
    Shell,           // Explorer.exe (2000, XP, 2003), explorer.exe later
    VmApplet,        // the system properties' page-file applet of the release
    AlternateShell,  // cmd.exe
    OpenTemplate,    // "%1" %*  (exefile, comfile, batfile, cmdfile, piffile)
    HtaCommand,      // mshta.exe of the view's system folder with the release's arguments
    EmptyText,       // an empty string (Setup's CmdLine)
};

// What else a repair of the row puts right.
enum class PlaceCompanion {
    None,
    SetupType,          // Setup's SetupType goes back to 0: nothing runs before logon
    SilentExitFlag,     // the image's silent-exit bit (0x200) of GlobalFlag is cleared
    ActiveSetupMarker,  // every user's marker of the same component goes
};

struct AutostartPlace {
    const wchar_t* name;     // as records and the report name the place
    PlaceHive hive;
    PlaceViews views;
    bool controlSets;        // `subpath` is below each SYSTEM\ControlSetNNN
    const wchar_t* subpath;  // the key: from HKLM's root, or from the user hive's root
    const wchar_t* subkeys;  // null: the key itself; L"*": each subkey; else that subkey only
    const wchar_t* below;    // the key below the subkey that holds the value (null: the subkey itself)
    const wchar_t* value;    // null: every value of the key; L"": its default value
    PlaceRepair repair;
    PlaceDefault windowsDefault;
    wchar_t listSeparator;   // the value is a list of commands separated by it (0: one command)
    bool dropEmptied;        // a subkey the cleaning leaves empty goes too
    bool leftToAssociations; // an mshta command here belongs to the file-association scan
    PlaceCompanion companion;
};

// The table, and how many rows it has.
extern const AutostartPlace kAutostartPlaces[];
extern const size_t kAutostartPlaceCount;

// The Windows default of `which` for `machine` (in the view of `access`);
// empty when it is not known (no Windows folder). EmptyText answers empty
// and is known.
std::wstring placeDefault(const TargetMachine& machine, PlaceDefault which, uint32_t access);

// The text left when the threat's part of `text` is taken out, for a value
// that is a list of commands separated by `separator` (0: one command):
// each item of a list that is a command of the threat goes, and the genuine
// items stay in their order with the list's trailing separator; else what
// stands before the threat's command appended to the value, without the
// separators between. `found` is set when the threat's command is there.
std::wstring withoutFamilyPart(ScanContext& context, const std::wstring& text, wchar_t separator, bool& found,
                               XswKeyNames& xswKeyNames);

class AutostartScan : ScanUnit {
public:
    explicit AutostartScan(ScanContext& context) : ScanUnit(context) {}

    // Every row of the table in its hives, views and control sets; answers
    // the further key names of the XSW variant that the scripts found name.
    XswKeyNames scanAutostartPlaces();

private:
    void scanPlace(const AutostartPlace& place);
    void visitKey(const AutostartPlace& place, const std::wstring& subpath, uint32_t access);
    VisitResult checkSubkey(const AutostartPlace& place, RegistryKey& child, const std::wstring& parentPath,
                            const std::wstring& name);
    VisitResult checkOwnKey(const AutostartPlace& place, RegistryKey& child, const std::wstring& keyPath,
                            const std::wstring& name);
    VisitResult checkValues(const AutostartPlace& place, RegistryKey& key);
    VisitResult checkString(const AutostartPlace& place, RegistryKey& key, const std::wstring& valueName,
                            std::wstring& text, const std::wstring& stored);
    // Where the threat's command starts in `text` (npos: it is not there).
    size_t familyPart(const AutostartPlace& place, const std::wstring& text);
    void putCompanionRight(const AutostartPlace& place, RegistryKey& key, const std::wstring& name);
    void removeActiveSetupMarkers();
    // Group Policy scripts (Startup, Shutdown, Logon, Logoff): reported,
    // not removed (see the source).
    void scanPolicyScripts();
    void checkPolicyScript(RegistryKey& key, const std::wstring& keyPath);

    XswKeyNames xswKeyNames_;
    std::set<std::wstring> activeSetupComponents_;
};
