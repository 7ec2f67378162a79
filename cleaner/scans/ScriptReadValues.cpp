// The registry values that an infected class command reads with RegRead.
// The threat keeps its payload there; the key may also be a vendor's that the
// script merely reads from. So only the values read are removed, and a key
// goes only when nothing but symbolic links is left in it; emptied parents
// go too, up to but not including SOFTWARE. The walk down opens every step
// as itself and never passes through a symbolic link.
#include "cleaner/scans/ScriptReadValues.h"
#include "cleaner/patterns/RegReadPaths.h"
#include "cleaner/traversal/RegistryFailures.h"
#include "cleaner/traversal/RegistryTraversal.h"
#include "cleaner/traversal/ScanRecords.h"
#include "cleaner/traversal/SystemKeys.h"
#include "platform/registry/NativeRegistry.h"
#include "report/RunReport.h"

#include <vector>

using report::Action;
using report::Scan;

namespace {

const wchar_t xswValuePrefix[] = L"xsw_value_";

// True when the key holds no values and every subkey is a symbolic link
// (links are no data of their own; deleteTree deletes them as links).
bool holdsOnlyLinks(NativeRegistry& key)
{
    uint32_t subkeys = 0, values = 0;
    if (key.queryKeyCounts(subkeys, values).failed() || values != 0) return false;
    std::wstring name;
    uint64_t lastWrite = 0;
    for (uint32_t index = 0; index < subkeys; ++index) {
        if (key.enumerateSubkey(index, name, lastWrite).failed()) return false;
        // A link holds its target and nothing else; a key that merely has a
        // link-typed value among its data is no link.
        NativeRegistry child;
        std::wstring target;
        uint32_t childSubkeys = 0, childValues = 0;
        if (child.open(key.handle(), name, keyReadAccess | (key.access & (keyWow64_64 | keyWow64_32)),
                       openLinkItself).failed() ||
            child.linkTarget(target).failed() || child.queryKeyCounts(childSubkeys, childValues).failed() ||
            childSubkeys != 0 || childValues != 1)
            return false;
    }
    return true;
}

// The value's data as text for the archive: every UTF-16 unit, embedded
// NULs included, without the terminating ones (an odd last byte is kept as a
// unit of its own).
std::wstring dataAsText(const std::vector<uint8_t>& data)
{
    std::wstring text;
    for (size_t i = 0; i + 1 < data.size(); i += 2) text.push_back(static_cast<wchar_t>(data[i] | (data[i + 1] << 8)));
    if (data.size() % 2 != 0) text.push_back(static_cast<wchar_t>(data.back()));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return text;
}

}  // namespace

void ScriptReadScan::checkScriptReads(uint32_t view, const std::wstring& text)
{
    for (const RegReadPath& read : extractRegReadPaths(text)) {
        if (isSystemSoftwareKey(read.keys.front())) {
            findings.notedKey(Scan::Associations, Level::Warning,
                              L"Not removing system key [SOFTWARE\\" + read.keys.front() + L"] read by the script",
                              Action::Kept, L"SOFTWARE\\" + read.keys.front(), view);
            continue;
        }
        for (const std::wstring& hive : loadedUserHives(machine, records)) {
            checkScriptRead(view, hive, L"SOFTWARE", read);
            checkScriptRead(view, hive, L"SOFTWARE\\wow6432node", read);
        }
    }
}

void ScriptReadScan::checkScriptRead(uint32_t view, const std::wstring& hive, const std::wstring& base,
                                     const RegReadPath& read)
{
    // chain[0] is the base key; chain[i] the i-th key of the path.
    std::vector<NativeRegistryEx> chain(read.keys.size() + 1);
    for (NativeRegistryEx& link : chain) link.setTakeOvers(&records.takeOvers);
    std::wstring path = userKeyPath(hive, base);
    RegistryResult status = chain[0].open(nullptr, path, view, openLinkItself);
    for (size_t i = 0; status.ok(); ++i) {
        std::wstring target;
        if (chain[i].linkTarget(target).ok()) {
            records.info(L"Not following registry link [" + path + L"] to [" + target + L"]");
            return;
        }
        if (i == read.keys.size()) break;
        path += L"\\" + read.keys[i];
        status = chain[i + 1].open(chain[i].handle(), read.keys[i], view, openLinkItself);
    }
    if (status.failed()) {
        if (!status.notFound()) registryfailures::keyUnreadable(records, path, status);
        return;
    }

    // The key may be a vendor's that the script merely reads from: on its
    // own it does not make detection answer that the threat is present.
    executor.changeKey({Scan::Associations, Verdict::Suspicious, L"Found infected key [" + path + L"]", Claim::Info,
                        L"", ArchiveCopy()},
                       path, view,
                       [&] { removeScriptRead(view, read, chain, path); });
}

void ScriptReadScan::removeScriptRead(uint32_t view, const RegReadPath& read, std::vector<NativeRegistryEx>& chain,
                                      std::wstring path)
{
    NativeRegistryEx& key = chain.back();
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (key.queryValue(read.valueName, type, data).ok()) {
        const Finding value{Scan::Associations, Verdict::Suspicious, L"", Claim::Info,
                            L"Deleted infected value [" + path + L"\\" + read.valueName + L"]",
                            {xswValuePrefix + read.valueName, L""}};
        if (!executor.removeOpenValue(value, key, path, view, read.valueName, type, dataAsText(data))) return;
    }

    if (!holdsOnlyLinks(key)) {
        findings.notedKey(Scan::Associations, Level::Info,
                          L"Keeping key [" + path + L"]: it holds other values or subkeys", Action::Kept, path, view);
        return;
    }
    auto keyFinding = [](const std::wstring& record) {
        return Finding{Scan::Associations, Verdict::Suspicious, L"", Claim::Info, record, ArchiveCopy()};
    };
    if (!executor.removeOpenKey(keyFinding(L"Deleted infected key [" + path + L"]"), key, path, false)) return;
    // Parents left empty by the deletion go too; the base key never does.
    for (size_t i = read.keys.size() - 1; i >= 1; --i) {
        path.resize(path.size() - read.keys[i].size() - 1);
        if (!chain[i].isEmpty()) break;
        NativeRegistryEx& parent = chain[i];
        if (!executor.removeOpenKey(keyFinding(L"Deleted empty key [" + path + L"]"), parent, path, true)) return;
    }
}
