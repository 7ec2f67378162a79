// Copies a string into the quarantine archive before a scan removes it.
#include "archive/ContentDigest.h"
#include "archive/Zipper.h"
#include "cleaner/DrevanixCleaner.h"

#include <algorithm>
#include <cstring>
#include <vector>

bool DrevanixCleaner::backupToArchive(const std::wstring& prefix, const std::wstring& content)
{
    // Without a digest the entry has no name and the content could not be
    // recognised again: the backup fails.
    std::wstring digest = contentDigest(content);
    if (digest.empty()) return false;
    std::wstring name = prefix + L"_" + digest + L".log";
    // The same content is stored once, under the prefix of its first backup.
    if (std::find(archivedDigests.begin(), archivedDigests.end(), digest) != archivedDigests.end()) return true;

    // The code units and the terminating zero unit, 2 x length + 2 bytes.
    if (content.size() > (0xFFFFFFFFu - 2) / 2) return false;
    uint32_t length = static_cast<uint32_t>(content.size() * 2 + 2);
    std::vector<uint8_t> bytes(length);
    std::memcpy(bytes.data(), content.c_str(), length);
    if (!quarantineArchive.addData(name, bytes.data(), length)) return false;
    archivedDigests.push_back(digest);
    return true;
}
