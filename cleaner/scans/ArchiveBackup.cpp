// Copies a string into the quarantine archive before a scan removes it.
#include "archive/ContentDigest.h"
#include "archive/Zipper.h"
#include "cleaner/scans/Findings.h"

#include <windows.h>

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

std::wstring Findings::backupToArchive(const std::wstring& prefix, const std::wstring& content)
{
    // Without a digest the entry has no name and the content could not be
    // recognised again: the backup fails.
    std::wstring digest = contentDigest(content);
    if (digest.empty()) return std::wstring();
    std::wstring name = entryNameFor(prefix, digest);
    // The same content is stored once, under the prefix of its first backup.
    const auto stored = std::find(archivedDigests.begin(), archivedDigests.end(), digest);
    if (stored != archivedDigests.end()) {
        const size_t index = static_cast<size_t>(stored - archivedDigests.begin());
        return index < archivedEntries.size() ? archivedEntries[index] : std::wstring();
    }

    // The code units and the terminating zero unit, 2 x length + 2 bytes.
    if (content.size() > (0xFFFFFFFFu - 2) / 2) return std::wstring();
    uint32_t length = static_cast<uint32_t>(content.size() * 2 + 2);
    std::vector<uint8_t> bytes(length);
    std::memcpy(bytes.data(), content.c_str(), length);
    SetLastError(ERROR_SUCCESS);
    if (!archive_.addData(name, bytes.data(), length)) {
        // The system's error of the write that failed (0 when none was set).
        archiveWriteError = GetLastError();
        archiveWriteFailed = true;
        return std::wstring();
    }
    archivedDigests.push_back(digest);
    archivedEntries.push_back(name);
    return name;
}
