// The association and startup-record checks against keys planted in the
// prefix: extensions bound to an infected class (a lone dot never becomes an
// extension to look for), the keys a script reads (never a system key),
// startup records and the files they name (only inside the startup folders
// and the system configuration tool's backup folder).
#include <doctest/doctest.h>

#include "cleaner/composition/DrevanixCleaner.h"
#include "cleaner/scans/AssociationScan.h"
#include "TestSinks.h"
#include "support/Callbacks.h"
#include "cleaner/traversal/RegistryTraversal.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/RegistryScratch.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Cuts each unit to a char; the compared record texts are plain ASCII.
std::string narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

std::vector<std::string> narrowRecords(const LogCapture& log)
{
    std::vector<std::string> out;
    for (const std::wstring& r : log.records()) out.push_back(narrow(r));
    return out;
}

// Matches a whole record exactly, not a substring.
bool has(const std::vector<std::string>& records, const std::string& record)
{
    return std::find(records.begin(), records.end(), record) != records.end();
}

// The callbacks run one scan object (the context), as a pass does.
VisitResult classesSubkey(RegistryKey& child, const std::wstring& parentPath, const std::wstring& name, void* ctx)
{
    // ctx must point at an AssociationScan, which withContext passes in as &scan; the subkey is
    // checked in the 64-bit view.
    return static_cast<AssociationScan*>(ctx)->checkClassesSubkey(scanAccess64, child, parentPath, name);
}

VisitResult startupRecord(RegistryKey& child, const std::wstring& parentPath, const std::wstring& name, void* ctx)
{
    // Same context rule, for the records of startup folders.
    return static_cast<AssociationScan*>(ctx)->checkStartupFolderRecord(child, parentPath, name);
}

// A scratch directory inside the Windows directory's pss folder, where the
// system configuration tool keeps the files of disabled startup items (the
// folder is made for the test when the prefix has none, and goes again).
class PssScratch {
public:
    PssScratch()
    {
        wchar_t windows[MAX_PATH];
        // GetSystemWindowsDirectoryW gives 0 on failure and a length of MAX_PATH or more when the
        // buffer is too small, so both are rejected.
        const UINT length = GetSystemWindowsDirectoryW(windows, MAX_PATH);
        REQUIRE((length > 0 && length < MAX_PATH));
        pss_ = std::wstring(windows) + L"\\pss";
        // CreateDirectoryW fails when the folder already exists, so madePss_ is true only if this
        // object made it and only then does the destructor remove it.
        madePss_ = CreateDirectoryW(pss_.c_str(), nullptr) != 0;
        path_ = pss_ + L"\\" + scratch::uniqueName(L"drvx");
        REQUIRE(CreateDirectoryW(path_.c_str(), nullptr));
    }
    ~PssScratch()
    {
        TempDir::removeTree(path_);
        if (madePss_) RemoveDirectoryW(pss_.c_str());
    }
    // Copies are deleted so two destructors never remove the same tree.
    PssScratch(const PssScratch&) = delete;
    PssScratch& operator=(const PssScratch&) = delete;

    // pss / L"w.lnk" gives a path inside the scratch folder.
    std::wstring operator/(const std::wstring& name) const { return path_ + L"\\" + name; }

private:
    std::wstring pss_, path_;
    bool madePss_ = false;
};

const std::wstring kUserRoot = L"\\Registry\\User\\" + scratch::defaultUserSid;

// Builds an mshta command whose script reads value x under HKCU\software\<key>; the doubled
// backslashes in the wide string are JavaScript escapes, so mshtaReading(L"Microsoft") makes the
// script read HKCU\software\Microsoft\x.
std::wstring mshtaReading(const std::wstring& key)
{
    return L"mshta javascript:s=new ActiveXObject(\"WScript.Shell\");v=s.RegRead(\"HKCU\\\\software\\\\" + key +
           L"\\\\x\");eval(v);";
}

}  // namespace

TEST_CASE("an extension key named only by a dot is removed but never becomes an extension to look for")
{
    const std::wstring cls = scratch::uniqueName(L"drvxclass");
    const std::wstring ext = L"." + scratch::uniqueName(L"zq");
    // The class's open command runs mshta, which marks it infected; the "." key and the extension
    // key both name that class as their default value.
    scratch::Key command(scratch::view64, kUserRoot, L"SOFTWARE\\Classes\\" + cls + L"\\shell\\open\\command");
    command.set(L"", L"", 1, raw::sz(L"mshta javascript:alert(1)"));
    scratch::Key dot(scratch::view64, kUserRoot, L"SOFTWARE\\Classes\\.");
    dot.set(L"", L"", 1, raw::sz(cls));
    scratch::Key bound(scratch::view64, kUserRoot, L"SOFTWARE\\Classes\\" + ext);
    bound.set(L"", L"", 1, raw::sz(cls));
    scratch::Key classKey(scratch::view64, kUserRoot, L"SOFTWARE\\Classes\\" + cls);

    LogCapture log(testSinks.log);
    DrevanixCleaner cleaner(testSinks.run, testSinks.system);
    // Cleaning mode, so findings are removed and not only reported.
    cleaner.context.executor.setMode(FindingExecutor::Mode::Cleaning);
    AssociationScan scan(cleaner.context);
    // Walks the SOFTWARE\Classes subkeys of each user hive and runs checkClassesSubkey on each.
    forEachUserSubkey(cleaner.changes, scanAccess64, L"SOFTWARE\\Classes", withContext(classesSubkey, &scan));

    // The "." key is deleted like the real extension, yet only the real extension is collected.
    CHECK(scan.associatedExtensions() == AssociatedExtensions{ext});
    CHECK_FALSE(dot.has(L""));
    CHECK_FALSE(bound.has(L""));
    CHECK_FALSE(classKey.has(L""));
    std::vector<std::string> records = narrowRecords(log);
    CHECK(has(records, "INFO: Deleted associated extension [.]"));
    CHECK(has(records, "INFO: Deleted associated extension [" + narrow(ext) + "]"));
    // The class record uses the path below the hive root, not the full one.
    CHECK(has(records, "INFO: Deleted infected key [SOFTWARE\\Classes\\" + narrow(cls) + "\\shell\\open\\command]"));
}

TEST_CASE("the key a script reads is reported in every hive, unless it is one of the system's own")
{
    // Keys are planted in the 64-bit view: a hive whose SOFTWARE holds a
    // Wow6432Node sends 32-bit requests there.
    const std::wstring extraSid = L"S-1-5-21-77-78-79-1001";
    // A second loaded user hive, so the scan has to look in more than one.
    scratch::UserHive extra(extraSid);
    const std::wstring own = scratch::uniqueName(L"drvxown");
    const std::wstring clsOwn = scratch::uniqueName(L"drvxclass");
    const std::wstring clsSystem = scratch::uniqueName(L"drvxclass");
    scratch::Key ownFirst(scratch::view64, kUserRoot, L"SOFTWARE\\" + own);
    scratch::Key ownExtra(scratch::view64, extra.path, L"SOFTWARE\\" + own);
    // Removed explicitly, in the 64-bit view: while it exists, the hive's
    // own removal (in the 32-bit view) would be sent below it.
    scratch::Key wowNode(scratch::view64, extra.path, L"SOFTWARE\\Wow6432Node");
    scratch::Key ownWow(scratch::view64, extra.path, L"SOFTWARE\\Wow6432Node\\" + own);
    scratch::Key a(scratch::view64, kUserRoot, L"SOFTWARE\\Classes\\" + clsOwn + L"\\shell\\open\\command");
    // The class in the first hive reads the test's own key; the class in the extra hive reads a
    // key under Microsoft.
    a.set(L"", L"", 1, raw::sz(mshtaReading(own)));
    scratch::Key b(scratch::view64, extra.path, L"SOFTWARE\\Classes\\" + clsSystem + L"\\shell\\open\\command");
    b.set(L"", L"", 1, raw::sz(mshtaReading(L"Microsoft")));

    LogCapture log(testSinks.log);
    DrevanixCleaner cleaner(testSinks.run, testSinks.system);
    // Detection mode reports what it finds and changes nothing.
    cleaner.context.executor.setMode(FindingExecutor::Mode::Detection);
    AssociationScan scan(cleaner.context);
    forEachUserSubkey(cleaner.changes, scanAccess64, L"SOFTWARE\\Classes", withContext(classesSubkey, &scan));
    CHECK(cleaner.findings.infectionFound);

    std::vector<std::string> records = narrowRecords(log);
    // The own key is expected in the first hive, in the extra hive and, in lower case, under
    // wow6432node of the extra hive.
    const std::string ownFirstRecord = "WARNING: Found infected key [" + narrow(kUserRoot) + "\\SOFTWARE\\" + narrow(own) + "]";
    const std::string ownExtraRecord = "WARNING: Found infected key [" + narrow(extra.path) + "\\SOFTWARE\\" + narrow(own) + "]";
    const std::string ownWowRecord =
        "WARNING: Found infected key [" + narrow(extra.path) + "\\SOFTWARE\\wow6432node\\" + narrow(own) + "]";
    CHECK(has(records, ownFirstRecord));
    CHECK(has(records, ownExtraRecord));
    CHECK(has(records, ownWowRecord));
    CHECK(has(records, "WARNING: Not removing system key [SOFTWARE\\Microsoft] read by the script"));
    // Any record naming SOFTWARE\Microsoft must be a refusal, so the system key is never reported
    // as found or deleted.
    for (const std::string& r : records) {
        const bool namesMicrosoft = r.find("SOFTWARE\\Microsoft]") != std::string::npos;
        const bool isRefusal = r.rfind("WARNING: Not removing", 0) == 0;
        CHECK((!namesMicrosoft || isRefusal));
    }
    // Detection changes nothing.
    CHECK(ownFirst.has(L""));
    CHECK(ownExtra.has(L""));
    CHECK(ownWow.has(L""));
    CHECK(a.has(L""));
}

TEST_CASE("startup records: found by an associated extension or an mshta command; the files they name go")
{
    TempDir dir;
    PssScratch pss;
    const std::wstring shortcut = pss / L"w.lnk", backup = pss / L"w.lnk.Startup", sub = dir / L"sub";
    const std::wstring elsewhere = dir / L"notes.txt";
    REQUIRE(TempDir::writeFile(shortcut, "lnk"));
    REQUIRE(TempDir::writeFile(elsewhere, "the user's"));
    REQUIRE(TempDir::writeFile(backup, "backup"));
    // The backup is made read-only and hidden; the cleaning pass below still deletes it.
    REQUIRE(SetFileAttributesW(backup.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    REQUIRE(TempDir::makeDirectory(sub));

    // Each subkey of this key is one startup record, with its command, the path it names and a
    // backup path.
    scratch::Key records;
    // The command names a .xyz file, matched through the extension handed to the scan.
    records.set(L"byExtension", L"command", 1, raw::sz(L"wscript C:\\u\\q\\w.xyz"));
    records.set(L"byExtension", L"path", 1, raw::sz(shortcut));
    records.set(L"byExtension", L"backup", 1, raw::sz(backup));
    records.set(L"byMshta", L"command", 1, raw::sz(L"C:\\Windows\\System32\\mshta.exe javascript:alert(1)"));
    // The path is a directory and the backup is missing, so neither yields a file record.
    records.set(L"byMshta", L"path", 1, raw::sz(sub));
    records.set(L"byMshta", L"backup", 1, raw::sz(dir / L"missing"));
    records.set(L"elsewhere", L"command", 1, raw::sz(L"mshta javascript:alert(2)"));
    // A file outside the startup folders and the pss folder.
    records.set(L"elsewhere", L"path", 1, raw::sz(elsewhere));
    // The same extension in upper case; this record stays after cleaning, so the match keeps case.
    records.set(L"upperCase", L"command", 1, raw::sz(L"wscript C:\\u\\q\\w.XYZ"));
    // A plain command, so this record is clean even though its path names the infected shortcut.
    records.set(L"clean", L"command", 1, raw::sz(L"C:\\Windows\\notepad.exe"));
    records.set(L"clean", L"path", 1, raw::sz(shortcut));
    records.make(L"noCommand");
    // Data without its NUL and of odd length: read by its length.
    records.set(L"unterminated", L"command", 1, scratch::bytes({'a', 0, '.', 0, 'x', 0, 'y', 0, 'z', 0, '!'}));

    LogCapture log(testSinks.log);
    DrevanixCleaner cleaner(testSinks.run, testSinks.system);
    // The scan starts with .xyz already known as an associated extension.
    AssociationScan scan(cleaner.context, {L".xyz"});

    cleaner.context.executor.setMode(FindingExecutor::Mode::Detection);
    CHECK(forEachMachineSubkey(cleaner.changes, scanAccess64, records.subpath, withContext(startupRecord, &scan)) == Keep);
    CHECK(cleaner.findings.infectionFound);
    // Only the mshta test finds records in detection, where no extension is
    // known yet; here one is, so both kinds are reported.
    std::vector<std::string> detection = narrowRecords(log);
    std::sort(detection.begin(), detection.end());
    // Sorted so order does not matter; upperCase, clean, noCommand and the unterminated record's
    // neighbours aside, exactly these four are reported. The unterminated data's first ten bytes
    // form the five units "a.xyz".
    CHECK(detection == std::vector<std::string>{"WARNING: Found infected key [byExtension]",
                                                "WARNING: Found infected key [byMshta]",
                                                "WARNING: Found infected key [elsewhere]",
                                                "WARNING: Found infected key [unterminated]"});
    // Detection leaves the files in place.
    CHECK(TempDir::exists(shortcut));

    // A fresh capture, so only the cleaning pass's records are compared.
    LogCapture cleaningLog(testSinks.log);
    cleaner.context.executor.setMode(FindingExecutor::Mode::Cleaning);
    CHECK(forEachMachineSubkey(cleaner.changes, scanAccess64, records.subpath, withContext(startupRecord, &scan)) == Keep);
    std::vector<std::string> cleaning = narrowRecords(cleaningLog);
    CHECK(has(cleaning, "INFO: Deleted infected file " + narrow(shortcut)));
    CHECK(has(cleaning, "INFO: Deleted infected file " + narrow(backup)));
    CHECK(has(cleaning, "INFO: Deleted infected key [byExtension]"));
    CHECK(has(cleaning, "INFO: Deleted infected key [byMshta]"));
    CHECK(has(cleaning, "INFO: Deleted infected key [unterminated]"));
    // A file outside the startup folders stays; the record goes all the same.
    CHECK(has(cleaning, "INFO: Keeping file [" + narrow(elsewhere) + "]: outside the startup folders"));
    CHECK(has(cleaning, "INFO: Deleted infected key [elsewhere]"));
    // Two deleted files, four deleted keys and one kept file give 7.
    CHECK(cleaning.size() == 7);  // a directory and a missing file give no record
    CHECK_FALSE(TempDir::exists(shortcut));
    CHECK_FALSE(TempDir::exists(backup));
    // The directory named by byMshta is not deleted.
    CHECK(TempDir::exists(sub));
    CHECK(TempDir::exists(elsewhere));
    CHECK_FALSE(records.has(L"byExtension"));
    CHECK_FALSE(records.has(L"byMshta"));
    CHECK_FALSE(records.has(L"unterminated"));
    CHECK_FALSE(records.has(L"elsewhere"));
    CHECK(records.has(L"upperCase"));
    CHECK(records.has(L"clean"));
    CHECK(records.has(L"noCommand"));
}

TEST_CASE("cleaning removes an infected class from every hive that holds it")
{
    // A SID of its own, distinct from the other test's extra hive.
    const std::wstring extraSid = L"S-1-5-21-77-78-80-1001";
    scratch::UserHive extra(extraSid);
    const std::wstring cls = scratch::uniqueName(L"drvxclass");
    const std::wstring ext = L"." + scratch::uniqueName(L"zr");
    const std::wstring sub = L"SOFTWARE\\Classes\\" + cls + L"\\shell\\open\\command";
    const std::wstring cmd = L"mshta javascript:alert(2)";
    scratch::Key firstClass(scratch::view64, kUserRoot, L"SOFTWARE\\Classes\\" + cls);
    scratch::Key extraClass(scratch::view64, extra.path, L"SOFTWARE\\Classes\\" + cls);
    firstClass.set(L"shell\\open\\command", L"", 1, raw::sz(cmd));
    extraClass.set(L"shell\\open\\command", L"", 1, raw::sz(cmd));
    // The extra hive's class has a further subkey, and the whole class still goes.
    extraClass.set(L"DefaultIcon", L"", 1, raw::sz(L"icon.dll"));
    scratch::Key extraExt(scratch::view64, extra.path, L"SOFTWARE\\Classes\\" + ext);
    extraExt.set(L"", L"", 1, raw::sz(cls));
    // Names ext plus "b" and a class with an extra "X", neither of which is infected, so it stays.
    scratch::Key otherCase(scratch::view64, kUserRoot, L"SOFTWARE\\Classes\\" + ext + L"b");
    otherCase.set(L"", L"", 1, raw::sz(cls + L"X"));

    LogCapture log(testSinks.log);
    DrevanixCleaner cleaner(testSinks.run, testSinks.system);
    cleaner.context.executor.setMode(FindingExecutor::Mode::Cleaning);
    AssociationScan scan(cleaner.context);
    forEachUserSubkey(cleaner.changes, scanAccess64, L"SOFTWARE\\Classes", withContext(classesSubkey, &scan));

    CHECK_FALSE(firstClass.has(L""));
    CHECK_FALSE(extraClass.has(L""));
    CHECK_FALSE(extraExt.has(L""));
    CHECK(otherCase.has(L""));
    CHECK(scan.associatedExtensions() == AssociatedExtensions{ext});
    std::vector<std::string> records = narrowRecords(log);
    const std::string keyRecord = "INFO: Deleted infected key [" + narrow(sub) + "]";
    // One command-key record per hive: 2 in all.
    CHECK(std::count(records.begin(), records.end(), keyRecord) == 2);
    for (const std::wstring& root : {kUserRoot, extra.path})
        CHECK(has(records, "INFO: Deleted infected value [" + narrow(root) + "\\" + narrow(sub) + "\\] = '" +
                               narrow(cmd) + "'"));
}
