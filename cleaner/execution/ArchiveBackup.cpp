// Copies a string into the quarantine archive before a scan removes it.
#include "archive/ContentDigest.h"
#include "archive/Zipper.h"
#include "cleaner/execution/Findings.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// prefix + "_" + digest + ".log". The prefix may carry a registry value name,
// which an attacker chooses: any unit whose stored low byte is a path
// separator, a drive colon or NUL becomes '_', so that no entry name is a
// path out of the folder it is extracted to (or is cut short).
std::wstring entryNameFor(const std::wstring& prefix, const std::wstring& digest)
{
    std::wstring name = prefix + L"_" + digest + L".log";
    for (wchar_t& c : name) {
        const wchar_t low = c & 0xFF;
        if (low == L'\\' || low == L'/' || low == L':' || low == 0) c = L'_';
    }
    return name;
}

}  // namespace

std::wstring Findings::entryFor(const std::wstring& prefix, const std::wstring& content, std::wstring& digest)
{
    // Without a digest the entry has no name and the content could not be
    // recognised again: the backup fails. The code units and the
    // terminating zero unit must fit in one entry (2 x length + 2 bytes).
    digest = contentDigest(content);
    if (digest.empty() || content.size() > (0xFFFFFFFFu - 2) / 2) return std::wstring();
    // The same content is stored once, under the prefix of its first backup
    // (stored, or waiting for its change).
    const auto known = entryOfDigest_.find(digest);
    if (known != entryOfDigest_.end()) return known->second;
    std::wstring name = entryNameFor(prefix, digest);
    entryOfDigest_.emplace(digest, name);
    return name;
}

bool Findings::store(const scanlog::PendingCopy& copy)
{
    if (storedDigests_.count(copy.digest) != 0) return true;
    const uint32_t length = static_cast<uint32_t>(copy.content.size() * 2 + 2);
    std::vector<uint8_t> bytes(length);
    std::memcpy(bytes.data(), copy.content.c_str(), length);
    if (!archive_.addData(copy.entry, bytes.data(), length)) {
        // The system's error of the write that failed (0 when none was met).
        archiveWriteError = archive_.lastError();
        archiveWriteFailed = true;
        return false;
    }
    storedDigests_.insert(copy.digest);
    archivedDigests.push_back(copy.digest);
    archivedEntries.push_back(copy.entry);
    return true;
}

std::wstring Findings::backupToArchive(const std::wstring& prefix, const std::wstring& content)
{
    std::wstring digest;
    std::wstring name = entryFor(prefix, content, digest);
    if (name.empty()) return name;
    return store(scanlog::PendingCopy{name, digest, content}) ? name : std::wstring();
}

bool Findings::storeCopies(std::vector<scanlog::PendingCopy>& copies)
{
    for (auto copy = copies.begin(); copy != copies.end(); ++copy) {
        archiveWriteFailed = false;
        if (store(*copy)) continue;
        // The entry was named for the change's finding when the change was
        // decided; it holds nothing, so the finding will not name it, and
        // the same content is named anew when it is copied again.
        copy->failed = true;
        entryOfDigest_.erase(copy->digest);
        records_.backupFailed();
        // Only the run's archive that could not be written stops the change
        // (and the run); a copy that failed otherwise is recorded, and the
        // change goes on as it always did.
        if (archiveWriteFailed && !records_.report().archiveFile.empty()) {
            records_.runFileFailed(records_.report().archiveFile, archiveWriteError);
            // The copies after it are not tried: unless stored before, they
            // hold nothing either.
            for (auto rest = copy + 1; rest != copies.end(); ++rest)
                if (storedDigests_.count(rest->digest) == 0) rest->failed = true;
            return false;
        }
    }
    return true;
}
