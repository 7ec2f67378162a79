#include "cleaner/undo/KeySnapshot.h"

#include "base/CaseFolding.h"
#include "platform/registry/KeySecurity.h"

#include <vector>

namespace {

constexpr uint32_t keyCreateLink = 0x0020;   // KEY_CREATE_LINK
constexpr uint32_t optionCreateLink = 0x2;   // REG_OPTION_CREATE_LINK
constexpr uint32_t optionVolatile = 0x1;     // REG_OPTION_VOLATILE
constexpr uint32_t regLink = 6;              // REG_LINK
const wchar_t linkValueName[] = L"SymbolicLinkValue";

bool readNode(NativeRegistryEx& key, const std::wstring& name, const SecurityBytes* security, unsigned depth,
              UndoKeyNode& node, NativeRegistryEx* holder)
{
    if (depth > kUndoMaxTreeDepth) return false;
    node = UndoKeyNode();
    node.name = name;
    if (key.queryClass(node.className).failed()) return false;
    if (security != nullptr)
        node.securityDescriptor = *security;
    else if (readKeySecurity(key.handle(), node.securityDescriptor).failed())
        return false;
    // A key whose volatility the system does not tell is kept as persistent.
    bool isVolatile = false;
    if (key.queryVolatile(isVolatile).ok()) node.isVolatile = isVolatile;
    // A link holds its target and nothing else; a key that merely has a
    // link-typed value among its data is kept as the key it is.
    std::wstring target;
    uint32_t subkeys = 0, values = 0;
    if ((key.attributes & openLinkItself) != 0 && key.linkTarget(target).ok() &&
        key.queryKeyCounts(subkeys, values).ok() && subkeys == 0 && values == 1) {
        node.isLink = true;
        node.linkTarget = target;
        return true;
    }
    std::wstring entry;
    uint32_t type = 0;
    for (uint32_t index = 0;; ++index) {
        const RegistryResult status = key.enumerateValue(index, entry, type);
        if (status.notFound()) break;
        if (status.failed()) return false;
        UndoNodeValue value;
        value.name = entry;
        if (key.queryValue(entry, value.type, value.data).failed()) return false;
        node.values.push_back(std::move(value));
    }
    uint64_t lastWrite = 0;
    for (uint32_t index = 0;; ++index) {
        const RegistryResult status = key.enumerateSubkey(index, entry, lastWrite);
        if (status.notFound()) break;
        if (status.failed()) return false;
        // A subkey locked against reading (the threat locks its keys) is
        // read with backup semantics or, where those are refused, taken
        // over; its node keeps the security it had before.
        NativeRegistryEx child(key.takeOvers());
        const uint32_t access = keyReadAccess | (key.access & (keyWow64_64 | keyWow64_32));
        if (child.open(key.handle(), entry, access, openLinkItself).failed()) return false;
        node.children.emplace_back();
        if (!readNode(child, entry, child.securityBeforeTakeOver(), depth + 1, node.children.back(), holder))
            return false;
        if (holder != nullptr && child.securityTakenOver()) holder->holdTakenOverBelow(std::move(child));
    }
    return true;
}

std::vector<uint8_t> linkBytes(const std::wstring& target)
{
    std::vector<uint8_t> bytes;
    for (wchar_t c : target) {
        bytes.push_back(static_cast<uint8_t>(c & 0xFF));
        bytes.push_back(static_cast<uint8_t>((c >> 8) & 0xFF));
    }
    return bytes;  // no terminating NUL: the system takes the target as counted
}

bool writeNode(HANDLE parent, const std::wstring& path, const std::wstring& relative, uint32_t view,
               const UndoKeyNode& node, std::wstring& failedAt)
{
    NativeRegistry key;
    if (node.isLink) {
        // A link that is there already (a deletion stopped half way) stays
        // when it leads where the journal says; creating it again would open
        // its target instead.
        std::wstring target;
        if (key.open(parent, relative, keyReadAccess | view, openLinkItself).ok() && key.linkTarget(target).ok() &&
            upcase(target) == upcase(node.linkTarget))
            return true;
        key.close();
    }
    uint32_t disposition = 0;
    const uint32_t access = keyAllAccess | view | (node.isLink ? keyCreateLink : 0);
    // A volatile key comes back volatile (a key already there stays as it is).
    const uint32_t options = (node.isLink ? optionCreateLink : 0) | (node.isVolatile ? optionVolatile : 0);
    if (key.createWithClass(parent, relative, &disposition, access, options, node.className).failed()) {
        failedAt = path;
        return false;
    }
    bool ok = true;
    if (node.isLink) {
        ok = key.setValue(linkValueName, regLink, linkBytes(node.linkTarget)).ok();
    } else {
        for (const UndoNodeValue& value : node.values)
            if (ok && key.setValue(value.name, value.type, value.data).failed()) ok = false;
        for (const UndoKeyNode& child : node.children) {
            if (!ok) break;
            ok = writeNode(key.handle(), path + L"\\" + child.name, child.name, view, child, failedAt);
            if (!ok) return false;
        }
    }
    if (ok && !node.securityDescriptor.empty()) ok = writeKeySecurity(key.handle(), node.securityDescriptor).ok();
    if (!ok && failedAt.empty()) failedAt = path;
    return ok;
}

}  // namespace

bool readKeySnapshot(NativeRegistryEx& key, const std::wstring& name, const SecurityBytes* security,
                     UndoKeyNode& node, NativeRegistryEx* holder)
{
    return readNode(key, name, security, 1, node, holder);
}

bool writeKeySnapshot(const std::wstring& path, uint32_t view, const UndoKeyNode& node, std::wstring& failedAt)
{
    failedAt.clear();
    return writeNode(nullptr, path, path, view, node, failedAt);
}
