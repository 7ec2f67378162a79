// The value editor (processValueStrings) and the system-directory
// translation of the 32-bit registry view.
#include "cleaner/traversal/ValueStrings.h"

#include "cleaner/traversal/ChangePath.h"
#include "cleaner/traversal/ScanRecords.h"
#include "report/RunReport.h"

#include "base/CaseFolding.h"
#include "platform/system/SystemFacts.h"

#include <cstring>

namespace {

// Reads UTF-16 unit `index` as little-endian, so byte 2*index is the low half. Callers keep index
// below data.size()/2, so an odd last byte is never read here.
uint16_t unitAt(const std::vector<uint8_t>& data, size_t index)
{
    return static_cast<uint16_t>(data[2 * index] | (data[2 * index + 1] << 8));
}

// Writes each wchar_t as two little-endian bytes, keeping only its low 16 bits to match unitAt. No
// terminator is added; rebuildValueData appends it.
void appendUnits(std::vector<uint8_t>& out, const std::wstring& text)
{
    for (wchar_t c : text) {
        out.push_back(static_cast<uint8_t>(c & 0xFF));
        out.push_back(static_cast<uint8_t>((c >> 8) & 0xFF));
    }
}

// Subdirectories of the system directory that the WoW64 file-system
// redirector leaves alone.
const wchar_t* const exemptDirectories[] = {L"catroot", L"catroot2", L"driverstore", L"drivers\\etc", L"logfiles",
                                             L"spool"};

// True when `remainder` (the path after the system directory and its separator) starts with an
// exempt name as a whole component. "drivers\etc\hosts" and "spool" match, but "spooler\x" does
// not. The comparison ignores ASCII case.
bool isExempt(const std::wstring& remainder)
{
    for (const wchar_t* name : exemptDirectories) {
        const size_t length = std::wcslen(name);
        if (remainder.size() < length || !asciiEqualIgnoringCase(remainder.c_str(), name, length)) continue;
        if (remainder.size() == length || remainder[length] == L'\\') return true;
    }
    return false;
}

}  // namespace

ValueStringLayout splitValueStrings(const std::vector<uint8_t>& data)
{
    ValueStringLayout layout;
    // An odd trailing byte is not counted as a unit, so it falls into the tail.
    const size_t units = data.size() / 2;
    size_t position = 0;
    // A zero unit at `position` is an empty string and ends the walk. For example, units
    // "a\0b\0\0x" give pieces {0,1} and {2,1} and tailOffset 8, so the tail is the second NUL and
    // "x".
    while (position < units && unitAt(data, position) != 0) {
        size_t end = position;
        while (end < units && unitAt(data, end) != 0) ++end;
        const bool terminated = end < units;
        layout.strings.push_back(ValueStringPiece{position, end - position, terminated});
        // An unterminated string runs to the last unit, so the loop then exits with position ==
        // units and the tail holds at most the odd byte.
        position = terminated ? end + 1 : end;
    }
    layout.tailOffset = position * 2;
    return layout;
}

std::wstring valueStringText(const std::vector<uint8_t>& data, const ValueStringPiece& piece)
{
    std::wstring text(piece.length, L'\0');
    for (size_t i = 0; i < piece.length; ++i) text[i] = static_cast<wchar_t>(unitAt(data, piece.offset + i));
    return text;
}

std::vector<uint8_t> rebuildValueData(const std::vector<uint8_t>& data, const ValueStringLayout& layout,
                                      const std::vector<ValueStringDecision>& decisions)
{
    std::vector<uint8_t> out;
    out.reserve(data.size());
    for (size_t i = 0; i < layout.strings.size(); ++i) {
        const ValueStringPiece& piece = layout.strings[i];
        // A string with no decision is kept, and only Remove and Modified change the output.
        const VisitResult result = i < decisions.size() ? decisions[i].result : Keep;
        if (result == Remove) continue;
        if (result == Modified) {
            appendUnits(out, decisions[i].replacement);
            out.push_back(0);
            out.push_back(0);
        } else {
            const size_t begin = piece.offset * 2;
            // A kept string is copied with its terminator only when it had one, so an unterminated
            // last string stays unterminated.
            const size_t end = (piece.offset + piece.length + (piece.terminated ? 1 : 0)) * 2;
            out.insert(out.end(), data.begin() + begin, data.begin() + end);
        }
    }
    // The tail is appended byte for byte, so a closing empty string such as the final NUL of a
    // REG_MULTI_SZ list survives the rewrite.
    out.insert(out.end(), data.begin() + layout.tailOffset, data.end());
    return out;
}

VisitResult processValueStrings(ChangePath& changes, RegistryKey& key, const std::wstring& valueName, ValueStringCallback cb,
                                bool keyGoesOnRemove)
{
    // The value count is checked first, so a key with no values answers NotProcessed rather than
    // the Keep a failed read would give.
    if (!key.opened || !cb) return NotProcessed;
    uint32_t valueCount = 0, longestName = 0;
    if (key.key.queryKeyInfo(valueCount, longestName).failed() || valueCount == 0) return NotProcessed;
    return editValueStrings(changes, key, valueName, cb, keyGoesOnRemove);
}

ValueStringsDecision decideValueStrings(ChangePath& changes, RegistryKey& key, const std::wstring& valueName,
                                        ValueStringCallback cb, bool keyGoesOnRemove)
{
    uint32_t type = 0;
    std::vector<uint8_t> data;
    // A failed read returns the default decision: Keep with no change.
    if (key.key.queryValue(valueName, type, data).failed()) return ValueStringsDecision();
    return decideValueStrings(changes, key, valueName, type, std::move(data), cb, keyGoesOnRemove);
}

ValueStringsDecision decideValueStrings(ChangePath& changes, RegistryKey& key, const std::wstring& valueName,
                                        uint32_t type, std::vector<uint8_t> data, ValueStringCallback cb,
                                        bool keyGoesOnRemove)
{
    ValueStringsDecision decision;
    // Empty data, or data whose first byte is zero, is never offered to the callback.
    if (data.empty() || data[0] == 0) {
        decision.result = NotProcessed;
        return decision;
    }

    const ValueStringLayout layout = splitValueStrings(data);
    const SystemFacts& system = changes.records().system;
    // Paths are redirected only on a WoW64 system and only when the key was opened in the 32-bit
    // view.
    const bool redirect = system.registryWow64 && (key.key.access & keyWow64_32) != 0;
    // The callbacks' records and findings are written once the value's
    // change is made (or, when it keeps its strings, once they were all
    // decided).
    scanlog::ChangeClaims claims(changes.records());
    std::vector<ValueStringDecision> decisions(layout.strings.size());
    VisitResult valueResult = Keep;
    bool anyKept = false;
    for (size_t i = 0; i < layout.strings.size(); ++i) {
        const std::wstring stored = valueStringText(data, layout.strings[i]);
        std::wstring text = stored;
        // The callback receives both the possibly redirected text and the stored text. A Modified
        // string is written back as `text` is after the callback returns, redirection included.
        if (redirect) redirectSystemPath(text, system.systemDirectory, system.wow64SystemDirectory);
        const VisitResult result = cb(key, valueName, text, stored);
        // valueResult ranks Remove over Modified over Keep. A Modified string still counts as
        // kept, so a value with one removed and one modified string is rewritten, not deleted.
        if (result == Remove) {
            valueResult = Remove;
        } else if (result == Modified) {
            if (valueResult == Keep) valueResult = Modified;
            anyKept = true;
        } else {
            anyKept = true;
        }
        // Any other answer, NotProcessed included, is stored as Keep, so that string is copied
        // unchanged.
        decisions[i].result = result == Remove || result == Modified ? result : Keep;
        if (result == Modified) decisions[i].replacement = std::move(text);
    }
    // The scan described this value's findings without knowing its type or
    // whether other strings of it stay.
    for (scanlog::HeldFinding& held : claims.held().findings)
        report::RunReport::completeValueFinding(held.finding, key.fullPath, key.key.access, valueName, type,
                                                valueResult == Remove && anyKept);
    decision.result = valueResult;
    if (valueResult == Keep) {
        // When every string is kept no change follows, so the held records are settled here.
        claims.settle(true);
        return decision;
    }
    if (valueResult == Remove && keyGoesOnRemove) {
        // The value goes with its key: the key's deletion decides.
        claims.handOver();
        return decision;
    }
    decision.changes = true;
    ValueChange& change = decision.change;
    change.valueName = valueName;
    change.type = type;
    // The value is deleted only when every string was removed. For example, three strings with one
    // Remove give newData holding the other two plus the tail.
    change.deleted = !anyKept;
    if (anyKept) change.newData = rebuildValueData(data, layout, decisions);
    // The old data is moved in only after rebuildValueData has read it. Doing so earlier would
    // leave the rebuild reading an empty vector.
    change.data = std::move(data);
    // The held records travel with the change, to be written once the caller applies it.
    change.held = claims.take();
    return decision;
}

VisitResult editValueStrings(ChangePath& changes, RegistryKey& key, const std::wstring& valueName, ValueStringCallback cb,
                             bool keyGoesOnRemove)
{
    ValueStringsDecision decision = decideValueStrings(changes, key, valueName, cb, keyGoesOnRemove);
    if (decision.changes) {
        // A failure is recorded by the change path; the answer stays the scan's.
        std::vector<ValueChange> one;
        one.push_back(std::move(decision.change));
        changes.changeValues(key.key, key.fullPath, key.key.path, one);
    }
    return decision.result;
}

std::wstring textUpToNul(const std::vector<uint8_t>& data)
{
    std::wstring text;
    // The i + 1 < size bound drops an odd last byte. With no NUL unit, the whole data is returned.
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        const wchar_t c = static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
        if (c == 0) break;
        text.push_back(c);
    }
    return text;
}

bool redirectSystemPath(std::wstring& text, const std::wstring& systemDir, const std::wstring& wow64Dir)
{
    const size_t length = systemDir.size();
    // Equal lengths keep the replacement the same size, and an empty system directory never
    // matches.
    if (length == 0 || wow64Dir.size() != length || text.size() < length) return false;
    size_t found = std::wstring::npos;
    // Only the first occurrence is considered, even when a later one would qualify.
    for (size_t i = 0; i + length <= text.size(); ++i) {
        if (asciiEqualIgnoringCase(text.c_str() + i, systemDir.c_str(), length)) {
            found = i;
            break;
        }
    }
    // The directory itself must be followed by a separator and something
    // behind it: "System32x\..." or a bare "System32\" is no path into it.
    if (found == std::wstring::npos || text.size() <= found + length + 1) return false;
    const wchar_t separator = text[found + length];
    if (separator != L'\\' && separator != L'/') return false;
    // An exempt path stays unchanged, and no later occurrence is tried.
    if (isExempt(text.substr(found + length + 1))) return false;
    // For example, "C:\Windows\System32\cmd.exe" becomes "C:\Windows\SysWOW64\cmd.exe" when
    // SystemFacts names those two directories.
    text.replace(found, length, wow64Dir);
    return true;
}
