// The record, the report entry and the verdict of one finding, written
// together so that every sub-scan reports and claims alike.
#include "cleaner/scans/DrevanixCleaner.h"
#include "cleaner/traversal/RegistryKey.h"
#include "cleaner/traversal/ScanRecords.h"
#include "report/RunReport.h"

using report::Action;
using report::Scan;

// Logs the record as a warning and notes the value as found in the run report. Only an Infected
// verdict sets infectionFound; any other verdict is reported without marking the run infected.
void DrevanixCleaner::foundValue(Scan scan, Verdict verdict, const std::wstring& record, const RegistryKey& key,
                                 const std::wstring& valueName, const std::wstring& text)
{
    scanlog::warning(record);
    report::runReport().noteValue(scan, Action::Found, key.fullPath, key.key.access, valueName, text);
    if (verdict == Verdict::Infected) infectionFound = true;
}

// Forwards to the path-based overload with the key's full path and access, so both overloads
// report alike.
void DrevanixCleaner::foundKey(Scan scan, Verdict verdict, const std::wstring& record, const RegistryKey& key)
{
    foundKey(scan, verdict, record, key.fullPath, key.key.access);
}

void DrevanixCleaner::foundKey(Scan scan, Verdict verdict, const std::wstring& record, const std::wstring& keyPath,
                               uint32_t access)
{
    scanlog::warning(record);
    report::runReport().noteKey(scan, Action::Found, keyPath, access);
    if (verdict == Verdict::Infected) infectionFound = true;
}

namespace {

void claim(DrevanixCleaner::Claim level, const std::wstring& record)
{
    // The Warning level goes to claimedWarning; every other level is claimed at info.
    if (level == DrevanixCleaner::Claim::Warning)
        scanlog::claimedWarning(record);
    else
        scanlog::claimedInfo(record);
}

}  // namespace

void DrevanixCleaner::changedValue(Scan scan, Action action, Claim level, const std::wstring& record,
                                   const RegistryKey& key, const std::wstring& valueName, const std::wstring& text,
                                   const ArchiveCopy& copy)
{
    // The claim comes first: with no change pending it is written at once,
    // before the copy's records.
    claim(level, record);
    std::wstring entry;
    // An empty prefix means no archive copy is made, and the report entry stays empty.
    if (!copy.prefix.empty()) {
        // The notice, when there is one, is logged before the copy is attempted.
        if (!copy.notice.empty()) scanlog::info(copy.notice);
        // The stored form of the key's value text is archived; entry is empty when the backup
        // failed.
        entry = copyToArchive(copy.prefix, asStored(key, text));
    }
    report::runReport().noteValue(scan, action, key.fullPath, key.key.access, valueName, text, entry);
}

void DrevanixCleaner::removedValue(Scan scan, Claim level, const std::wstring& record, const RegistryKey& key,
                                   const std::wstring& valueName, const std::wstring& text, const ArchiveCopy& copy)
{
    changedValue(scan, Action::Removed, level, record, key, valueName, text, copy);
}

void DrevanixCleaner::restoredValue(Scan scan, const std::wstring& record, const RegistryKey& key,
                                    const std::wstring& valueName, const std::wstring& found, const ArchiveCopy& copy)
{
    // A restore is always claimed at Info, and the report gets the text that was found, not the
    // restored one.
    changedValue(scan, Action::Restored, Claim::Info, record, key, valueName, found, copy);
}

void DrevanixCleaner::removedKey(Scan scan, Claim level, const std::wstring& record, const RegistryKey& key)
{
    // A removed key is claimed and reported, but nothing is archived for it.
    claim(level, record);
    report::runReport().noteKey(scan, Action::Removed, key.fullPath, key.key.access);
}

void DrevanixCleaner::removedFile(Scan scan, const std::wstring& path, bool succeeded, const std::wstring& record)
{
    // A successful removal is logged as info and a failed one as error; either way the report
    // notes the file with its outcome.
    if (succeeded)
        scanlog::info(record);
    else
        scanlog::error(record);
    report::runReport().noteFile(scan, Action::Removed, path, succeeded);
}

std::wstring DrevanixCleaner::copyToArchive(const std::wstring& prefix, const std::wstring& content)
{
    const std::wstring entry = backupToArchive(prefix, content);
    // A failed backup is logged, and the empty entry is still returned, so the change is reported
    // without an archive entry.
    if (entry.empty()) scanlog::backupFailed();
    return entry;
}
