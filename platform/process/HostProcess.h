#pragma once
// Running processes: walking a snapshot of the process list, and opening,
// inspecting and terminating one process by its id through the native
// process services. Status codes stay in here; callers see results.
#include "base/HandleKinds.h"

#include <windows.h>

#include <cstdint>
#include <string>

// One entry of a process snapshot.
struct ProcessEntry {
    std::wstring exeName;  // image file name without path
    uint32_t pid = 0;
    uint32_t parentPid = 0;
    // When the snapshot was taken (FILETIME as 64 bits, UTC): the process
    // had started by then. 0 when unknown.
    uint64_t seenAt = 0;
};

// A snapshot of the process list (CreateToolhelp32Snapshot); move-only,
// closes the snapshot in its destructor.
class ProcessSnapshot {
public:
    // Takes the snapshot; a failed snapshot makes first() answer false.
    ProcessSnapshot();
    ProcessSnapshot(ProcessSnapshot&& other) noexcept = default;
    ProcessSnapshot& operator=(ProcessSnapshot&&) = delete;
    ProcessSnapshot(const ProcessSnapshot&) = delete;
    ProcessSnapshot& operator=(const ProcessSnapshot&) = delete;

    // The first entry (Process32FirstW). False when the snapshot failed or
    // is empty; `entry` is then unchanged.
    bool first(ProcessEntry& entry);
    // The next entry (Process32NextW). False at the end or on failure.
    bool next(ProcessEntry& entry);

private:
    UniqueSnapshot handle_;
    uint64_t takenAt_ = 0;
};

// Whether an opened process is still the one a snapshot entry found.
enum class ProcessIdentity {
    Same,     // same id, same image name, started before the snapshot was taken
    Other,    // another process: a different id or image, or one started after the snapshot
    Unknown,  // its id, image name or start time could not be read
};

// What a process's command line read gave.
struct CommandLineRead {
    enum class Outcome {
        Read,         // `text` is the command line
        NoUserSpace,  // the process has no user-mode part to hold one (the system's own)
        NotRead,      // it could not be read; `reason` says why
    };
    Outcome outcome = Outcome::NotRead;
    std::wstring text;
    std::wstring reason;
};

// Whether a process is marked critical to the system: stopping it stops
// Windows.
enum class ProcessCriticality {
    NotCritical,  // not marked, or the system has no such marking
    Critical,
    Unknown,      // the system would not tell
};

// The process id of the running program's parent; 0 when not known.
uint32_t ownParentProcessId();

// One process opened by id for termination (terminate and query rights,
// plus the right to wait for it where the system grants it); move-only,
// closes the handle (ZwClose) in its destructor.
class HostProcess {
public:
    HostProcess() = default;
    HostProcess(HostProcess&& other) noexcept;
    HostProcess& operator=(HostProcess&&) = delete;
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    // ZwOpenProcess of `pid`. False (nothing held) when it was refused.
    bool open(uint32_t pid);
    // ZwOpenProcess of `pid` to look at it: the query right and the right to
    // read its memory (where its command line lies), or, where only that is
    // granted, the limited query right of Vista and later. False (nothing
    // held) when every request was refused; `why` then says how the last
    // one was, and is empty when the process has ended (no such id).
    bool openToInspect(uint32_t pid, std::wstring* why = nullptr);
    // The process's command line, read through the system's own query
    // (Windows 8.1 and later) or from the process's environment block: its
    // own (32-bit) one, or, for a 64-bit process seen from this 32-bit
    // program on 64-bit Windows, the 64-bit one. NotRead with the reason
    // when nothing held, the rights do not allow it, or the block cannot be
    // reached; the text is cut at kMaxCommandLineUnits.
    CommandLineRead readCommandLine() const;
    // Whether the process is marked critical (ProcessBreakOnTermination).
    ProcessCriticality criticality() const;
    bool isOpen() const { return handle_.valid(); }
    // Whether the handle allows waiting for the process to end.
    bool canWait() const { return handle_.valid() && canWait_; }
    // True only when the process token's user is LocalSystem (S-1-5-18).
    // Any failure on the way (identifier, token, query) answers false.
    bool runsAsLocalSystem() const;
    // The image file as the system names it ("\Device\HarddiskVolume1\...")
    // and the command line (Windows 8.1 and later); empty when the system
    // does not tell.
    std::wstring imageFileName() const;
    std::wstring commandLine() const;
    // When the process started (FILETIME as 64 bits, UTC); 0 when the
    // system does not tell.
    uint64_t creationTime() const;
    // Process ids are reused once a process has ended, so the process
    // opened by a snapshot entry's id may be another one than the entry
    // found: it is the same only when its id, its image file name (without
    // path, letter case aside) and its start (no later than the snapshot)
    // agree with the entry. Unknown when nothing is held or any of the three
    // cannot be read.
    ProcessIdentity identityAgainst(const ProcessEntry& entry) const;
    // ZwTerminateProcess with `exitCode`. False when it was refused.
    bool terminate(uint32_t exitCode);
    // Waits up to `milliseconds` for the process to end. True when it has
    // ended; false on time-out, when nothing is held or when the handle does
    // not allow waiting.
    bool waitForExit(uint32_t milliseconds) const;
    // Closes the handle (ZwClose).
    void close();

private:
    UniqueNativeHandle handle_;
    bool canWait_ = false;
};

// Longer than any command line the system starts a process with (32,767).
constexpr size_t kMaxCommandLineUnits = 32768;
