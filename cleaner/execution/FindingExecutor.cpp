/*
 * Turns a scan's decision into either a found record or a change, chosen by the executor's mode.
 * In detection nothing is changed: methods report through Findings and return Keep, false or a
 * default FileChange. In cleaning the removal is recorded with Findings, and the change is either
 * handed back to the caller's traversal as a VisitResult (Remove, Modified) or made here through
 * the change path. The second path covers open keys, bindings, files and processes. Direct changes
 * run under a ChangeClaims scope built before the record is written.
 */
#include "cleaner/execution/FindingExecutor.h"

#include "cleaner/traversal/ScanRecords.h"

using report::Action;

// A finding whose foundRecord is empty writes nothing in detection.
void FindingExecutor::reportValue(const Finding& finding, const RegistryKey& key, const std::wstring& valueName,
                                  const std::wstring& text)
{
    if (!finding.foundRecord.empty())
        findings_.foundValue(finding.scan, finding.verdict, finding.foundRecord, key, valueName, text);
}

// In cleaning the value's removal, with its stored form and finding.copy, is recorded before the
// caller acts on Remove; nothing is deleted here.
VisitResult FindingExecutor::removeValue(const Finding& finding, RegistryKey& key, const std::wstring& valueName,
                                         const std::wstring& text, const std::wstring& stored)
{
    if (!cleaning()) {
        reportValue(finding, key, valueName, text);
        return Keep;
    }
    findings_.removedValue(finding.scan, finding.claim, finding.changeRecord,
                           key, valueName, text, stored, finding.copy);
    return Remove;
}

void FindingExecutor::reportKey(const Finding& finding, const std::wstring& keyPath, uint32_t access)
{
    if (!finding.foundRecord.empty())
        findings_.foundKey(finding.scan, finding.verdict, finding.foundRecord, keyPath, access);
}

// When alongWith is given it runs first in cleaning, and its failure keeps the key and marks the
// removal failed instead of recording a removal.
VisitResult FindingExecutor::removeKey(const Finding& finding, RegistryKey& key, FunctionRef<bool()> alongWith)
{
    if (!cleaning()) {
        reportKey(finding, key.fullPath, key.key.access);
        return Keep;
    }
    if (alongWith && !alongWith()) {
        changes_.records().error(L"Keeping key [" + key.fullPath +
                                 L"]: a file it leads to could not be removed; it goes with the file");
        findings_.removalFailed = true;
        return Keep;
    }
    findings_.removedKey(finding.scan, finding.claim, finding.changeRecord, key);
    return Remove;
}

// In cleaning, text (the caller's copy) is replaced by original and Modified is returned so the
// caller writes it back. An empty original is a real value only when originalKnown says so;
// otherwise noOriginal is recorded and Keep returned.
VisitResult FindingExecutor::restoreValue(const Finding& finding, RegistryKey& key, const std::wstring& valueName,
                                          std::wstring& text, const std::wstring& stored,
                                          const std::wstring& original, const std::wstring& noOriginal,
                                          bool originalKnown)
{
    if (!cleaning()) {
        reportValue(finding, key, valueName, text);
        return Keep;
    }
    if (original.empty() && !originalKnown) {
        // The threat's string stays: the cleaning must not end as a success.
        findings_.notRestored(finding.scan, noOriginal, key, valueName, text);
        return Keep;
    }
    // The threat's text is kept before text is overwritten, because the restore record needs what
    // was found.
    const std::wstring found = text;
    text = original;
    findings_.restoredValue(finding.scan, finding.changeRecord, key, valueName, found, stored, finding.copy);
    return Modified;
}

// Unlike removeValue, this deletes the value itself and returns nothing; in detection it reports
// the key, not the value.
void FindingExecutor::removeBinding(const Finding& finding, RegistryKey& key, const std::wstring& valueName,
                                    const std::wstring& text, const std::wstring& stored, const std::wstring& note)
{
    if (!cleaning()) {
        reportKey(finding, key.fullPath, key.key.access);
        return;
    }
    scanlog::Records& records = changes_.records();
    // The change is made here, not by the traversal: the claim waits for it.
    scanlog::ChangeClaims claims(records);
    findings_.removedValue(finding.scan, finding.claim, finding.changeRecord,
                           key, valueName, text, stored, finding.copy);
    records.info(note);
    const std::wstring& shown = key.key.path;
    // A failed value deletion ends here, so the key is never deleted while the binding is still in
    // it.
    if (changes_.deleteValue(key.key, key.fullPath, shown, valueName, claims).failed()) return;
    // The key itself goes only when the binding was all it held; the binding
    // is gone whatever becomes of the key.
    if (!key.key.isEmpty()) return;
    // The key's deletion gets its own ChangeClaims scope, separate from the value's.
    scanlog::ChangeClaims keyClaims(records);
    static_cast<void>(changes_.deleteEmptyKey(key.key, key.fullPath, shown, keyClaims));
}

// The change callback runs only in cleaning; detection reports the key with its access instead.
void FindingExecutor::changeKey(const Finding& finding, const std::wstring& keyPath, uint32_t access,
                                FunctionRef<void()> change)
{
    if (!cleaning()) {
        reportKey(finding, keyPath, access);
        return;
    }
    change();
}

// True only when the deletion succeeded; detection records nothing and answers false.
bool FindingExecutor::removeOpenValue(const Finding& finding, NativeRegistryEx& key, const std::wstring& path,
                                      uint32_t access, const std::wstring& valueName, uint32_t type,
                                      const std::wstring& text)
{
    if (!cleaning()) return false;
    // The record waits for the change (see ChangeClaims).
    scanlog::ChangeClaims claims(changes_.records());
    findings_.removedValue(finding.scan, finding.claim, finding.changeRecord, path, access, valueName, type, text,
                           finding.copy);
    return changes_.deleteValue(key, path, path, valueName, claims).ok();
}

// emptyOnly selects deleteEmptyKey instead of deleteTree; the key's removal is recorded before
// either runs.
bool FindingExecutor::removeOpenKey(const Finding& finding, NativeRegistryEx& key, const std::wstring& path,
                                    bool emptyOnly)
{
    if (!cleaning()) return false;
    scanlog::ChangeClaims claims(changes_.records());
    findings_.removedKey(finding.scan, finding.claim, finding.changeRecord, path, key.access);
    const RegistryResult status =
        emptyOnly ? changes_.deleteEmptyKey(key, path, path, claims) : changes_.deleteTree(key, path, path, claims);
    return status.ok();
}

// The removal is recorded first, then deleteTreeAfter is given the claims and first, and its
// status decides the answer.
bool FindingExecutor::removeOpenKeyAfter(const Finding& finding, NativeRegistryEx& key, const std::wstring& path,
                                         FunctionRef<bool()> first)
{
    if (!cleaning()) return false;
    scanlog::ChangeClaims claims(changes_.records());
    findings_.removedKey(finding.scan, finding.claim, finding.changeRecord, path, key.access);
    return changes_.deleteTreeAfter(key, path, path, claims, first).ok();
}

// Cleaning records nothing here; a removed file's record comes from recordRemoval.
void FindingExecutor::reportFile(report::Scan scan, const std::wstring& record, const std::wstring& path)
{
    if (!cleaning()) findings_.foundFile(scan, Findings::Verdict::Infected, record, path);
}

// A key the scan passes over: an Info finding with action Found in detection, only the log record
// in cleaning.
void FindingExecutor::passKey(report::Scan scan, const std::wstring& record, const RegistryKey& key)
{
    if (!cleaning())
        findings_.notedKey(scan, Findings::Level::Info, record, Action::Found, key.fullPath, key.key.access);
    else
        changes_.records().info(record);
}

// Detection answers a default FileChange and writes no record here.
ChangePath::FileChange FindingExecutor::removeFile(const FileFinding& finding, const Folder& folder,
                                                  const std::wstring& name)
{
    if (!cleaning()) return ChangePath::FileChange();
    return recordRemoval(finding, changes_.removeFile(folder, name), false);
}

ChangePath::FileChange FindingExecutor::removeFileAfter(const FileFinding& finding, const Folder& folder,
                                                       const std::wstring& name, FunctionRef<bool()> first)
{
    if (!cleaning()) return ChangePath::FileChange();
    return recordRemoval(finding, changes_.removeFileAfter(folder, name, first), false);
}

ChangePath::FileChange FindingExecutor::removeDirectory(const FileFinding& finding, const Folder& folder,
                                                       const std::wstring& name)
{
    if (!cleaning()) return ChangePath::FileChange();
    return recordRemoval(finding, changes_.removeDirectory(folder, name), true);
}

// A removal gets removedRecord. A folder scheduled for restart is counted as removed with
// restartRecord, while a file is recorded as left to restart. A failure gets failedRecord. The
// change is handed back unaltered.
ChangePath::FileChange FindingExecutor::recordRemoval(const FileFinding& finding, ChangePath::FileChange change,
                                                     bool directory)
{
    switch (change.outcome) {
    case RemovalOutcome::Removed: findings_.removedFile(finding.scan, finding.path, true, finding.removedRecord); break;
    case RemovalOutcome::ScheduledAtRestart:
        if (directory)
            findings_.removedFile(finding.scan, finding.path, true, finding.restartRecord);
        else
            findings_.fileLeftToRestart(finding.scan, finding.path, finding.restartRecord);
        break;
    case RemovalOutcome::Failed:
        // A file link met instead is the scan's to tell about.
        if (directory || !change.cause.isLink())
            findings_.removedFile(finding.scan, finding.path, false, finding.failedRecord);
        break;
    }
    return change;
}

// The stop is recorded either way, with stoppedRecord or failedRecord chosen by the outcome, and
// the answer is whether the process stopped.
bool FindingExecutor::stopProcess(const ProcessFinding& finding, HostProcess& process)
{
    if (!cleaning()) return false;
    const bool stopped = changes_.stopProcess(process, finding.image, finding.pid);
    findings_.stoppedProcess(finding.name, finding.pid, finding.parentPid, stopped,
                             stopped ? finding.stoppedRecord : finding.failedRecord, finding.reason,
                             finding.commandLine);
    return stopped;
}
