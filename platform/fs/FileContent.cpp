/*
 * Reads a whole file in 64 KiB chunks into a vector, failing instead of growing past the caller's
 * limit.
 */
#include "platform/fs/FileContent.h"

#include "base/DynamicFunctions.h"
#include "base/HandleKinds.h"

#include <windows.h>

bool readFileContent(const std::wstring& path, uint64_t limit, std::vector<uint8_t>& content)
{
    UniqueFileHandle file(dyn::CreateFileW(path.c_str(), GENERIC_READ,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN,
                                           nullptr));
    if (!file.valid()) return false;
    content.clear();
    uint8_t chunk[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr)) return false;
        if (got == 0) return true;
        // Checked before inserting, so content never exceeds the limit: with limit 100000 and one
        // full chunk held, a second would make 131072 and the call fails.
        if (content.size() + got > limit) return false;
        content.insert(content.end(), chunk, chunk + got);
    }
}
