// The description of the machine being cleaned: where an offline
// installation's keys and paths are reached, and the live machine's answers.
#include "platform/system/TargetMachine.h"

#include "platform/registry/NativeRegistry.h"
#include "platform/system/SystemFacts.h"

#include <doctest/doctest.h>

#include <string>

TEST_CASE("an offline installation's machine keys are in its mounted hive, its 32-bit view its own Wow6432Node keys")
{
    // The arguments are the folder where the installation is reached now, the folder it calls its
    // own, and the name of its hive's mount. The last two differ for the x86 machine below, which
    // reports the legacy profile layout and gets no 32-bit view.
    const TargetMachine machine =
        TargetMachine::describedOffline(L"D:\\Windows", L"C:\\Windows", L"Mount.1", 0x100, true);
    const std::wstring mount = L"\\Registry\\Machine\\Mount.1";
    struct Case {
        const wchar_t* subpath;
        uint32_t access;
        std::wstring path;
    };
    // The prefix SOFTWARE, matched without regard to case and only as a whole segment, is replaced
    // by the mount. With the 32-bit flag, Wow6432Node goes after Classes for SOFTWARE\Classes and
    // below, or else straight after the mount. So SOFTWARE\ClassesX gets it after the mount, and
    // SOFTWAREX keeps its name.
    const Case cases[] = {
        {L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", keyReadAccess | keyWow64_64,
         mount + L"\\Microsoft\\Windows\\CurrentVersion\\Run"},
        {L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", keyReadAccess | keyWow64_32,
         mount + L"\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Run"},
        {L"Software\\Classes\\CLSID\\{X}", keyReadAccess | keyWow64_32, mount + L"\\Classes\\Wow6432Node\\CLSID\\{X}"},
        {L"SOFTWARE\\Classes", keyReadAccess | keyWow64_32, mount + L"\\Classes\\Wow6432Node"},
        {L"SOFTWARE\\ClassesX", keyReadAccess | keyWow64_32, mount + L"\\Wow6432Node\\ClassesX"},
        {L"SOFTWARE", keyReadAccess | keyWow64_32, mount + L"\\Wow6432Node"},
        {L"SOFTWARE\\x", keyReadAccess, mount + L"\\x"},
        // Never this machine's: a key outside SOFTWARE is looked for in the hive.
        {L"SYSTEM\\CurrentControlSet", keyReadAccess | keyWow64_32, mount + L"\\SYSTEM\\CurrentControlSet"},
        {L"SOFTWAREX\\y", keyReadAccess, mount + L"\\SOFTWAREX\\y"},
    };
    for (const Case& c : cases) {
        // The narrowing copies each unit as a char for CAPTURE's output, which reads right here
        // because every path is ASCII.
        CAPTURE(std::string(c.path.begin(), c.path.end()));
        // machineKeyPath takes the mask by reference and rewrites it, so each case works on its
        // own copy.
        uint32_t access = c.access;
        CHECK(machine.machineKeyPath(c.subpath, access) == c.path);
        // Opened in the 64-bit view: no redirection is added.
        CHECK(access == ((c.access & ~keyWow64_32) | keyWow64_64));
    }
    // A 32-bit Windows has no 32-bit view of its own.
    const TargetMachine x86 = TargetMachine::describedOffline(L"D:\\Windows", L"C:\\Windows", L"Mount.1", 0x2, false);
    // A machine without the 32-bit view adds no Wow6432Node segment even when the flag asks for
    // one.
    uint32_t access = keyReadAccess | keyWow64_32;
    CHECK(x86.machineKeyPath(L"SOFTWARE\\Microsoft", access) == mount + L"\\Microsoft");
    CHECK(x86.legacyProfileLayout());
    CHECK_FALSE(machine.legacyProfileLayout());
    // The profile list is found under the mounted hive like any other SOFTWARE key.
    CHECK(machine.profileListPath() == mount + L"\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList");
}

TEST_CASE("an offline installation's paths on its own drive are reached where its disk is now, no other")
{
    struct Case {
        const wchar_t* reachedFolder;
        const wchar_t* ownFolder;
        const wchar_t* path;
        const wchar_t* reached;
    };
    // The own folder's drive, matched without regard to case, is replaced by the reached folder's
    // parent. With own C:\Windows and reached D:\Windows, C:\Users\anna gives D:\Users\anna. With
    // reached E:\disks\one\WINNT, the prefix becomes E:\disks\one.
    const Case cases[] = {
        {L"D:\\Windows", L"C:\\Windows", L"C:\\Users\\anna", L"D:\\Users\\anna"},
        {L"D:\\Windows", L"C:\\Windows", L"c:\\users\\anna\\x.lnk", L"D:\\users\\anna\\x.lnk"},
        {L"D:\\Windows", L"C:\\WINDOWS", L"C:\\WINDOWS\\pss\\a", L"D:\\WINDOWS\\pss\\a"},
        {L"E:\\disks\\one\\WINNT", L"C:\\WINNT", L"C:\\Documents and Settings\\a", L"E:\\disks\\one\\Documents and Settings\\a"},
        {L"D:\\Windows", L"E:\\Windows", L"E:\\Users\\a", L"D:\\Users\\a"},
        // The other forms of a path on its own drive, and steps up that stay
        // on it.
        {L"E:\\img\\disk\\Windows", L"C:\\Windows", L"\\\\?\\C:\\users\\anna", L"E:\\img\\disk\\users\\anna"},
        {L"E:\\img\\disk\\Windows", L"C:\\Windows", L"\\??\\c:\\users\\anna", L"E:\\img\\disk\\users\\anna"},
        {L"E:\\img\\disk\\Windows", L"C:\\Windows", L"\\\\.\\C:\\users/anna\\.", L"E:\\img\\disk\\users\\anna"},
        {L"E:\\img\\disk\\Windows", L"C:\\Windows", L"C:\\Users\\..\\..\\..\\outside", L"E:\\img\\disk\\outside"},
        {L"E:\\img\\disk\\Windows", L"C:\\Windows", L"C:\\Windows\\..\\..", L"E:\\img\\disk"},
        // Another drive, a network or device path, a relative one: no place
        // of the installation, not reached at all.
        {L"D:\\Windows", L"C:\\Windows", L"F:\\data\\x", L""},
        {L"D:\\Windows", L"C:\\Windows", L"\\\\?\\F:\\data\\x", L""},
        {L"D:\\Windows", L"C:\\Windows", L"\\\\server\\share\\x", L""},
        {L"D:\\Windows", L"C:\\Windows", L"\\\\?\\UNC\\server\\share\\x", L""},
        {L"D:\\Windows", L"C:\\Windows", L"\\\\.\\PhysicalDrive0", L""},
        {L"D:\\Windows", L"C:\\Windows", L"C:relative", L""},
        {L"D:\\Windows", L"C:\\Windows", L"x", L""},
    };
    // A fresh machine is built for each case because the reached and own folders change from row
    // to row.
    for (const Case& c : cases) {
        const TargetMachine machine =
            TargetMachine::describedOffline(c.reachedFolder, c.ownFolder, L"Mount.1", 0x100, true);
        CHECK(machine.reached(c.path) == c.reached);
    }
}

TEST_CASE("an offline installation's variables are its own; the live machine's are the process's")
{
    const TargetMachine machine =
        TargetMachine::describedOffline(L"D:\\Windows", L"C:\\Windows", L"Mount.1", 0x100, true);
    // SystemDrive, SystemRoot and WINDIR come from the machine's own folder in any letter case,
    // while an unknown name such as USERNAME and a lone "%" stay as written.
    std::wstring text = L"%SystemDrive%\\Users\\a;%systemroot%\\x;%WINDIR%;%USERNAME%;%";
    REQUIRE(machine.expandEnvironment(text));
    CHECK(text == L"C:\\Users\\a;C:\\Windows\\x;C:\\Windows;%USERNAME%;%");
    CHECK(machine.ownWindowsFolder() == L"C:\\Windows");
    CHECK(machine.reachedWindowsFolder() == L"D:\\Windows");

    const SystemFacts facts = querySystemFacts();
    // Built from the live facts, the machine reports not offline and echoes the class, the wow64
    // flag and the system folder.
    const TargetMachine live(facts);
    CHECK_FALSE(live.offline());
    CHECK(live.versionClass() == facts.versionClass);
    CHECK(live.wow64() == facts.classesWow64);
    CHECK(live.ownWindowsFolder() == systemWindowsFolder());
    uint32_t access = keyReadAccess | keyWow64_32;
    CHECK(live.machineKeyPath(L"SOFTWARE\\x", access) == L"\\Registry\\Machine\\SOFTWARE\\x");
    // The live machine keeps SOFTWARE in the path under \Registry\Machine and leaves the access
    // mask as given.
    CHECK(access == (keyReadAccess | keyWow64_32));
    std::wstring path = L"C:\\Users\\a";
    // On the live machine, reached returns the path unchanged.
    CHECK(live.reached(path) == path);
}
