#include "platform/process/HostProcess.h"

#include "base/CaseFolding.h"
#include "base/DynamicFunctions.h"
#include "base/NtApi.h"
#include "base/TestSeams.h"
#include "platform/security/Identities.h"

#include <tlhelp32.h>

#include <algorithm>
#include <cwchar>
#include <utility>
#include <vector>

namespace {

constexpr ULONG kObjInherit = 2;
constexpr ACCESS_MASK kTerminateAndQuery = PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION;
constexpr NTSTATUS kStatusTimeout = 0x00000102;

}  // namespace

// ---- snapshot -----------------------------------------------------------------

namespace {

void copyEntry(const PROCESSENTRY32W& raw, ProcessEntry& entry)
{
    size_t length = 0;
    while (length < MAX_PATH && raw.szExeFile[length] != 0) ++length;
    entry.exeName.assign(raw.szExeFile, length);
    entry.pid = raw.th32ProcessID;
    entry.parentPid = raw.th32ParentProcessID;
}

}  // namespace

ProcessSnapshot::ProcessSnapshot() : handle_(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0))
{
    // Read after the snapshot: every process it lists had started by then.
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    takenAt_ = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
#ifdef DREVANIX_TEST_SEAMS
    // A snapshot dated that many seconds earlier: a process started since
    // then stands for one that took over the id of a process that ended.
    const std::wstring age = seams::value(L"PROCESS_SNAPSHOT_AGE");
    if (!age.empty()) takenAt_ -= static_cast<uint64_t>(std::wcstoul(age.c_str(), nullptr, 10)) * 10000000u;
#endif
}

bool ProcessSnapshot::first(ProcessEntry& entry)
{
    if (!handle_.valid()) return false;
    PROCESSENTRY32W raw = {};
    raw.dwSize = sizeof raw;  // 556 bytes
    if (!Process32FirstW(handle_.get(), &raw)) return false;
    copyEntry(raw, entry);
    entry.seenAt = takenAt_;
    return true;
}

bool ProcessSnapshot::next(ProcessEntry& entry)
{
    if (!handle_.valid()) return false;
    PROCESSENTRY32W raw = {};
    raw.dwSize = sizeof raw;
    if (!Process32NextW(handle_.get(), &raw)) return false;
    copyEntry(raw, entry);
    entry.seenAt = takenAt_;
    return true;
}

// ---- one process ------------------------------------------------------------------

HostProcess::HostProcess(HostProcess&& other) noexcept : handle_(std::move(other.handle_)), canWait_(other.canWait_)
{
    other.canWait_ = false;
}

bool HostProcess::open(uint32_t pid)
{
    close();
    OBJECT_ATTRIBUTES attributes = {sizeof(OBJECT_ATTRIBUTES), nullptr, nullptr, kObjInherit, nullptr, nullptr};
    CLIENT_ID client = {reinterpret_cast<HANDLE>(static_cast<uintptr_t>(pid)), nullptr};
    // Ask for the right to wait as well; a process that grants termination
    // but not that right is still opened, without the wait.
    for (const bool wait : {true, false}) {
        HANDLE handle = nullptr;
        const ACCESS_MASK access = kTerminateAndQuery | (wait ? SYNCHRONIZE : 0);
        if (ZwOpenProcess(&handle, access, &attributes, &client) >= 0 && handle) {
            handle_.reset(handle);
            canWait_ = wait;
            return true;
        }
    }
    return false;
}

bool HostProcess::runsAsLocalSystem() const
{
    if (!handle_.valid()) return false;
    const UniqueSid localSystem = localSystemSid();
    const std::vector<uint8_t> user = tokenUserOf(handle_.get());
    return localSystem && !user.empty() &&
           EqualSid(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid, localSystem.get()) != FALSE;
}

bool HostProcess::terminate(uint32_t exitCode)
{
    if (!handle_.valid()) return false;
    return ZwTerminateProcess(handle_.get(), static_cast<NTSTATUS>(exitCode)) >= 0;
}

bool HostProcess::waitForExit(uint32_t milliseconds) const
{
    if (!handle_.valid() || !canWait_) return false;
    LARGE_INTEGER timeout;
    timeout.QuadPart = -static_cast<LONGLONG>(milliseconds) * 10000;  // relative, in 100 ns
    NTSTATUS status = ZwWaitForSingleObject(handle_.get(), FALSE, &timeout);
    return status >= 0 && status != kStatusTimeout;
}

void HostProcess::close()
{
    handle_.reset();
    canWait_ = false;
}

namespace {

constexpr ULONG kProcessImageFileName = 27, kProcessCommandLineInformation = 60;
constexpr NTSTATUS kStatusInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004);
// Longer than any path or command line the system keeps (32767 characters).
constexpr ULONG kMaxTextBytes = 70000;

// One counted text the process query answers (a UNICODE_STRING followed by
// its characters); empty on any failure.
std::wstring queryProcessText(HANDLE process, ULONG informationClass)
{
    std::vector<uint8_t> buffer(1024);
    ULONG needed = 0;
    NTSTATUS status = ZwQueryInformationProcess(process, informationClass, buffer.data(),
                                                static_cast<ULONG>(buffer.size()), &needed);
    if ((status == kStatusInfoLengthMismatch || status == nt::statusBufferTooSmall ||
         status == nt::statusBufferOverflow) &&
        needed > buffer.size() && needed <= kMaxTextBytes) {
        buffer.assign(needed, 0);
        status = ZwQueryInformationProcess(process, informationClass, buffer.data(), needed, &needed);
    }
    if (status < 0 || buffer.size() < sizeof(UNICODE_STRING)) return std::wstring();
    const UNICODE_STRING* text = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
    const uint8_t* begin = reinterpret_cast<const uint8_t*>(text->Buffer);
    // The characters must lie inside what the buffer holds.
    if (text->Buffer == nullptr || begin < buffer.data() || begin > buffer.data() + buffer.size() ||
        text->Length > static_cast<size_t>(buffer.data() + buffer.size() - begin))
        return std::wstring();
    return std::wstring(text->Buffer, text->Length / sizeof(wchar_t));
}

}  // namespace

std::wstring HostProcess::imageFileName() const
{
    return handle_.valid() ? queryProcessText(handle_.get(), kProcessImageFileName) : std::wstring();
}

std::wstring HostProcess::commandLine() const
{
    return handle_.valid() ? queryProcessText(handle_.get(), kProcessCommandLineInformation) : std::wstring();
}

namespace {

constexpr ULONG kProcessBasicInformation = 0, kProcessTimes = 4;

// The fixed records of the two queries, as the system lays them out.
struct BasicInformation {
    NTSTATUS exitStatus;
    void* peb;
    ULONG_PTR affinityMask;
    LONG basePriority;
    ULONG_PTR uniqueProcessId;
    ULONG_PTR parentProcessId;
};
struct Times {
    LARGE_INTEGER creation;
    LARGE_INTEGER exit;
    LARGE_INTEGER kernel;
    LARGE_INTEGER user;
};

// The last path step of an image file name ("\Device\...\dllhost.exe").
std::wstring baseName(const std::wstring& path)
{
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

}  // namespace

uint64_t HostProcess::creationTime() const
{
    if (!handle_.valid()) return 0;
    Times times = {};
    ULONG written = 0;
    if (ZwQueryInformationProcess(handle_.get(), kProcessTimes, &times, sizeof times, &written) < 0 ||
        written < sizeof times.creation)
        return 0;
    return static_cast<uint64_t>(times.creation.QuadPart);
}

ProcessIdentity HostProcess::identityAgainst(const ProcessEntry& entry) const
{
    if (!handle_.valid()) return ProcessIdentity::Unknown;
    BasicInformation basic = {};
    ULONG written = 0;
    if (ZwQueryInformationProcess(handle_.get(), kProcessBasicInformation, &basic, sizeof basic, &written) < 0 ||
        written < sizeof basic)
        return ProcessIdentity::Unknown;
    if (basic.uniqueProcessId != entry.pid) return ProcessIdentity::Other;

    const uint64_t started = creationTime();
    if (started == 0 || entry.seenAt == 0) return ProcessIdentity::Unknown;
    if (started > entry.seenAt) return ProcessIdentity::Other;

    std::wstring image = baseName(imageFileName());
    if (image.empty()) {
        // Windows 2000 does not name a process's image through the query:
        // its first module does, read through a second handle to the same
        // process that may read its memory.
        HANDLE reader = nullptr;
        if (DuplicateHandle(GetCurrentProcess(), handle_.get(), GetCurrentProcess(), &reader,
                            PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, 0) &&
            reader != nullptr) {
            UniqueKernelHandle owned(reader);
            wchar_t name[MAX_PATH] = {};
            const DWORD length = dyn::GetModuleBaseNameW(owned.get(), nullptr, name, MAX_PATH);
            if (length > 0 && length < MAX_PATH) image.assign(name, length);
        }
    }
    if (image.empty()) return ProcessIdentity::Unknown;
    return upcase(image) == upcase(entry.exeName) ? ProcessIdentity::Same : ProcessIdentity::Other;
}

// ---- looking at a process ------------------------------------------------------------

namespace {

constexpr ACCESS_MASK kQueryLimited = 0x1000;  // PROCESS_QUERY_LIMITED_INFORMATION (Vista and later)
constexpr ULONG kProcessWow64Information = 26, kProcessBreakOnTermination = 29;
constexpr NTSTATUS kStatusInvalidInfoClass = static_cast<NTSTATUS>(0xC0000003);
constexpr NTSTATUS kStatusNotImplemented = static_cast<NTSTATUS>(0xC0000002);
constexpr NTSTATUS kStatusNotSupported = static_cast<NTSTATUS>(0xC00000BB);

std::wstring statusReason(const wchar_t* what, NTSTATUS status)
{
    wchar_t text[64];
    swprintf(text, 64, L"%ls (status 0x%08lX)", what, static_cast<unsigned long>(status));
    return text;
}

// A counted text of the process's memory (`bytes` long at `address`), read
// by `read`; false when it cannot be read or is not a text.
template <typename Read>
bool readCountedText(Read read, uint64_t address, uint32_t bytes, std::wstring& text)
{
    if (bytes % sizeof(wchar_t) != 0) return false;
    bytes = static_cast<uint32_t>(std::min<uint64_t>(bytes, kMaxCommandLineUnits * sizeof(wchar_t)));
    std::vector<wchar_t> units(bytes / sizeof(wchar_t));
    if (bytes != 0 && !read(address, units.data(), bytes)) return false;
    text.assign(units.begin(), units.end());
    return true;
}

// The 32-bit layouts: PEB.ProcessParameters at 0x10, and the parameters'
// CommandLine (a UNICODE_STRING: length, maximum, buffer) at 0x40.
struct CountedText32 {
    uint16_t length;
    uint16_t maximum;
    uint32_t buffer;
};
// The 64-bit layouts: PEB.ProcessParameters at 0x20, CommandLine at 0x70.
struct CountedText64 {
    uint16_t length;
    uint16_t maximum;
    uint32_t padding;
    uint64_t buffer;
};
struct BasicInformation64 {
    NTSTATUS exitStatus;
    uint32_t padding;
    uint64_t peb;
    uint64_t affinityMask;
    LONG basePriority;
    uint32_t padding2;
    uint64_t uniqueProcessId;
    uint64_t parentProcessId;
};

using Wow64QueryInformationProcess64_t = NTSTATUS(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
using Wow64ReadVirtualMemory64_t = NTSTATUS(NTAPI*)(HANDLE, uint64_t, PVOID, uint64_t, uint64_t*);

// What the system says of a process under WoW64: 0 for a 64-bit process
// (or when it does not answer), else the address of its 32-bit environment
// block (Windows), or just 1 (Wine).
ULONG_PTR wow64Answer(HANDLE process)
{
    ULONG_PTR wow64 = 0;
    ULONG written = 0;
    if (ZwQueryInformationProcess(process, kProcessWow64Information, &wow64, sizeof wow64, &written) < 0) return 0;
    return wow64;
}

// From a 32-bit process's own environment block.
CommandLineRead commandLineOf32(HANDLE process, uint64_t peb)
{
    CommandLineRead answer;
    auto read = [process](uint64_t address, void* into, uint32_t bytes) {
        SIZE_T got = 0;
        return address <= 0xFFFFFFFFu &&
               ReadProcessMemory(process, reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), into,
                                 bytes, &got) != FALSE &&
               got == bytes;
    };
    uint32_t parameters = 0;
    CountedText32 line = {};
    if (!read(peb + 0x10, &parameters, sizeof parameters) || parameters == 0 ||
        !read(static_cast<uint64_t>(parameters) + 0x40, &line, sizeof line) ||
        !readCountedText(read, line.buffer, line.length, answer.text)) {
        answer.reason = L"its environment block could not be read (error " + std::to_wstring(GetLastError()) + L")";
        answer.text.clear();
        return answer;
    }
    answer.outcome = CommandLineRead::Outcome::Read;
    return answer;
}

// From a 64-bit process's environment block, seen from this 32-bit program
// on 64-bit Windows, through the system's 64-bit query and read.
CommandLineRead commandLineOf64(HANDLE process)
{
    CommandLineRead answer;
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const auto query = ntdll ? reinterpret_cast<Wow64QueryInformationProcess64_t>(
                                   GetProcAddress(ntdll, "NtWow64QueryInformationProcess64"))
                             : nullptr;
    const auto readMemory = ntdll ? reinterpret_cast<Wow64ReadVirtualMemory64_t>(
                                        GetProcAddress(ntdll, "NtWow64ReadVirtualMemory64"))
                                  : nullptr;
    if (query == nullptr || readMemory == nullptr) {
        answer.reason = L"it is a 64-bit process and this system gives a 32-bit program no way to read its "
                        L"environment block";
        return answer;
    }
    BasicInformation64 basic = {};
    ULONG written = 0;
    const NTSTATUS status = query(process, kProcessBasicInformation, &basic, sizeof basic, &written);
    if (status < 0) {
        answer.reason = statusReason(L"its 64-bit basic information could not be read", status);
        return answer;
    }
    if (basic.peb == 0) {
        answer.outcome = CommandLineRead::Outcome::NoUserSpace;
        return answer;
    }
    auto read = [process, readMemory](uint64_t address, void* into, uint32_t bytes) {
        uint64_t got = 0;
        return readMemory(process, address, into, bytes, &got) >= 0 && got == bytes;
    };
    uint64_t parameters = 0;
    CountedText64 line = {};
    if (!read(basic.peb + 0x20, &parameters, sizeof parameters) || parameters == 0 ||
        !read(parameters + 0x70, &line, sizeof line) ||
        !readCountedText(read, line.buffer, line.length, answer.text)) {
        answer.reason = L"its 64-bit environment block could not be read";
        answer.text.clear();
        return answer;
    }
    answer.outcome = CommandLineRead::Outcome::Read;
    return answer;
}

bool thisProgramRunsUnderWow64()
{
    BOOL wow64 = FALSE;
    return dyn::IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

}  // namespace

bool HostProcess::openToInspect(uint32_t pid, std::wstring* why)
{
    close();
    OBJECT_ATTRIBUTES attributes = {sizeof(OBJECT_ATTRIBUTES), nullptr, nullptr, 0, nullptr, nullptr};
    CLIENT_ID client = {reinterpret_cast<HANDLE>(static_cast<uintptr_t>(pid)), nullptr};
    for (const ACCESS_MASK access : {static_cast<ACCESS_MASK>(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ),
                                     static_cast<ACCESS_MASK>(PROCESS_QUERY_INFORMATION), kQueryLimited}) {
        HANDLE handle = nullptr;
        const NTSTATUS status = ZwOpenProcess(&handle, access, &attributes, &client);
        if (status >= 0 && handle) {
            handle_.reset(handle);
            return true;
        }
        // A process that ended since it was listed is no longer there.
        const bool gone = status == static_cast<NTSTATUS>(0xC000000B) || status == static_cast<NTSTATUS>(0xC000000D);
        if (why != nullptr) *why = gone ? std::wstring() : statusReason(L"it could not be opened", status);
        if (gone) return false;
    }
    return false;
}

CommandLineRead HostProcess::readCommandLine() const
{
    CommandLineRead answer;
    if (!handle_.valid()) {
        answer.reason = L"it could not be opened";
        return answer;
    }
    // The system's own answer, where it has one (Windows 8.1 and later),
    // for a process of either kind.
    answer.text = queryProcessText(handle_.get(), kProcessCommandLineInformation);
    if (!answer.text.empty()) {
        if (answer.text.size() > kMaxCommandLineUnits) answer.text.resize(kMaxCommandLineUnits);
        answer.outcome = CommandLineRead::Outcome::Read;
        return answer;
    }
    if (thisProgramRunsUnderWow64()) {
        const ULONG_PTR wow64 = wow64Answer(handle_.get());
        if (wow64 == 0) return commandLineOf64(handle_.get());
        // The basic information names the 64-bit block of a WoW64 process;
        // its 32-bit one is where the WoW64 answer points.
        if (wow64 >= 0x10000) return commandLineOf32(handle_.get(), wow64);
    }
    BasicInformation basic = {};
    ULONG written = 0;
    const NTSTATUS status =
        ZwQueryInformationProcess(handle_.get(), kProcessBasicInformation, &basic, sizeof basic, &written);
    if (status < 0 || written < sizeof basic) {
        answer.reason = statusReason(L"its basic information could not be read", status);
        return answer;
    }
    if (basic.peb == nullptr) {
        answer.outcome = CommandLineRead::Outcome::NoUserSpace;
        return answer;
    }
    return commandLineOf32(handle_.get(), reinterpret_cast<uintptr_t>(basic.peb));
}

ProcessCriticality HostProcess::criticality() const
{
#ifdef DREVANIX_TEST_SEAMS
    // A process of this image name stands for one marked critical (Wine has
    // no such marking).
    const std::wstring critical = seams::value(L"CRITICAL_PROCESS_IMAGE");
    if (!critical.empty() && upcase(baseName(imageFileName())) == upcase(critical)) return ProcessCriticality::Critical;
#endif
    if (!handle_.valid()) return ProcessCriticality::Unknown;
    ULONG flag = 0;
    ULONG written = 0;
    const NTSTATUS status =
        ZwQueryInformationProcess(handle_.get(), kProcessBreakOnTermination, &flag, sizeof flag, &written);
    if (status >= 0) return flag != 0 ? ProcessCriticality::Critical : ProcessCriticality::NotCritical;
    // A system that does not know the marking has no critical processes.
    if (status == kStatusInvalidInfoClass || status == kStatusNotImplemented || status == kStatusNotSupported)
        return ProcessCriticality::NotCritical;
    return ProcessCriticality::Unknown;
}

uint32_t ownParentProcessId()
{
    BasicInformation basic = {};
    ULONG written = 0;
    if (ZwQueryInformationProcess(GetCurrentProcess(), kProcessBasicInformation, &basic, sizeof basic, &written) < 0)
        return 0;
    return static_cast<uint32_t>(basic.parentProcessId);
}
