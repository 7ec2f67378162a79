#include "platform/process/HostProcess.h"

#include "base/CaseFolding.h"
#include "base/DynamicFunctions.h"
#include "base/NtApi.h"
#include "base/TestSeams.h"
#include "platform/security/Identities.h"

#include <tlhelp32.h>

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
