#include "platform/process/HostProcess.h"

#include "base/DynamicFunctions.h"
#include "base/NtApi.h"
#include "app/HandleOwners.h"

#include <tlhelp32.h>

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

ProcessSnapshot::~ProcessSnapshot()
{
    if (handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr) dyn::CloseHandle(handle_);
}

ProcessSnapshot::ProcessSnapshot(ProcessSnapshot&& other) noexcept : handle_(other.handle_)
{
    other.handle_ = INVALID_HANDLE_VALUE;
}

bool ProcessSnapshot::first(ProcessEntry& entry)
{
    if (handle_ == INVALID_HANDLE_VALUE || handle_ == nullptr) return false;
    PROCESSENTRY32W raw = {};
    raw.dwSize = sizeof raw;  // 556 bytes
    if (!Process32FirstW(handle_, &raw)) return false;
    copyEntry(raw, entry);
    return true;
}

bool ProcessSnapshot::next(ProcessEntry& entry)
{
    if (handle_ == INVALID_HANDLE_VALUE || handle_ == nullptr) return false;
    PROCESSENTRY32W raw = {};
    raw.dwSize = sizeof raw;
    if (!Process32NextW(handle_, &raw)) return false;
    copyEntry(raw, entry);
    return true;
}

// ---- one process ------------------------------------------------------------------

HostProcess::~HostProcess() { close(); }

HostProcess::HostProcess(HostProcess&& other) noexcept : handle_(other.handle_), canWait_(other.canWait_)
{
    other.handle_ = nullptr;
    other.canWait_ = false;
}

bool HostProcess::open(uint32_t pid)
{
    close();
    OBJECT_ATTRIBUTES attributes = {sizeof(OBJECT_ATTRIBUTES), nullptr, nullptr, kObjInherit, nullptr, nullptr};
    CLIENT_ID client = {reinterpret_cast<HANDLE>(static_cast<uintptr_t>(pid)), nullptr};
    HANDLE handle = nullptr;
    // Ask for the right to wait as well; a process that grants termination
    // but not that right is still opened, without the wait.
    if (ZwOpenProcess(&handle, kTerminateAndQuery | SYNCHRONIZE, &attributes, &client) >= 0 && handle) {
        handle_ = handle;
        canWait_ = true;
        return true;
    }
    handle = nullptr;
    if (ZwOpenProcess(&handle, kTerminateAndQuery, &attributes, &client) >= 0 && handle) {
        handle_ = handle;
        canWait_ = false;
        return true;
    }
    return false;
}

bool HostProcess::runsAsLocalSystem() const
{
    if (!handle_) return false;
    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    PSID localSystem = nullptr;
    if (!AllocateAndInitializeSid(&ntAuthority, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &localSystem))
        return false;
    bool isSystem = false;
    KernelHandle token;
    if (OpenProcessToken(handle_, TOKEN_QUERY, token.receive())) {
        DWORD needed = 0;
        if (!GetTokenInformation(token.get(), TokenUser, nullptr, 0, &needed) && needed != 0) {
            std::vector<uint8_t> buffer(needed);
            if (GetTokenInformation(token.get(), TokenUser, buffer.data(), needed, &needed)) {
                const TOKEN_USER* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
                isSystem = EqualSid(user->User.Sid, localSystem) != FALSE;
            }
        }
    }
    FreeSid(localSystem);
    return isSystem;
}

bool HostProcess::terminate(uint32_t exitCode)
{
    if (!handle_) return false;
    return ZwTerminateProcess(handle_, static_cast<NTSTATUS>(exitCode)) >= 0;
}

bool HostProcess::waitForExit(uint32_t milliseconds) const
{
    if (!handle_ || !canWait_) return false;
    LARGE_INTEGER timeout;
    timeout.QuadPart = -static_cast<LONGLONG>(milliseconds) * 10000;  // relative, in 100 ns
    NTSTATUS status = ZwWaitForSingleObject(handle_, FALSE, &timeout);
    return status >= 0 && status != kStatusTimeout;
}

void HostProcess::close()
{
    if (handle_) ZwClose(handle_);
    handle_ = nullptr;
    canWait_ = false;
}
