#pragma once
// Registry access for fixtures and checks, straight over the native key
// services and independent of the cleaner's registry layer (so a check does
// not share the faults of the code it checks). Used by tests/tools/regfix.cpp,
// the registry unit tests and the benchmarks. Header-only; every function
// returns an NTSTATUS (negative = failure) unless it says otherwise.
//
// `view` arguments are KEY_WOW64_32KEY (0x200), KEY_WOW64_64KEY (0x100) or 0
// (the process default: the 32-bit view for these 32-bit programs).
// The one exception to the independence: deleteTree takes over locked keys
// with the platform's NativeRegistryEx, since cleaning up after a take-over
// test needs exactly that.
#include "platform/registry/NativeRegistryEx.h"
#include "platform/security/Privileges.h"
#include "base/NtApi.h"

#include <windows.h>

#include <sddl.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace raw {

using Bytes = std::vector<uint8_t>;

constexpr long notFound = static_cast<long>(0xC0000034);
constexpr uint32_t keyRead = 0x20019, allAccess = 0xF003F;

// One open key handle, closed by the destructor.
struct Key {
    HANDLE handle = nullptr;
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() { reset(); }
    void reset(HANDLE other = nullptr)
    {
        if (handle) ZwClose(handle);
        handle = other;
    }
};

inline UNICODE_STRING counted(const std::wstring& text)
{
    UNICODE_STRING s;
    s.Length = static_cast<USHORT>(text.size() * 2);
    s.MaximumLength = static_cast<USHORT>(s.Length + 2);
    s.Buffer = const_cast<wchar_t*>(text.c_str());
    return s;
}

// OBJ_OPENLINK: open a symbolic-link key itself, not its target.
constexpr uint32_t openLink = 0x100;
// Key creation options: REG_OPTION_CREATE_LINK, and the access it needs.
constexpr uint32_t createLinkOption = 2, keyCreateLink = 0x20;

// ZwOpenKey / ZwCreateKey of `path` below `parent` (null: full path).
// `extraAttributes` is 0 or openLink; `options` are ZwCreateKey's.
inline long open(Key& key, HANDLE parent, const std::wstring& path, uint32_t access, bool create = false,
                 uint32_t extraAttributes = 0, uint32_t options = 0)
{
    UNICODE_STRING name = counted(path);
    OBJECT_ATTRIBUTES attributes = {sizeof attributes, parent, &name, 0x40 | extraAttributes, nullptr, nullptr};
    HANDLE handle = nullptr;
    long status = create ? ZwCreateKey(&handle, access, &attributes, 0, nullptr, options, nullptr)
                         : ZwOpenKey(&handle, access, &attributes);
    if (status >= 0) key.reset(handle);
    return status;
}

inline std::vector<std::wstring> splitPath(const std::wstring& path)
{
    std::vector<std::wstring> parts;
    std::wstring part;
    for (wchar_t c : path) {
        if (c == L'\\') {
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) parts.push_back(part);
    return parts;
}

// Creates every level of a full native path (\Registry\<hive root> exists).
inline long createPath(Key& key, const std::wstring& path, uint32_t view, uint32_t access = allAccess)
{
    std::vector<std::wstring> parts = splitPath(path);
    if (parts.size() < 2) return static_cast<long>(0xC000000D);
    long status = open(key, nullptr, L"\\" + parts[0] + L"\\" + parts[1], access | view, true);
    for (size_t i = 2; status >= 0 && i < parts.size(); ++i) {
        Key child;
        status = open(child, key.handle, parts[i], access | view, true);
        if (status >= 0) std::swap(key.handle, child.handle);
    }
    return status;
}

// Creates `path` with its last step volatile (REG_OPTION_VOLATILE); the
// steps before it are created persistent where missing (or must be volatile
// already, as Windows and Wine want of a volatile key's parent).
inline long createVolatile(const std::wstring& path, uint32_t view)
{
    const size_t slash = path.rfind(L'\\');
    Key parent;
    long status = createPath(parent, path.substr(0, slash), view);
    if (status < 0) return status;
    Key key;
    return open(key, parent.handle, path.substr(slash + 1), allAccess | view, true, 0, 1);
}

// Whether the key at `path` is volatile, as Windows and Wine both tell it
// apart: a volatile key takes no persistent subkey
// (STATUS_CHILD_MUST_BE_VOLATILE). A persistent probe subkey made on the
// way is deleted again.
inline long volatility(const std::wstring& path, uint32_t view, bool& isVolatile)
{
    Key key;
    long status = open(key, nullptr, path, 0x4 | view);  // KEY_CREATE_SUB_KEY
    if (status < 0) return status;
    Key probe;
    ULONG disposition = 0;
    const std::wstring probeName = L"RegfixVolatilityProbe";
    UNICODE_STRING name = counted(probeName);
    OBJECT_ATTRIBUTES attributes = {sizeof attributes, key.handle, &name, 0x40, nullptr, nullptr};
    HANDLE handle = nullptr;
    status = ZwCreateKey(&handle, DELETE | view, &attributes, 0, nullptr, 0, &disposition);
    if (status == static_cast<long>(0xC0000181)) {
        isVolatile = true;
        return 0;
    }
    if (status < 0) return status;
    probe.reset(handle);
    if (disposition == REG_CREATED_NEW_KEY) ZwDeleteKey(probe.handle);
    isVolatile = false;
    return 0;
}

// A variable-size information read, grown until it fits.
template <typename Call>
long readInformation(Bytes& buffer, Call call)
{
    buffer.assign(512, 0);
    ULONG needed = 0;
    long status = call(buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    while (status == static_cast<long>(0x80000005) || status == static_cast<long>(0xC0000023)) {
        buffer.assign(needed > buffer.size() ? needed : buffer.size() * 2, 0);
        status = call(buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    }
    return status;
}

inline std::vector<std::wstring> subkeys(HANDLE key)
{
    std::vector<std::wstring> names;
    Bytes buffer;
    for (ULONG index = 0;; ++index) {
        long status = readInformation(buffer, [&](void* data, ULONG size, ULONG* needed) {
            return ZwEnumerateKey(key, index, 0, data, size, needed);
        });
        if (status < 0) break;
        auto* record = reinterpret_cast<nt::KeyBasicInformationRecord*>(buffer.data());
        names.emplace_back(record->name, record->nameLength / 2);
    }
    return names;
}

struct Value {
    std::wstring name;
    uint32_t type = 0;
    Bytes data;
};

inline std::vector<Value> values(HANDLE key)
{
    struct FullRecord {  // KEY_VALUE_FULL_INFORMATION
        ULONG titleIndex, type, dataOffset, dataLength, nameLength;
        WCHAR name[1];
    };
    std::vector<Value> out;
    Bytes buffer;
    for (ULONG index = 0;; ++index) {
        long status = readInformation(buffer, [&](void* data, ULONG size, ULONG* needed) {
            return ZwEnumerateValueKey(key, index, 1, data, size, needed);
        });
        if (status < 0) break;
        auto* record = reinterpret_cast<FullRecord*>(buffer.data());
        Value value;
        value.name.assign(record->name, record->nameLength / 2);
        value.type = record->type;
        value.data.assign(buffer.data() + record->dataOffset, buffer.data() + record->dataOffset + record->dataLength);
        out.push_back(value);
    }
    return out;
}

// Creates the key path if needed and writes one value.
inline long setValue(const std::wstring& path, const std::wstring& name, uint32_t type, const Bytes& data,
                     uint32_t view = 0)
{
    Key key;
    long status = createPath(key, path, view);
    if (status < 0) return status;
    UNICODE_STRING valueName = counted(name);
    uint8_t none = 0;
    return ZwSetValueKey(key.handle, &valueName, 0, type, data.empty() ? &none : const_cast<uint8_t*>(data.data()),
                         static_cast<ULONG>(data.size()));
}

// Reads one value; status of the open or the read.
inline long readValue(const std::wstring& path, const std::wstring& name, uint32_t view, uint32_t& type, Bytes& data)
{
    Key key;
    long status = open(key, nullptr, path, keyRead | view);
    if (status < 0) return status;
    for (Value& value : values(key.handle)) {
        if (value.name == name) {
            type = value.type;
            data = value.data;
            return 0;
        }
    }
    return notFound;
}

inline bool exists(const std::wstring& path, uint32_t view = 0)
{
    Key key;
    long status = open(key, nullptr, path, READ_CONTROL | view);
    return status >= 0 || status == static_cast<long>(0xC0000022);
}

// Links below the key are deleted as links (their targets stay).
inline long deleteBelow(HANDLE parent, const std::wstring& name, uint32_t view)
{
    NativeRegistryEx key;
    const RegistryResult opened = key.open(parent, name, allAccess | view, openLinkItself);
    if (opened.failed()) return opened.code();
    for (const std::wstring& child : subkeys(key.handle())) {
        const long status = deleteBelow(key.handle(), child, view);
        if (status < 0) return status;
    }
    return key.deleteKey().code();
}

// Deletes a key with its subtree, taking over locked keys; a missing key is
// success.
inline long deleteTree(const std::wstring& path, uint32_t view = 0)
{
    long status = deleteBelow(nullptr, path, view);
    return status == notFound ? 0 : status;
}

// Replaces the key's access list by one entry for Everyone: `mask` allowed
// (allow true) or denied.
inline long setEveryoneOnly(const std::wstring& path, uint32_t view, bool allow, uint32_t mask);

// Replaces the key's access list by one entry denying everything to Everyone.
inline long denyAll(const std::wstring& path, uint32_t view = 0)
{
    return setEveryoneOnly(path, view, false, GENERIC_ALL | allAccess);
}

// Replaces the key's access list by one entry letting Everyone read only.
inline long readOnlyForEveryone(const std::wstring& path, uint32_t view = 0)
{
    return setEveryoneOnly(path, view, true, KEY_READ);
}

inline long setEveryoneOnly(const std::wstring& path, uint32_t view, bool allow, uint32_t mask)
{
    Key key;
    long status = open(key, nullptr, path, WRITE_DAC | view);
    if (status < 0) return status;
    SID_IDENTIFIER_AUTHORITY world = {SECURITY_WORLD_SID_AUTHORITY};
    PSID everyone = nullptr;
    if (!AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone))
        return static_cast<long>(0xC0000001);
    uint8_t aclBuffer[256];
    PACL acl = reinterpret_cast<PACL>(aclBuffer);
    SECURITY_DESCRIPTOR descriptor;
    bool built = InitializeAcl(acl, sizeof aclBuffer, ACL_REVISION) &&
                 (allow ? AddAccessAllowedAce(acl, ACL_REVISION, mask, everyone)
                        : AddAccessDeniedAce(acl, ACL_REVISION, mask, everyone)) &&
                 InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
                 SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE);
    status = built ? ZwSetSecurityObject(key.handle, DACL_SECURITY_INFORMATION, &descriptor)
                   : static_cast<long>(0xC0000001);
    FreeSid(everyone);
    return status;
}

// Sets the owner, group (when given) and access list of a key from SDDL,
// with the restore privilege enabled so that any owner can be set.
inline long setSddl(const std::wstring& path, const std::wstring& sddl, uint32_t view = 0)
{
    Key key;
    long status = open(key, nullptr, path, WRITE_DAC | WRITE_OWNER | view);
    if (status < 0) return status;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return static_cast<long>(0xC0000001);
    SECURITY_INFORMATION which = DACL_SECURITY_INFORMATION;
    if (sddl.find(L"O:") != std::wstring::npos) which |= OWNER_SECURITY_INFORMATION;
    if (sddl.find(L"G:") != std::wstring::npos) which |= GROUP_SECURITY_INFORMATION;
    switchOwnPrivilege(L"SeRestorePrivilege", true);
    status = ZwSetSecurityObject(key.handle, which, descriptor);
    switchOwnPrivilege(L"SeRestorePrivilege", false);
    LocalFree(descriptor);
    return status;
}

// The owner and access list of an open key (READ_CONTROL) as SDDL
// ("O:BAD:P(...)"); empty when they cannot be read.
inline std::wstring sddlOfHandle(HANDLE key)
{
    uint8_t buffer[8192];
    ULONG needed = 0;
    const SECURITY_INFORMATION which = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    if (ZwQuerySecurityObject(key, which, buffer, sizeof buffer, &needed) < 0) return std::wstring();
    LPWSTR text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(buffer, SDDL_REVISION_1, which, &text, nullptr))
        return std::wstring();
    std::wstring result = text;
    LocalFree(text);
    return result;
}

inline std::wstring sddlOf(const std::wstring& path, uint32_t view = 0)
{
    Key key;
    if (open(key, nullptr, path, READ_CONTROL | view) < 0) return std::wstring();
    return sddlOfHandle(key.handle);
}

struct Ace {
    int type;  // ACCESS_ALLOWED_ACE_TYPE, ACCESS_DENIED_ACE_TYPE, ...
    int flags;
    uint32_t mask;
    std::wstring sid;  // string form, empty for entries of other layouts
};

struct Security {
    bool read = false;   // the descriptor could be read
    std::wstring owner;  // string form ("S-1-5-32-544"), empty when absent
    bool hasDacl = false;
    std::vector<Ace> aces;
};

inline std::wstring sidText(PSID sid)
{
    LPWSTR text = nullptr;
    if (!sid || !ConvertSidToStringSidW(sid, &text)) return std::wstring();
    std::wstring out(text);
    LocalFree(text);
    return out;
}

// Owner and access list of an open key (opened with READ_CONTROL).
inline Security securityOf(HANDLE key)
{
    Security security;
    const SECURITY_INFORMATION wanted = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    DWORD needed = 0;
    GetKernelObjectSecurity(key, wanted, nullptr, 0, &needed);
    if (!needed) return security;
    Bytes buffer(needed);
    if (!GetKernelObjectSecurity(key, wanted, buffer.data(), needed, &needed)) return security;
    security.read = true;
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (GetSecurityDescriptorOwner(buffer.data(), &owner, &defaulted)) security.owner = sidText(owner);
    BOOL present = FALSE;
    PACL acl = nullptr;
    if (!GetSecurityDescriptorDacl(buffer.data(), &present, &acl, &defaulted) || !present || !acl) return security;
    security.hasDacl = true;
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(acl, i, &ace)) continue;
        auto* header = static_cast<ACE_HEADER*>(ace);
        Ace entry{header->AceType, header->AceFlags, 0, std::wstring()};
        if (header->AceType <= ACCESS_DENIED_ACE_TYPE) {
            auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
            entry.mask = allowed->Mask;
            entry.sid = sidText(&allowed->SidStart);
        }
        security.aces.push_back(entry);
    }
    return security;
}

// Bytes of UTF-16LE text, without or with a terminating NUL.
inline Bytes utf16(const std::wstring& text)
{
    Bytes out;
    for (wchar_t c : text) {
        out.push_back(static_cast<uint8_t>(c & 0xFF));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    return out;
}
inline Bytes sz(const std::wstring& text) { return utf16(text + L'\0'); }

}  // namespace raw
