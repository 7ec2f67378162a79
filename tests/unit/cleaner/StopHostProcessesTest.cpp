// Stopping the host processes against real processes: copies of the
// sleeper tool running under host and look-alike names.
#include <doctest/doctest.h>

#include "cleaner/composition/DrevanixCleaner.h"
#include "cleaner/scans/ProcessTermination.h"
#include "TestSinks.h"
#include "platform/process/HostProcess.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Casts each wide unit to char. The image names and log records compared here are ASCII.
std::string narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

std::wstring sleeperPath()
{
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path = self;
    path = path.substr(0, path.rfind(L'\\'));   // ...\tests
    path = path.substr(0, path.rfind(L'\\'));   // build tree
    return path + L"\\tools\\host_sleeper.exe";
}

// A copy of the sleeper started under a given image name.
struct Sleeper {
    // Filled by CreateProcessW. Its process and thread handles belong to this object and are
    // closed in the destructor.
    PROCESS_INFORMATION info = {};
    std::wstring name;

    // Copies the sleeper into dir under imageName, so the process runs with that image name. The
    // path is quoted on the command line because names such as "dllhost .exe" contain a space.
    Sleeper(const TempDir& dir, const std::wstring& imageName) : name(imageName)
    {
        std::wstring image = dir / imageName;
        REQUIRE(CopyFileW(sleeperPath().c_str(), image.c_str(), FALSE));
        std::wstring command = L"\"" + image + L"\" 60";
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        // The command line goes in through &command[0] because CreateProcessW takes a writable
        // buffer that it may change.
        REQUIRE(CreateProcessW(image.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                               &info));
    }
    // A sleeper still running, such as a look-alike the sweep left alone, is terminated and waited
    // for up to 5 seconds so it does not outlive the test.
    ~Sleeper()
    {
        if (WaitForSingleObject(info.hProcess, 0) == WAIT_TIMEOUT) {
            TerminateProcess(info.hProcess, 0);
            WaitForSingleObject(info.hProcess, 5000);
        }
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
    }
    // A zero-timeout wait returns WAIT_TIMEOUT only while the process has not ended.
    bool running() const { return WaitForSingleObject(info.hProcess, 0) == WAIT_TIMEOUT; }
    DWORD exitCode() const
    {
        DWORD code = 0;
        GetExitCodeProcess(info.hProcess, &code);
        return code;
    }
    // The exact log line the sweep is expected to write for this process. The parent is the test
    // program because it started every sleeper.
    std::string processRecord() const
    {
        return "INFO: process: " + narrow(name) + ", pid " + std::to_string(info.dwProcessId) + ", parent " +
               std::to_string(GetCurrentProcessId());
    }
    std::string terminatedRecord() const
    {
        return "INFO: Terminated process pid = " + std::to_string(info.dwProcessId);
    }
};

std::vector<std::string> narrowRecords(const LogCapture& log)
{
    std::vector<std::string> out;
    for (const std::wstring& r : log.records()) out.push_back(narrow(r));
    return out;
}

}  // namespace

TEST_CASE("host processes are terminated, each after its own record; look-alikes survive")
{
    TempDir dir;
    // dllhost.exe and REGSVR32.EXE are host names, the second in capitals so letter case must not
    // matter. mydllhost.exe, dllhost.exe.bak and "dllhost .exe" only resemble them and must keep
    // running.
    Sleeper dllhost(dir, L"dllhost.exe");
    Sleeper regsvr(dir, L"REGSVR32.EXE");
    Sleeper mydllhost(dir, L"mydllhost.exe");
    Sleeper backup(dir, L"dllhost.exe.bak");
    Sleeper dllhostSpace(dir, L"dllhost .exe");
    REQUIRE(dllhost.running());

    LogCapture log(testSinks.log);
    DrevanixCleaner cleaner(testSinks.run, testSinks.system);
    // The executor is put in Cleaning mode before the sweep. The checks below expect processes to
    // be terminated in this mode.
    cleaner.context.executor.setMode(FindingExecutor::Mode::Cleaning);
    sweepThreatProcesses(cleaner.context);

    // The termination waits for the process to end, so it is gone now.
    CHECK_FALSE(dllhost.running());
    // Exit code 1 is the code the termination is expected to give the process.
    CHECK(dllhost.exitCode() == 1);
    CHECK_FALSE(regsvr.running());
    CHECK(regsvr.exitCode() == 1);
    CHECK(mydllhost.running());
    CHECK(backup.running());
    CHECK(dllhostSpace.running());

    std::vector<std::string> records = narrowRecords(log);
    // Each host gives two records, its process record and its termination record. The look-alikes
    // add none.
    REQUIRE(records.size() == 4);
    // Only adjacency is checked: each termination record must directly follow its own process
    // record, in whichever order the two hosts appear.
    for (const Sleeper* s : {&dllhost, &regsvr}) {
        auto at = std::find(records.begin(), records.end(), s->processRecord());
        REQUIRE(at != records.end());
        REQUIRE(at + 1 != records.end());
        CHECK(*(at + 1) == s->terminatedRecord());
    }
}

TEST_CASE("a process opened by id is the one found only with the same id, image and start")
{
    TempDir dir;
    FILETIME before;
    GetSystemTimeAsFileTime(&before);
    // Packs the FILETIME halves into one count of 100-nanosecond ticks, the unit in which seenAt
    // is built for the cases below.
    const uint64_t beforeStart = (static_cast<uint64_t>(before.dwHighDateTime) << 32) | before.dwLowDateTime;
    Sleeper dllhost(dir, L"dllhost.exe");
    REQUIRE(dllhost.running());

    // The snapshot's own entry for the sleeper.
    ProcessSnapshot snapshot;
    ProcessEntry found;
    bool listed = false;
    // Stops at the entry with the sleeper's id, leaving that entry in found.
    for (bool more = snapshot.first(found); more && !listed; more = snapshot.next(found))
        listed = found.pid == dllhost.info.dwProcessId;
    REQUIRE(listed);
    CHECK(narrow(found.exeName) == "dllhost.exe");

    HostProcess process;
    REQUIRE(process.open(found.pid));
    CHECK(process.creationTime() > 0);
    // The process must have started no later than the moment the snapshot saw it.
    CHECK(process.creationTime() <= found.seenAt);
    // beforeStart minus 10,000,000 ticks is one second before the sleeper existed, so an entry
    // seen then must be another process. A seenAt of 0 gives no time to compare and yields
    // Unknown.
    struct Case {
        const char* what;
        std::wstring exeName;
        uint64_t seenAt;
        ProcessIdentity identity;
    } cases[] = {
        {"the entry as found", found.exeName, found.seenAt, ProcessIdentity::Same},
        {"its name in other letter case", L"DllHost.EXE", found.seenAt, ProcessIdentity::Same},
        {"another image name", L"regsvr32.exe", found.seenAt, ProcessIdentity::Other},
        {"a name it merely ends with", L"host.exe", found.seenAt, ProcessIdentity::Other},
        {"found before it started (its id reused)", found.exeName, beforeStart - 10000000, ProcessIdentity::Other},
        {"found at an unknown time", found.exeName, 0, ProcessIdentity::Unknown},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        ProcessEntry entry = found;
        entry.exeName = c.exeName;
        entry.seenAt = c.seenAt;
        CHECK(process.identityAgainst(entry) == c.identity);
    }
    ProcessEntry otherId = found;
    otherId.pid = found.pid + 4;
    // A different id gives Other even with name and time unchanged. A HostProcess that was never
    // opened can only answer Unknown.
    CHECK(process.identityAgainst(otherId) == ProcessIdentity::Other);
    CHECK(HostProcess().identityAgainst(found) == ProcessIdentity::Unknown);
    // The identity checks must leave the process running.
    CHECK(dllhost.running());
}

// Expects no host-named process to be running on the machine outside this test. The sweep then
// writes no record at all.
TEST_CASE("without a host process nothing is logged")
{
    LogCapture log(testSinks.log);
    DrevanixCleaner cleaner(testSinks.run, testSinks.system);
    cleaner.context.executor.setMode(FindingExecutor::Mode::Cleaning);
    sweepThreatProcesses(cleaner.context);
    CHECK(log.records().empty());
}

TEST_CASE("the process layer")
{
    SUBCASE("a process that does not exist cannot be opened")
    {
        HostProcess process;
        // An id that names no process: open fails, and terminate and waitForExit then return false
        // instead of acting.
        CHECK_FALSE(process.open(0xFFFFFFF0u));
        CHECK_FALSE(process.isOpen());
        CHECK_FALSE(process.terminate(1));
        CHECK_FALSE(process.waitForExit(10));
    }
    SUBCASE("the own process is not LocalSystem and can be waited for")
    {
        HostProcess process;
        REQUIRE(process.open(GetCurrentProcessId()));
        CHECK(process.canWait());
        CHECK_FALSE(process.runsAsLocalSystem());
        CHECK_FALSE(process.waitForExit(1));  // still running: the wait times out
    }
    SUBCASE("the snapshot lists the own process with its parent")
    {
        ProcessSnapshot snapshot;
        ProcessEntry entry;
        REQUIRE(snapshot.first(entry));
        bool seen = false;
        // A do-while, because first() has already filled entry with the first process.
        do {
            if (entry.pid == GetCurrentProcessId()) {
                seen = true;
                CHECK(narrow(entry.exeName) == "unit_cleaner.exe");  // this test program
            }
        } while (snapshot.next(entry));
        CHECK(seen);
    }
}
