#include "platform/fs/PendingDeletions.h"

#include "base/CaseFolding.h"
#include "platform/registry/NativeRegistry.h"

#include <cstdint>
#include <vector>

namespace {

const wchar_t sessionManager[] = L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Session Manager";
const wchar_t pendingValue[] = L"PendingFileRenameOperations";
constexpr uint32_t queryAndSet = 0x0001 | 0x0002 | keyWow64_64;  // KEY_QUERY_VALUE | KEY_SET_VALUE

// The strings of a multi-string, each with its byte range [begin, end)
// including its terminator; parsing stops at the end of the data, so empty
// strings (empty targets) are kept as strings.
struct Piece {
    std::wstring text;
    size_t begin, end;
};

std::vector<Piece> pieces(const std::vector<uint8_t>& data)
{
    std::vector<Piece> out;
    size_t i = 0;
    const size_t units = data.size() / 2;
    while (i < units) {
        Piece piece{std::wstring(), i * 2, 0};
        while (i < units && (data[2 * i] | data[2 * i + 1]) != 0) {
            piece.text.push_back(static_cast<wchar_t>(data[2 * i] | (data[2 * i + 1] << 8)));
            ++i;
        }
        if (i < units) ++i;  // the terminator
        piece.end = i * 2;
        out.push_back(std::move(piece));
    }
    return out;
}

}  // namespace

bool cancelDeletionAtRestart(const std::wstring& path, bool& removed)
{
    removed = false;
    NativeRegistry key;
    RegistryResult status = key.open(nullptr, sessionManager, queryAndSet);
    if (status.notFound()) return true;
    if (status.failed()) return false;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    status = key.queryValue(pendingValue, type, data);
    if (status.notFound()) return true;
    if (status.failed()) return false;

    const std::wstring source = upcase(L"\\??\\" + path);
    const std::vector<Piece> list = pieces(data);
    std::vector<uint8_t> kept;
    size_t i = 0;
    bool anyKept = false;
    for (; i + 1 < list.size(); i += 2) {
        if (list[i + 1].text.empty() && !list[i].text.empty() && upcase(list[i].text) == source) {
            removed = true;
            continue;
        }
        kept.insert(kept.end(), data.begin() + list[i].begin, data.begin() + list[i + 1].end);
        anyKept = anyKept || !list[i].text.empty();
    }
    // A lone last string and whatever trails stay as they were.
    if (i < list.size()) kept.insert(kept.end(), data.begin() + list[i].begin, data.end());
    if (!removed) return true;
    // Only the list's closing empty string may be left: nothing is pending.
    if (!anyKept && kept.size() <= 2) return key.deleteValue(pendingValue).ok();
    return key.setValue(pendingValue, type, kept).ok();
}
