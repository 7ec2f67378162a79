// The record, the report entry and the verdict of one finding, written
// together so that every sub-scan reports and claims alike.
#include "cleaner/execution/Findings.h"

using report::Action;
using report::RunReport;
using report::Scan;

namespace {

// Plain records only: Warning goes to the warning record and any other level (Info) to the info
// record, with no claim attached; notedKey writes through this.
void write(scanlog::Records& records, Findings::Level level, const std::wstring& record)
{
    if (level == Findings::Level::Warning)
        records.warning(record);
    else
        records.info(record);
}

// The same split for a record that claims a change, through the claimed calls, so the change path
// can still settle it when the change fails later.
void claim(scanlog::Records& records, Findings::Level level, const std::wstring& record)
{
    if (level == Findings::Level::Warning)
        records.claimedWarning(record);
    else
        records.claimedInfo(record);
}

}  // namespace

void Findings::foundValue(Scan scan, Verdict verdict, const std::wstring& record, const RegistryKey& key,
                          const std::wstring& valueName, const std::wstring& text)
{
    records_.warning(record);
    records_.note(RunReport::valueFinding(scan, Action::Found, key.fullPath, key.key.access, valueName, text));
    // Only an Infected verdict sets the flag; a Suspicious finding leaves it as it was, and
    // nothing in this file clears it.
    if (verdict == Verdict::Infected) infectionFound = true;
}

void Findings::foundKey(Scan scan, Verdict verdict, const std::wstring& record, const RegistryKey& key)
{
    // Forwards the key's full path and the access view it was opened with, so both overloads note
    // the same entry.
    foundKey(scan, verdict, record, key.fullPath, key.key.access);
}

void Findings::foundKey(Scan scan, Verdict verdict, const std::wstring& record, const std::wstring& keyPath,
                        uint32_t access)
{
    records_.warning(record);
    records_.note(RunReport::keyFinding(scan, Action::Found, keyPath, access));
    if (verdict == Verdict::Infected) infectionFound = true;
}

void Findings::foundFile(Scan scan, Verdict verdict, const std::wstring& record, const std::wstring& path)
{
    records_.warning(record);
    records_.note(RunReport::fileFinding(scan, Action::Found, path));
    if (verdict == Verdict::Infected) infectionFound = true;
}

void Findings::notedKey(Scan scan, Level level, const std::wstring& record, Action action, const std::wstring& keyPath,
                        uint32_t access)
{
    // Unlike the found calls, no verdict is touched here, so a noted key never sets
    // infectionFound.
    write(records_, level, record);
    records_.note(RunReport::keyFinding(scan, action, keyPath, access));
}

void Findings::notedFile(Scan scan, const std::wstring& record, Action action, const std::wstring& path)
{
    records_.info(record);
    // File entries go through the report's noteFile rather than a Finding built and noted here.
    records_.report().noteFile(scan, action, path);
}

report::Finding Findings::changedValue(Scan scan, Action action, Claim level, const std::wstring& record,
                            const std::wstring& keyPath, uint32_t access, const std::wstring& valueName,
                            const std::wstring& text, const std::wstring& stored, const ArchiveCopy& copy)
{
    // The claim comes first: with no change pending it is written at once,
    // before the copy's records.
    claim(records_, level, record);
    // Stays empty when the copy names no prefix or the copy fails, and the entry is then noted
    // with no archive entry.
    std::wstring entry;
    if (!copy.prefix.empty()) {
        // The notice is written only when a copy is made, so it comes right after the claim and
        // before the copy's own records.
        if (!copy.notice.empty()) records_.info(copy.notice);
        entry = copyToArchive(copy.prefix, stored);
    }
    return RunReport::valueFinding(scan, action, keyPath, access, valueName, text, entry);
}

void Findings::removedValue(Scan scan, Claim level, const std::wstring& record, const RegistryKey& key,
                            const std::wstring& valueName, const std::wstring& text, const std::wstring& stored,
                            const ArchiveCopy& copy)
{
    records_.note(changedValue(scan, Action::Removed, level, record, key.fullPath, key.key.access, valueName, text,
                               stored, copy));
}

void Findings::removedValue(Scan scan, Claim level, const std::wstring& record, const std::wstring& keyPath,
                            uint32_t access, const std::wstring& valueName, uint32_t type, const std::wstring& text,
                            const ArchiveCopy& copy)
{
    // The scan read the value itself, so `text` is passed both as the report's string and as the
    // stored string the archive keeps.
    report::Finding finding =
        changedValue(scan, Action::Removed, level, record, keyPath, access, valueName, text, text, copy);
    // Only this overload records the value's registry type in the entry.
    finding.hasValueType = true;
    finding.valueType = type;
    records_.note(std::move(finding));
}

void Findings::restoredValue(Scan scan, const std::wstring& record, const RegistryKey& key,
                             const std::wstring& valueName, const std::wstring& found, const std::wstring& stored,
                             const ArchiveCopy& copy)
{
    // A restore is always claimed at Info; `found`, the replaced string, is what the entry
    // reports.
    records_.note(changedValue(scan, Action::Restored, Claim::Info, record, key.fullPath, key.key.access, valueName,
                               found, stored, copy));
}

void Findings::notRestored(Scan scan, const std::wstring& record, const RegistryKey& key, const std::wstring& valueName,
                           const std::wstring& found)
{
    records_.error(record);
    // No archive entry, and false marks the Restored entry as failed.
    records_.note(RunReport::valueFinding(scan, Action::Restored, key.fullPath, key.key.access, valueName, found,
                                          std::wstring(), false));
    // Within this file, only notRestored sets removalFailed; a failed file removal records its
    // ERROR without setting it.
    removalFailed = true;
}

void Findings::removedKey(Scan scan, Claim level, const std::wstring& record, const RegistryKey& key)
{
    removedKey(scan, level, record, key.fullPath, key.key.access);
}

void Findings::removedKey(Scan scan, Claim level, const std::wstring& record, const std::wstring& keyPath,
                          uint32_t access)
{
    claim(records_, level, record);
    records_.note(RunReport::keyFinding(scan, Action::Removed, keyPath, access));
}

void Findings::removedFile(Scan scan, const std::wstring& path, bool succeeded, const std::wstring& record)
{
    // The same flag picks the record's level and marks the report entry as succeeded or failed.
    if (succeeded)
        records_.info(record);
    else
        records_.error(record);
    records_.report().noteFile(scan, Action::Removed, path, succeeded);
}

void Findings::fileLeftToRestart(Scan scan, const std::wstring& path, const std::wstring& record)
{
    records_.info(record);
    // Passed as succeeded: a file left to the restart is reported as done, under its own action.
    records_.report().noteFile(scan, Action::RemovedAtRestart, path, true);
}

void Findings::stoppedProcess(const std::wstring& name, uint32_t pid, uint32_t parentPid, bool stopped,
                              const std::wstring& record, report::StopReason reason, const std::wstring& commandLine)
{
    if (stopped)
        records_.info(record);
    else
        records_.error(record);
    records_.report().noteProcess(name, pid, parentPid, stopped, reason, commandLine);
}

void Findings::foundProcess(const std::wstring& record, const std::wstring& commandLine)
{
    records_.warning(record);
    // Built by hand rather than through RunReport: only the scan, the bounded command line as data
    // and the Found action are set.
    report::Finding finding;
    finding.scan = report::Scan::Processes;
    finding.hasData = true;
    finding.data = report::boundedText(commandLine);
    finding.action = report::Action::Found;
    records_.note(std::move(finding));
    // Set unconditionally: a found process always counts as Infected.
    infectionFound = true;
}

void Findings::processGone(const std::wstring& name, uint32_t pid, uint32_t parentPid, const std::wstring& record)
{
    records_.warning(record);
    // Noted as not stopped, with no reason or command line.
    records_.report().noteProcess(name, pid, parentPid, false);
}

std::wstring Findings::copyToArchive(const std::wstring& prefix, const std::wstring& content)
{
    // Cleared first, so the stop check below sees only a failure of this call's backupToArchive.
    archiveWriteFailed = false;
    // Deferred path: nothing is written to the archive now, and the run never stops here.
    if (records_.defersCopies()) {
        // The change it covers is pending: the copy is written right before
        // that change, and only if it is made.
        std::wstring digest;
        // entryFor answers the entry a content already had, so the same string removed twice
        // shares one entry.
        const std::wstring entry = entryFor(prefix, content, digest);
        // Content that cannot be named gets the failed-copy record and no pending copy; the caller
        // notes an empty entry.
        if (entry.empty()) {
            records_.backupFailed();
            return entry;
        }
        // storeCopies receives entry, digest and content later, when the pending change is made.
        records_.deferCopy(scanlog::PendingCopy{entry, digest, content});
        return entry;
    }
    const std::wstring entry = backupToArchive(prefix, content);
    // Any empty entry gets the failed-copy record, whatever the cause.
    if (entry.empty()) records_.backupFailed();
    // The quarantine keeps what the change takes away: without the copy no
    // change is made, and the run stops.
    if (entry.empty() && archiveWriteFailed && !records_.report().archiveFile.empty()) {
        // The run stops only when the archive itself refused the write and the run has an archive
        // file; an empty entry for any other reason just returns empty.
        records_.runFileFailed(records_.report().archiveFile, archiveWriteError);
        // Thrown after the claim in changedValue is written but before the entry is noted and
        // before the change is made.
        throw scanlog::RunStopped();
    }
    return entry;
}
