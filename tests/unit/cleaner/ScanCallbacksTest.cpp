// The sub-scan callbacks of the autorun, COM class and XSW scans, called
// directly: the decision for each name or string, the records, the answer
// handed back to the traversal. The archive is not opened in these tests, so
// every backup fails and must leave its "ERR_PCCR1..." record.
#include "support/LogCapture.h"
#include "TestSinks.h"

#include "platform/system/SystemFacts.h"
#include "cleaner/composition/DrevanixCleaner.h"
#include "cleaner/scans/XswScan.h"
#include "cleaner/scans/ClsidScan.h"
#include "cleaner/scans/AutorunScan.h"
#include "cleaner/traversal/RegistryTraversal.h"
#include "cleaner/traversal/SystemKeys.h"

#include <doctest/doctest.h>

#include <string>
#include <vector>

namespace {

using Records = std::vector<std::wstring>;

// The record each backup leaves, since the archive is never opened here. Cleaning cases expect it
// after each removal or repair that is copied.
const std::wstring backupFailed = L"ERROR: ERR_PCCR1...\n";
// Value text the autorun and LocalServer32 checks treat as infected. Written bare it is a hit.
// After a quoted System32 path, as in the Quoted case, it is not.
const std::wstring rundllScript = L"rundll32.exe javascript:\"\\..\\mshtml,RunHTMLApplication \";alert(1)";
// A LocalServer32 key path, used as the parent in the subkey-name cases.
const std::wstring localServer =
    L"\\Registry\\Machine\\SOFTWARE\\Classes\\CLSID\\{73E709EA-5D93-4B2E-BBB0-99B7938DA9E4}\\LocalServer32";

}  // namespace

TEST_CASE("autorun strings: malicious text or a NUL in the value name")
{
    RegistryKey key;
    // The length is given so the embedded NUL stays in the name. A name holding a NUL is a hit
    // even when its text is harmless.
    const std::wstring nulName(L"Help\0er", 7);
    struct Case {
        std::wstring name, text;
        bool hit;
    } cases[] = {
        {L"Updater", rundllScript, true},
        {nulName, L"C:\\Tools\\helper.exe", true},
        {L"Genuine", L"C:\\Program Files\\Vendor\\agent.exe", false},
        {L"Quoted", L"\"C:\\Windows\\System32\\" + rundllScript, false},
    };
    for (const Case& c : cases) {
        // Narrowed only for the CAPTURE message; each wide character is cut to a char.
        CAPTURE(std::string(c.name.begin(), c.name.end()));
        // The text of the finding as it appears in both the WARNING and the INFO record.
        const std::wstring finding = L"infected value [" + c.name + L"] = '" + c.text + L"'";
        {
            LogCapture log(testSinks.log);
            DrevanixCleaner cleaner(testSinks.run, testSinks.system);
            // Detection: a hit sets infectionFound and logs a WARNING, but the value is kept and
            // its text left unchanged.
            cleaner.context.executor.setMode(FindingExecutor::Mode::Detection);
            std::wstring text = c.text;
            // The fourth argument is a separate copy of the same text, so only the third can be
            // changed by the check.
            CHECK(AutorunScan(cleaner.context).checkAutorunString(key, c.name, text, std::wstring(text)) == Keep);
            CHECK(text == c.text);
            CHECK(cleaner.findings.infectionFound == c.hit);
            CHECK(log.records() == (c.hit ? Records{L"WARNING: Found " + finding} : Records{}));
        }
        {
            LogCapture log(testSinks.log);
            DrevanixCleaner cleaner(testSinks.run, testSinks.system);
            // Cleaning: a hit answers Remove to the traversal and logs the deletion, followed by
            // the failed backup.
            cleaner.context.executor.setMode(FindingExecutor::Mode::Cleaning);
            std::wstring text = c.text;
            CHECK(AutorunScan(cleaner.context).checkAutorunString(key, c.name, text, std::wstring(text))
                == (c.hit ? Remove : Keep));
            // A hit removed in cleaning mode does not set infectionFound.
            CHECK_FALSE(cleaner.findings.infectionFound);
            CHECK(log.records() == (c.hit ? Records{L"INFO: Deleted " + finding, backupFailed} : Records{}));
        }
    }
}

TEST_CASE("user class keys: the two classes in any letter case, nothing else")
{
    RegistryKey key;
    // A per-user CLSID parent key. Only the two class names in the table, in any letter case, are
    // hits.
    const std::wstring parent = L"\\Registry\\User\\S-1-5-21-0-0-0-1000\\SOFTWARE\\Classes\\CLSID";
    struct Case {
        const wchar_t* name;
        bool hit;
    } cases[] = {
        {L"{73e709ea-5d93-4b2e-bbb0-99b7938da9e4}", true},
        {L"{AB8902B4-09CA-4BB6-B78D-A8F59079A8D5}", true},
        {L"{ab8902b4-09ca-4bb6-b78d-a8f59079a8d5}", true},
        {L" {73E709EA-5D93-4B2E-BBB0-99B7938DA9E4}", false},
        {L"73E709EA-5D93-4B2E-BBB0-99B7938DA9E4", false},
        {L"{73E709EA-5D93-4B2E-BBB0-99B7938DA9E5}", false},
    };
    for (const Case& c : cases) {
        const std::wstring path = parent + L"\\" + c.name;
        LogCapture log(testSinks.log);
        // Each mode gets its own cleaner, so flags from one cannot leak into the other. The log
        // spans both, so detection's records come first.
        DrevanixCleaner detector(testSinks.run, testSinks.system);
        detector.context.executor.setMode(FindingExecutor::Mode::Detection);
        CHECK(ClsidScan(detector.context).checkUserClsid(key, parent, c.name) == Keep);
        CHECK(detector.findings.infectionFound == c.hit);
        DrevanixCleaner remover(testSinks.run, testSinks.system);
        remover.context.executor.setMode(FindingExecutor::Mode::Cleaning);
        CHECK(ClsidScan(remover.context).checkUserClsid(key, parent, c.name) == (c.hit ? Remove : Keep));
        // Both modes log a Processing record for every name. Only hits add the Found record in
        // detection and the Deleted record in cleaning.
        Records expected{L"INFO: Processing clsid [" + path + L"]"};
        if (c.hit) expected.push_back(L"WARNING: Found suspicious classid [" + path + L"]");
        expected.push_back(L"INFO: Processing clsid [" + path + L"]");
        // No failed-backup record follows the deletion of a class key.
        if (c.hit) expected.push_back(L"INFO: Deleted classid [" + path + L"]");
        CHECK(log.records() == expected);
    }
}

TEST_CASE("LocalServer32 repair by release")
{
    RegistryKey key;
    // The 5.x releases name the host in the system's own Windows folder.
    const std::wstring windows = systemWindowsFolder();
    REQUIRE_FALSE(windows.empty());
    const std::wstring system32 = windows + L"\\System32\\wbem\\wmiprvse.exe";
    const std::wstring sysWow64 = windows + L"\\SysWOW64\\wbem\\wmiprvse.exe";
    const std::wstring nt6 = L"%systemroot%\\System32\\wbem\\wmiprvse.exe";
    // Bits 0x1, 0x2, 0x4 and 0x8 expect the Windows-folder path, under SysWOW64 when wow64 is set
    // and System32 otherwise. Bits 0x20 and up expect the %systemroot% form whatever wow64 says.
    // Zero expects no repair.
    struct Case {
        uint32_t versionClass;
        bool wow64;
        std::wstring replacement;  // empty: no repair
    } cases[] = {
        {0x1, false, system32},  {0x2, false, system32},  {0x8, false, system32},
        {0x1, true, sysWow64},   {0x2, true, sysWow64},   {0x8, true, sysWow64},
        {0x4, true, sysWow64},   {0x4, false, system32},
        {0x20, true, nt6},       {0x40, false, nt6},      {0x80, true, nt6},
        {0x100, true, nt6},      {0x200, false, nt6},     {0x400, true, nt6},
        {0x800, true, nt6},      {0x1000, true, nt6},     {0x2000, false, nt6},
        {0x4000, true, nt6},     {0x4000, false, nt6},    {0x0, true, L""},
    };
    for (const Case& c : cases) {
        CAPTURE(c.versionClass);
        CAPTURE(c.wow64);
        // A SystemFacts built per case, so only versionClass and classesWow64 differ from a
        // default one.
        SystemFacts facts;
        facts.versionClass = c.versionClass;
        facts.classesWow64 = c.wow64;
        LogCapture log(testSinks.log);
        // The cleaner takes the case's facts instead of testSinks.system, so the repair depends on
        // them alone.
        DrevanixCleaner cleaner(testSinks.run, facts);
        cleaner.context.executor.setMode(FindingExecutor::Mode::Cleaning);
        std::wstring text = rundllScript;
        // The empty value name is the key's default value.
        const VisitResult result = ClsidScan(cleaner.context).restoreLocalServer32(key, L"", text, std::wstring(text));
        Records expected{L"INFO: Processing value [] = [" + rundllScript + L"]"};
        // With no known release the value is kept unchanged, the error is logged and removalFailed
        // is set.
        if (c.replacement.empty()) {
            CHECK(result == Keep);
            CHECK(text == rundllScript);
            CHECK(cleaner.findings.removalFailed);  // the cleaning must not end as a success
            expected.push_back(L"ERROR: Unknown OS version!");
        } else {
            // Modified tells the traversal the text was rewritten in place. The Restored record is
            // followed by the failed backup of the value.
            CHECK(result == Modified);
            CHECK(text == c.replacement);
            expected.push_back(L"INFO: Restored infected value to original [" + c.replacement + L"]");
            expected.push_back(backupFailed);
        }
        CHECK(log.records() == expected);
    }
}

TEST_CASE("LocalServer32 default value: detection reports, clean strings stay")
{
    SystemFacts facts;
    // 0x100 has a repair in the case above, so nothing here hits the unknown-version path.
    facts.versionClass = 0x100;
    RegistryKey key;
    LogCapture log(testSinks.log);
    DrevanixCleaner detector(testSinks.run, facts);
    detector.context.executor.setMode(FindingExecutor::Mode::Detection);
    std::wstring text = rundllScript;
    CHECK(ClsidScan(detector.context).restoreLocalServer32(key, L"", text, std::wstring(text)) == Keep);
    CHECK(text == rundllScript);
    CHECK(detector.findings.infectionFound);
    DrevanixCleaner remover(testSinks.run, facts);
    remover.context.executor.setMode(FindingExecutor::Mode::Cleaning);
    // A value already naming the host is no hit. It is kept and logs only its Processing record.
    std::wstring clean = L"C:\\WINDOWS\\System32\\wbem\\wmiprvse.exe";
    CHECK(ClsidScan(remover.context).restoreLocalServer32(key, L"", clean, std::wstring(clean)) == Keep);
    // Detection logs Processing and Found for the script. Cleaning the clean value logs Processing
    // only.
    CHECK(log.records() == Records{L"INFO: Processing value [] = [" + rundllScript + L"]",
                                   L"WARNING: Found infected value [] = '" + rundllScript + L"'",
                                   L"INFO: Processing value [] = [" + clean + L"]"});
}

TEST_CASE("encoded script values: one-letter name and the #@~ marker")
{
    RegistryKey key;
    // A hit needs a name of exactly one character (a letter or a NUL) and text that starts with
    // exactly "#@~". A two-letter name, a shorter marker, a leading space or one changed character
    // all miss.
    struct Case {
        std::wstring name, text;
        bool hit;
    } cases[] = {
        {L"a", L"#@~^CAAAAA==W!x^DkKx@#@&", true},
        {L"Z", L"#@~", true},
        {L"ab", L"#@~^CAAAAA==W!x^DkKx@#@&", false},
        {L"a", L"#@", false},
        {L"a", L" #@~^CAAAAA==", false},
        {L"a", L"#@-^CAAAAA==", false},
        {std::wstring(1, L'\0'), L"#@~^x", true},
    };
    for (const Case& c : cases) {
        const std::wstring shown = L"value [" + c.name + L"] = [" + c.text + L"]";
        LogCapture log(testSinks.log);
        DrevanixCleaner detector(testSinks.run, testSinks.system);
        detector.context.executor.setMode(FindingExecutor::Mode::Detection);
        std::wstring text = c.text;
        // Detection keeps the value even on a hit and leaves text unchanged for the cleaning call
        // below.
        CHECK(ClsidScan(detector.context).checkEncodedScriptValue(key, c.name, text, std::wstring(text)) == Keep);
        // Reported, but not counted as the threat.
        CHECK_FALSE(detector.findings.infectionFound);
        DrevanixCleaner remover(testSinks.run, testSinks.system);
        remover.context.executor.setMode(FindingExecutor::Mode::Cleaning);
        CHECK(ClsidScan(remover.context).checkEncodedScriptValue(key, c.name, text, std::wstring(text))
            == (c.hit ? Remove : Keep));
        Records expected{L"INFO: Processing " + shown};
        if (c.hit) expected.push_back(L"WARNING: Found suspicious " + shown);
        expected.push_back(L"INFO: Processing " + shown);
        // Here the deletion is logged as a WARNING, not INFO, and no failed-backup record follows
        // it.
        if (c.hit) expected.push_back(L"WARNING: Deleted suspicious " + shown);
        CHECK(log.records() == expected);
    }
}

TEST_CASE("invalid subkey names: one warning per character, one deletion")
{
    RegistryKey key;
    // invalid counts the characters the scan rejects. Tab and NUL, a space, DEL and a non-ASCII
    // letter each count once; letters and punctuation such as !~{} do not.
    struct Case {
        std::wstring name;
        int invalid;
    } cases[] = {
        {std::wstring(L"a\tb\0c", 5), 2},
        {L"with space", 1},
        {L"del\x7f", 1},
        {L"caf\xe9", 1},
        {L"Options", 0},
        {L"!~{}", 0},
    };
    for (const Case& c : cases) {
        const std::wstring path = localServer + L"\\" + c.name;
        LogCapture log(testSinks.log);
        DrevanixCleaner detector(testSinks.run, testSinks.system);
        detector.context.executor.setMode(FindingExecutor::Mode::Detection);
        CHECK(ClsidScan(detector.context).checkInvalidSubkey(key, localServer, c.name) == Keep);
        CHECK_FALSE(detector.findings.infectionFound);
        DrevanixCleaner remover(testSinks.run, testSinks.system);
        remover.context.executor.setMode(FindingExecutor::Mode::Cleaning);
        // Cleaning answers Remove once, however many characters are invalid.
        CHECK(ClsidScan(remover.context).checkInvalidSubkey(key, localServer, c.name) == (c.invalid ? Remove : Keep));
        Records expected{L"INFO: Processing subkey [" + path + L"]"};
        // Detection logs one Found WARNING per invalid character, so "a\tb\0c" gives two.
        for (int i = 0; i < c.invalid; ++i) expected.push_back(L"WARNING: Found invalid subkey [" + path + L"]");
        expected.push_back(L"INFO: Processing subkey [" + path + L"]");
        // The deletion of an invalid subkey logs no failed-backup record.
        if (c.invalid) expected.push_back(L"INFO: Deleted invalid subkey [" + path + L"]");
        CHECK(log.records() == expected);
    }
}

TEST_CASE("the registration's LocalServer32 subkey in any letter case")
{
    RegistryKey key;
    // A parent below the second class's CLSID key. Only its LocalServer32 subkey, in any letter
    // case, is a hit; other names and near-spellings miss.
    const std::wstring parent = L"\\Registry\\Machine\\SOFTWARE\\Classes\\CLSID\\{AB8902B4-09CA-4bb6-B78D-A8F59079A8D5}";
    struct Case {
        const wchar_t* name;
        bool hit;
    } cases[] = {
        {L"LocalServer32", true}, {L"localserver32", true}, {L"LOCALSERVER32", true},
        {L"InprocServer32", false}, {L"LocalServer32 ", false}, {L"LocalServer", false},
    };
    for (const Case& c : cases) {
        const std::wstring path = parent + L"\\" + c.name;
        LogCapture log(testSinks.log);
        DrevanixCleaner detector(testSinks.run, testSinks.system);
        detector.context.executor.setMode(FindingExecutor::Mode::Detection);
        CHECK(ClsidScan(detector.context).checkLocalServerSubkey(key, parent, c.name) == Keep);
        CHECK(detector.findings.infectionFound == c.hit);
        DrevanixCleaner remover(testSinks.run, testSinks.system);
        remover.context.executor.setMode(FindingExecutor::Mode::Cleaning);
        CHECK(ClsidScan(remover.context).checkLocalServerSubkey(key, parent, c.name) == (c.hit ? Remove : Keep));
        Records expected{L"INFO: Processing subkey [" + path + L"]"};
        // "suspicous" is spelled as the scan writes it, and the expected record must match it
        // exactly.
        if (c.hit) expected.push_back(L"WARNING: Found suspicous subkey [" + path + L"]");
        expected.push_back(L"INFO: Processing subkey [" + path + L"]");
        if (c.hit) expected.push_back(L"INFO: Deleted subkey [" + path + L"]");
        CHECK(log.records() == expected);
    }
}

TEST_CASE("XSW values: script strings and binaryImage32")
{
    RegistryKey key;
    const std::wstring script = L"var o=new ActiveXObject(\"WScript.Shell\");o.Run(\"x\")";
    struct Case {
        std::wstring name, text;
        // hit: detection flags the value and cleaning removes it. backedUp: cleaning also tries to
        // copy the value to the archive, adding the ZIP record and the failed backup.
        bool hit, backedUp;
    } cases[] = {
        {L"s1", script, true, true},
        {L"binaryImage32", L"MZ\x90", true, false},
        {L"binaryimage32", L"MZ\x90", false, false},
        {L"note", L"ActiveXObject WScript.Shell", false, false},
    };
    for (const Case& c : cases) {
        LogCapture log(testSinks.log);
        DrevanixCleaner detector(testSinks.run, testSinks.system);
        detector.context.executor.setMode(FindingExecutor::Mode::Detection);
        std::wstring text = c.text;
        // The empty braces are the collected key names; none are given here.
        CHECK(XswScan(detector.context, {}).checkXswValue(key, c.name, text, std::wstring(text)) == Keep);
        CHECK(detector.findings.infectionFound == c.hit);
        DrevanixCleaner remover(testSinks.run, testSinks.system);
        remover.context.executor.setMode(FindingExecutor::Mode::Cleaning);
        CHECK(XswScan(remover.context, {}).checkXswValue(key, c.name, text, std::wstring(text)) == (c.hit ? Remove : Keep));
        Records expected;
        if (c.hit) {
            expected.push_back(L"WARNING: Found infected value [" + c.name + L"]");
            expected.push_back(L"INFO: Deleted infected value [" + c.name + L"]");
        }
        if (c.backedUp) {
            expected.push_back(L"INFO: [ZIP] logging them!");
            expected.push_back(backupFailed);
        }
        CHECK(log.records() == expected);
    }
}

TEST_CASE("XSW additional key values are copied and kept")
{
    RegistryKey key;
    // The key path is quoted in the ZIP record, so it is set although the key is otherwise empty.
    key.key.path = L"\\Registry\\User\\S-1-5-21-0-0-0-1000\\SOFTWARE\\qzbxlr";
    LogCapture log(testSinks.log);
    DrevanixCleaner cleaner(testSinks.run, testSinks.system);
    cleaner.context.executor.setMode(FindingExecutor::Mode::Cleaning);
    std::wstring text = L"payload";
    // This callback only copies the value: even in cleaning mode it answers Keep and leaves the
    // text unchanged.
    CHECK(XswScan(cleaner.context, {}).backupXswValue(key, L"cfg", text, std::wstring(text)) == Keep);
    CHECK(text == L"payload");
    CHECK(log.records() == Records{L"INFO: [ZIP] Adding XSW value to the zip file: valueName: 'cfg', keyName: [" +
                                       key.key.path + L"]",
                                   backupFailed});
}

TEST_CASE("XSW subkeys: collected names, the marker, and the keys never taken")
{
    RegistryKey child;
    const std::wstring parent = L"\\Registry\\Machine\\SOFTWARE";
    // Names below SOFTWARE that exist nowhere, so the value visits find
    // nothing to copy or check.
    const std::wstring additional = L"zz-drevanix-test-qzbxlr-xsw";
    // The marker subkey name, which ends in lower-case xsw.
    const std::wstring marked = L"zz-drevanix-test-xsw";

    SUBCASE("a collected name wins over the marker; detection keeps the key")
    {
        LogCapture log(testSinks.log);
        // The whole name, in any letter case, as the registry compares names.
        const std::wstring named = L"ZZ-Drevanix-TEST-qzbxlr-XSW";
        DrevanixCleaner detector(testSinks.run, testSinks.system);
        detector.context.executor.setMode(FindingExecutor::Mode::Detection);
        // Both modes log the Found record, but only cleaning deletes. The deletion record carries
        // (1) on this path, matched by collected name.
        CHECK(XswScan(detector.context, {named}).checkXswSubkey(scanAccess64, child, parent, additional) == Keep);
        DrevanixCleaner remover(testSinks.run, testSinks.system);
        remover.context.executor.setMode(FindingExecutor::Mode::Cleaning);
        // The 32-bit view is used here, so a collected name also matches in that view.
        CHECK(XswScan(remover.context, {named}).checkXswSubkey(scanAccess32, child, parent, additional) == Remove);
        const std::wstring found = L"INFO: (XSW) Found xsw additional subkey: [" + parent + L" = " + additional + L"]";
        CHECK(log.records() == Records{found, found, L"INFO: (XSW) Deleting XSW subkey (1): " + additional});
    }
    SUBCASE("a collected name is never matched inside a longer name")
    {
        LogCapture log(testSinks.log);
        DrevanixCleaner remover(testSinks.run, testSinks.system);
        remover.context.executor.setMode(FindingExecutor::Mode::Cleaning);
        // Neither collected name equals the whole subkey name, so the key is kept and nothing is
        // logged.
        CHECK(XswScan(remover.context, {L"qzbxlr", L"drevanix"})
                  .checkXswSubkey(scanAccess64, child, parent, L"zz-drevanix-test-qzbxlr") == Keep);
        CHECK(log.records().empty());
    }
    SUBCASE("the marker is case-sensitive")
    {
        LogCapture log(testSinks.log);
        DrevanixCleaner remover(testSinks.run, testSinks.system);
        remover.context.executor.setMode(FindingExecutor::Mode::Cleaning);
        CHECK(XswScan(remover.context, {}).checkXswSubkey(scanAccess64, child, parent, marked) == Remove);
        // The same name with XSW in upper case is kept and logs nothing.
        CHECK(XswScan(remover.context, {}).checkXswSubkey(scanAccess64, child, parent, L"zz-drevanix-test-XSW") == Keep);
        CHECK(log.records() == Records{L"INFO: (XSW) Found xsw subkey: [" + parent + L" = " + marked + L"]",
                                       L"INFO: (XSW) Deleting XSW subkey (2): " + marked});
    }
    SUBCASE("an empty collected name matches nothing")
    {
        LogCapture log(testSinks.log);
        DrevanixCleaner remover(testSinks.run, testSinks.system);
        remover.context.executor.setMode(FindingExecutor::Mode::Cleaning);
        // An empty collected entry equals no real subkey name, so Wine is kept.
        CHECK(XswScan(remover.context, {L""}).checkXswSubkey(scanAccess64, child, parent, L"Wine") == Keep);
        CHECK(log.records().empty());
    }
    SUBCASE("the system's own keys below SOFTWARE are never deleted for a collected name")
    {
        LogCapture log(testSinks.log);
        DrevanixCleaner remover(testSinks.run, testSinks.system);
        remover.context.executor.setMode(FindingExecutor::Mode::Cleaning);
        // Each collected name is also a system key. The system-key rule wins, so each key is kept
        // with a Keeping record.
        const XswKeyNames collected = {L"Wow6432Node", L"Microsoft", L"Classes"};
        for (const wchar_t* name : {L"Wow6432Node", L"Microsoft", L"Classes"})
            CHECK(XswScan(remover.context, collected).checkXswSubkey(scanAccess64, child, parent, name) == Keep);
        CHECK(log.records() == Records{L"INFO: (XSW) Keeping system subkey: [" + parent + L" = Wow6432Node]",
                                       L"INFO: (XSW) Keeping system subkey: [" + parent + L" = Microsoft]",
                                       L"INFO: (XSW) Keeping system subkey: [" + parent + L" = Classes]"});
    }
}

TEST_CASE("system keys below SOFTWARE are recognised in any letter case, and nothing else")
{
    // Whole names match in any letter case. A shorter name (AppData), a longer one (Microsoft2)
    // and the empty name are not system keys.
    const struct {
        const wchar_t* name;
        bool system;
    } cases[] = {
        {L"Microsoft", true},   {L"CLASSES", true},  {L"AppDataLow", true}, {L"wow6432node", true},
        {L"Policies", true},    {L"Clients", true},  {L"RegisteredApplications", true},
        {L"OmbrekStore", false}, {L"Microsoft2", false}, {L"AppData", false}, {L"", false},
        // The cleaner's own store of its undo journal key.
        {L"DrevanixCleaner", true}, {L"drevanixcleaner", true}, {L"DrevanixCleaner2", false},
    };
    for (const auto& c : cases) {
        // Narrowed only for the failure message.
        CAPTURE(std::string(c.name, c.name + wcslen(c.name)));
        CHECK(isSystemSoftwareKey(c.name) == c.system);
    }
}
