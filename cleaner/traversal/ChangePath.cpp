// The change path: keep, change, record.
#include "cleaner/traversal/ChangePath.h"

#include "cleaner/traversal/RegistryFailures.h"
#include "base/TestSeams.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>

namespace {

// Test build: DREVANIX_SEAM_STOP_AFTER_CHANGES=N ends the process at once
// (exit 9) after the N-th change was made, as a run stopped from outside
// would end: nothing after it is recorded or put back.
// DREVANIX_SEAM_INTERRUPT_AFTER_CHANGES=N throws RunInterrupted after the
// N-th change: the run ends there, its archive finished by the entry point.
#ifdef DREVANIX_TEST_SEAMS
unsigned seamChangesMade = 0;
unsigned seamStopAfter()
{
    static const unsigned stopAfter =
        static_cast<unsigned>(std::wcstoul(seams::value(L"STOP_AFTER_CHANGES").c_str(), nullptr, 10));
    return stopAfter;
}

unsigned seamInterruptAfter()
{
    static const unsigned interruptAfter =
        static_cast<unsigned>(std::wcstoul(seams::value(L"INTERRUPT_AFTER_CHANGES").c_str(), nullptr, 10));
    return interruptAfter;
}
#endif

void changeMade()
{
#ifdef DREVANIX_TEST_SEAMS
    ++seamChangesMade;
    if (seamStopAfter() != 0 && seamChangesMade >= seamStopAfter()) ExitProcess(9);
    if (seamInterruptAfter() != 0 && seamChangesMade == seamInterruptAfter()) throw scanlog::RunInterrupted();
#endif
}

// How many values may be kept together: at most `wanted`. In the test
// build a run that is to stop after its N-th change keeps no value it will
// not change, so its journal holds exactly the changes made, as one
// stopped between two groups would.
size_t groupRoom(size_t wanted)
{
#ifdef DREVANIX_TEST_SEAMS
    if (seamStopAfter() != 0 && seamStopAfter() > seamChangesMade)
        return std::min<size_t>(wanted, seamStopAfter() - seamChangesMade);
#endif
    return wanted;
}

// Whether a decided value still holds the bytes its change was decided on,
// right before its group is kept: success when it does; what its query
// answered when it is gone (a rewrite also gets "Not writing value ...":
// nothing would say to take it away); a change not tried when it holds
// anything else (another process wrote it, or a second value of the same
// name answers the query). A value the query cannot read for another reason
// is left to its change.
RegistryResult asDecided(NativeRegistryEx& key, const std::wstring& fullPath, const ValueChange& value,
                         scanlog::Records& records)
{
    uint32_t type = 0;
    std::vector<uint8_t> data;
    const RegistryResult queried = key.queryValue(value.valueName, type, data);
    if (queried.notFound()) {
        if (!value.deleted)
            records.error(L"Not writing value [" + fullPath + L"\\" + value.valueName + L"]: it is gone");
        return queried;
    }
    if (queried.failed() || (type == value.type && data == value.data)) return RegistryResult();
    return RegistryResult::changedSinceRead();
}

// A value to be rewritten that is gone since it was kept is not written
// again: nothing would say to take it away. Answers what the query of the
// value answered when it is gone, success otherwise.
RegistryResult stillThere(NativeRegistryEx& key, const std::wstring& fullPath, const std::wstring& valueName,
                          scanlog::Records& records)
{
    uint32_t type = 0;
    std::vector<uint8_t> data;
    const RegistryResult queried = key.queryValue(valueName, type, data);
    if (!queried.notFound()) return RegistryResult();
    records.error(L"Not writing value [" + fullPath + L"\\" + valueName + L"]: it is gone");
    return queried;
}

// What a change answers when its item could not be kept: the change was
// not tried.
RegistryResult notKept() { return RegistryResult::notTried(); }

}  // namespace

RegistryResult ChangePath::settle(RegistryResult status, NativeRegistryEx& key, const std::wstring& fullPath,
                                  const std::wstring& shownPath, const std::wstring* valueName,
                                  scanlog::ChangeClaims& claims)
{
    if (status.ok()) changeMade();
    const bool found = claims.settle(status.ok());
    recordFailure(status, key, fullPath, shownPath, valueName, found);
    return status;
}

void ChangePath::recordFailure(const RegistryResult& status, NativeRegistryEx& key, const std::wstring& fullPath,
                               const std::wstring& shownPath, const std::wstring* valueName, bool found)
{
    if (status.ok()) return;
    if (valueName)
        registryfailures::valueChangeFailed(records_, shownPath, *valueName, status);
    else
        registryfailures::keyDeletionFailed(records_, shownPath, status);
    // The change's own findings were noted failed; one that no finding
    // named gets a failed finding of its own.
    if (!found) records_.noteFailedChange(fullPath, key.access, valueName);
}

void ChangePath::changeValues(NativeRegistryEx& key, const std::wstring& fullPath, const std::wstring& shownPath,
                              std::vector<ValueChange>& values)
{
    size_t next = 0;
    while (next < values.size()) {
        size_t fits = 1, bytes = bytesOf(values[next]);
        while (next + fits < values.size() && fits < kValuesKeptTogether &&
               bytes + bytesOf(values[next + fits]) <= kBytesKeptTogether)
            bytes += bytesOf(values[next + fits++]);
        const size_t count = groupRoom(fits);
        // A value that is gone, or no longer holds what it was decided on,
        // is not changed, and not kept: the journal would keep bytes the
        // value does not hold, and the undo find it "changed since the
        // cleaning".
        std::vector<RegistryResult> goneAnswers(count);
        for (size_t i = next; i < next + count; ++i) {
            ValueChange& value = values[i];
            goneAnswers[i - next] = asDecided(key, fullPath, value, records_);
            value.gone = goneAnswers[i - next].failed();
        }
        const bool kept = !keeper_ || keeper_->keepValues(key, fullPath, values.data() + next, count);
        const size_t first = next;
        for (size_t end = next + count; next < end; ++next) {
            ValueChange& value = values[next];
            // A value gone before its group was kept fails as its query
            // answered; one that changed, as a change not tried.
            RegistryResult status = value.gone ? goneAnswers[next - first] : notKept();
            // Each value's quarantine copies go right before its change.
            if (kept && !value.gone && records_.writeCopies(value.held)) {
                if (value.deleted) {
                    status = key.deleteValue(value.valueName);
                } else {
                    status = stillThere(key, fullPath, value.valueName, records_);
                    if (status.ok()) status = key.setValue(value.valueName, value.type, value.newData);
                }
            }
            if (status.ok()) changeMade();
            const bool found = records_.settleHeld(value.held, status.ok());
            recordFailure(status, key, fullPath, shownPath, &value.valueName, found);
        }
    }
}

RegistryResult ChangePath::rewriteValue(NativeRegistryEx& key, const std::wstring& fullPath,
                                        const std::wstring& shownPath, const std::wstring& valueName, uint32_t type,
                                        const std::vector<uint8_t>& data, scanlog::ChangeClaims& claims)
{
    RegistryResult status = notKept();
    if (records_.writeCopies(claims.held()) && (!keeper_ || keeper_->keepValue(key, fullPath, valueName, &data, type)))
        status = key.setValue(valueName, type, data);
    return settle(status, key, fullPath, shownPath, &valueName, claims);
}

RegistryResult ChangePath::deleteValue(NativeRegistryEx& key, const std::wstring& fullPath,
                                       const std::wstring& shownPath, const std::wstring& valueName,
                                       scanlog::ChangeClaims& claims)
{
    RegistryResult status = notKept();
    if (records_.writeCopies(claims.held()) &&
        (!keeper_ || keeper_->keepValue(key, fullPath, valueName, nullptr, 0)))
        status = key.deleteValue(valueName);
    return settle(status, key, fullPath, shownPath, &valueName, claims);
}

RegistryResult ChangePath::deleteTree(NativeRegistryEx& key, const std::wstring& fullPath,
                                      const std::wstring& shownPath, scanlog::ChangeClaims& claims)
{
    RegistryResult status = notKept();
    if (records_.writeCopies(claims.held()) && (!keeper_ || keeper_->keepKeyTree(key, fullPath)))
        status = key.deleteTree();
    return settle(status, key, fullPath, shownPath, nullptr, claims);
}

RegistryResult ChangePath::deleteTreeAfter(NativeRegistryEx& key, const std::wstring& fullPath,
                                           const std::wstring& shownPath, scanlog::ChangeClaims& claims,
                                           FunctionRef<bool()> first)
{
    RegistryResult status = notKept();
    if (records_.writeCopies(claims.held()) && (!keeper_ || keeper_->keepKeyTree(key, fullPath)) && first()) {
        status = key.deleteTree();
        if (status.keyDeleted() || status.notFound()) status = RegistryResult();
    }
    return settle(status, key, fullPath, shownPath, nullptr, claims);
}

RegistryResult ChangePath::deleteEmptyKey(NativeRegistryEx& key, const std::wstring& fullPath,
                                          const std::wstring& shownPath, scanlog::ChangeClaims& claims)
{
    RegistryResult status = notKept();
    if (records_.writeCopies(claims.held()) && (!keeper_ || keeper_->keepKeyTree(key, fullPath)))
        status = key.deleteKey();
    return settle(status, key, fullPath, shownPath, nullptr, claims);
}

ChangePath::FileChange ChangePath::removeItem(const Folder& folder, const std::wstring& name, bool directory,
                                              FunctionRef<bool()> first)
{
    FileChange change;
    if (keeper_ && !(directory ? keeper_->keepDirectory(folder, name) : keeper_->keepFile(folder, name))) {
        // A link is neither kept nor removed (the keeper writes nothing for
        // it): the caller names it.
        change.cause = folder.check(name, directory, change.link);
        if (change.cause.ok()) change.cause = FileResult::notTried();
        return change;
    }
    if (first && !first()) {
        change.cause = FileResult::fromStatus(statusUnsuccessful);
        return change;
    }
    bool attributesKept = true;
    change.cause = directory ? folder.removeEmptyFolder(name) : folder.removeFile(name, attributesKept);
    // What went with `first` is removed.
    if (first && change.cause.notFound()) change.cause = FileResult();
    if (change.cause.isLink()) static_cast<void>(folder.check(name, directory, change.link));
    if (!attributesKept)
        records_.warning(L"Could not give the other names of file " + folder.pathOf(name) +
                         L" their attributes back");
    if (change.cause.ok()) {
        changeMade();
        change.outcome = RemovalOutcome::Removed;
        return change;
    }
    // Nothing is left to the restart that leads elsewhere or is not there.
    if (change.cause.isLink() || change.cause.notFound() || !restartDeletions_) return change;
    if (keeper_ && !keeper_->keepPendingDeletion(folder.pathOf(name))) return change;
    const FileResult registered = folder.removeAtRestart(name);
    if (registered.failed()) {
        change.cause = registered;
        return change;
    }
    changeMade();
    change.outcome = RemovalOutcome::ScheduledAtRestart;
    return change;
}

ChangePath::FileChange ChangePath::removeFile(const Folder& folder, const std::wstring& name)
{
    return removeItem(folder, name, false);
}

ChangePath::FileChange ChangePath::removeFileAfter(const Folder& folder, const std::wstring& name,
                                                   FunctionRef<bool()> first)
{
    return removeItem(folder, name, false, first);
}

ChangePath::FileChange ChangePath::removeDirectory(const Folder& folder, const std::wstring& name)
{
    return removeItem(folder, name, true);
}

bool ChangePath::stopProcess(HostProcess& process, const std::wstring& image, uint32_t pid)
{
    if (keeper_ && !keeper_->keepProcess(image, pid, process.commandLine())) return false;
    // Not counted by the stop seam: it counts what the journal can give back.
    return process.terminate(1);
}
