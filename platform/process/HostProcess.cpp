#include "platform/process/HostProcess.h"

#include "base/DynamicFunctions.h"
#include "base/NtApi.h"
#include "platform/security/Identities.h"

#include <tlhelp32.h>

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

ProcessSnapshot::ProcessSnapshot() : handle_(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)) {}

bool ProcessSnapshot::first(ProcessEntry& entry)
{
    if (!handle_.valid()) return false;
    PROCESSENTRY32W raw = {};
    raw.dwSize = sizeof raw;  // 556 bytes
    if (!Process32FirstW(handle_.get(), &raw)) return false;
    copyEntry(raw, entry);
    return true;
}

bool ProcessSnapshot::next(ProcessEntry& entry)
{
    if (!handle_.valid()) return false;
    PROCESSENTRY32W raw = {};
    raw.dwSize = sizeof raw;
    if (!Process32NextW(handle_.get(), &raw)) return false;
    copyEntry(raw, entry);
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
