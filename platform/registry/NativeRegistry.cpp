#include "platform/registry/NativeRegistry.h"

#include "platform/registry/KeyInformation.h"
#include "base/NtApi.h"
#include "platform/registry/SecurityOverride.h"

#include <cstring>
#include <utility>

namespace {

// What create and open share: everything but the service called.
template <typename Call>
long replaceHeldKey(NativeRegistry& key, HANDLE parent, const std::wstring& path, uint32_t access,
                   uint32_t extraAttributes, Call call)
{
    HANDLE previous = key.handle;
    const bool previousIsParent = previous != nullptr && previous == parent;
    if (previous != nullptr && !previousIsParent) ZwClose(previous);
    key.handle = nullptr;

    key.access = access;
    key.attributes = extraAttributes & openLinkItself;
    if (&path != &key.path) key.path = path;

    long status;
    UNICODE_STRING name;
    if (!nt::makeCountedString(key.path, name)) {
        status = statusNameTooLong;
    } else {
        OBJECT_ATTRIBUTES attributes;
        attributes.Length = sizeof attributes;
        attributes.RootDirectory = parent;
        attributes.ObjectName = &name;
        attributes.Attributes = nt::objCaseInsensitive | key.attributes;
        attributes.SecurityDescriptor = nullptr;
        attributes.SecurityQualityOfService = nullptr;
        HANDLE opened = nullptr;
        status = call(&opened, &attributes);
        // Whatever the system left in the out-handle on failure is never kept.
        key.handle = status >= 0 ? opened : nullptr;
    }
    // The parent was our own key: released only now that the child is held.
    if (previousIsParent) ZwClose(previous);
    return status;
}

}  // namespace

NativeRegistry::NativeRegistry(NativeRegistry&& other) noexcept
    : handle(other.handle), access(other.access), path(std::move(other.path)), attributes(other.attributes)
{
    other.handle = nullptr;
}

NativeRegistry& NativeRegistry::operator=(NativeRegistry&& other) noexcept
{
    if (this != &other) {
        close();
        handle = other.handle;
        access = other.access;
        path = std::move(other.path);
        attributes = other.attributes;
        other.handle = nullptr;
    }
    return *this;
}

NativeRegistry::~NativeRegistry() { close(); }

void NativeRegistry::close()
{
    if (handle != nullptr) {
        ZwClose(handle);
        handle = nullptr;
    }
}

long NativeRegistry::create(HANDLE parent, const std::wstring& keyPath, uint32_t* disposition, uint32_t desired,
                            uint32_t options)
{
    return replaceHeldKey(*this, parent, keyPath, desired, 0, [&](HANDLE* out, OBJECT_ATTRIBUTES* attributes) {
        ULONG result = 0;
        NTSTATUS status = ZwCreateKey(out, desired, attributes, 0, nullptr, options, &result);
        if (disposition != nullptr && status >= 0) *disposition = result;
        return static_cast<long>(status);
    });
}

long NativeRegistry::open(HANDLE parent, const std::wstring& keyPath, uint32_t desired, uint32_t extra)
{
    return replaceHeldKey(*this, parent, keyPath, desired, extra, [&](HANDLE* out, OBJECT_ATTRIBUTES* attributes) {
        return static_cast<long>(ZwOpenKey(out, desired, attributes));
    });
}

long NativeRegistry::enumerateSubkey(uint32_t index, std::wstring& name, uint64_t& lastWrite)
{
    if (handle == nullptr) return statusInvalidHandle;
    nt::InformationBuffer buffer;
    long status = buffer.read([&](void* data, ULONG size, ULONG* needed) {
        return ZwEnumerateKey(handle, index, nt::KeyBasicInformation, data, size, needed);
    });
    if (status != 0) return status;
    const nt::KeyBasicInformationRecord* record = nullptr;
    const wchar_t* text = nullptr;
    size_t length = 0;
    if (!buffer.record(record, offsetof(nt::KeyBasicInformationRecord, name)) ||
        !buffer.counted(offsetof(nt::KeyBasicInformationRecord, name), record->nameLength, text, length))
        return statusUnsuccessful;
    name.assign(text, length);
    lastWrite = static_cast<uint64_t>(record->lastWriteTime.QuadPart);
    return 0;
}

long NativeRegistry::enumerateValue(uint32_t index, std::wstring& name, uint32_t& type)
{
    if (handle == nullptr) return statusInvalidHandle;
    nt::InformationBuffer buffer;
    long status = buffer.read([&](void* data, ULONG size, ULONG* needed) {
        return ZwEnumerateValueKey(handle, index, nt::KeyValueBasicInformation, data, size, needed);
    });
    if (status != 0) return status;
    const nt::KeyValueBasicInformationRecord* record = nullptr;
    const wchar_t* text = nullptr;
    size_t length = 0;
    if (!buffer.record(record, offsetof(nt::KeyValueBasicInformationRecord, name)) ||
        !buffer.counted(offsetof(nt::KeyValueBasicInformationRecord, name), record->nameLength, text, length))
        return statusUnsuccessful;
    name.assign(text, length);
    type = record->type;
    return 0;
}

namespace {
// Reads KeyFullInformation of an open key into `out`; 0 on success.
long readFullInformation(HANDLE handle, nt::KeyFullInformationRecord& out)
{
    nt::InformationBuffer buffer;
    long status = buffer.read([&](void* data, ULONG size, ULONG* needed) {
        return ZwQueryKey(handle, nt::KeyFullInformation, data, size, needed);
    });
    if (status != 0) return status;
    const nt::KeyFullInformationRecord* record = nullptr;
    if (!buffer.record(record, offsetof(nt::KeyFullInformationRecord, classData))) return statusUnsuccessful;
    // Only the fixed part is copied: the class data behind it is not used.
    std::memcpy(&out, record, offsetof(nt::KeyFullInformationRecord, classData));
    return 0;
}
}  // namespace

long NativeRegistry::queryKeyCounts(uint32_t& subkeyCount, uint32_t& valueCount)
{
    if (handle == nullptr) return statusInvalidHandle;
    nt::KeyFullInformationRecord record;
    long status = readFullInformation(handle, record);
    if (status != 0) return status;
    subkeyCount = record.subKeys;
    valueCount = record.values;
    return 0;
}

long NativeRegistry::queryKeyInfo(uint32_t& valueCount, uint32_t& maxValueNameLength)
{
    if (handle == nullptr) return statusInvalidHandle;
    nt::KeyFullInformationRecord record;
    long status = readFullInformation(handle, record);
    if (status != 0) return status;
    valueCount = record.values;
    maxValueNameLength = record.maxValueNameLength;
    return 0;
}

long NativeRegistry::queryValue(const std::wstring& name, uint32_t& type, std::vector<uint8_t>& data)
{
    if (handle == nullptr) return statusInvalidHandle;
    UNICODE_STRING valueName;
    if (!nt::makeCountedString(name, valueName)) return statusNameTooLong;
    nt::InformationBuffer buffer;
    long status = buffer.read([&](void* information, ULONG size, ULONG* needed) {
        return ZwQueryValueKey(handle, &valueName, nt::KeyValuePartialInformation, information, size, needed);
    });
    if (status != 0) return status;
    const size_t dataOffset = offsetof(nt::KeyValuePartialInformationRecord, data);
    const nt::KeyValuePartialInformationRecord* record = nullptr;
    const uint8_t* bytes = nullptr;
    if (!buffer.record(record, dataOffset) || !buffer.bytes(dataOffset, record->dataLength, bytes))
        return statusUnsuccessful;
    type = record->type;
    data.assign(bytes, bytes + record->dataLength);
    return 0;
}

long NativeRegistry::setValue(const std::wstring& name, uint32_t type, const void* data, uint32_t size)
{
    if (handle == nullptr) return statusInvalidHandle;
    if (long ready = prepareForWrite(); ready < 0) return ready;
    UNICODE_STRING valueName;
    if (!nt::makeCountedString(name, valueName)) return statusNameTooLong;
    static uint8_t none = 0;
    return ZwSetValueKey(handle, &valueName, 0, type, data != nullptr ? const_cast<void*>(data) : &none, size);
}

long NativeRegistry::deleteValue(const std::wstring& name)
{
    if (handle == nullptr) return statusInvalidHandle;
    if (long ready = prepareForWrite(); ready < 0) return ready;
    UNICODE_STRING valueName;
    if (!nt::makeCountedString(name, valueName)) return statusNameTooLong;
    return ZwDeleteValueKey(handle, &valueName);
}

long NativeRegistry::deleteKey()
{
    if (handle == nullptr) return statusInvalidHandle;
    if (long ready = prepareForWrite(); ready < 0) return ready;
    return ZwDeleteKey(handle);
}

long NativeRegistry::deleteTree()
{
    if (handle == nullptr) return statusInvalidHandle;
    if (long ready = prepareForWrite(); ready < 0) return ready;
    return deleteTreeAt(0);
}

long NativeRegistry::deleteTreeAt(unsigned depth)
{
    if (depth >= maxTreeDepth) return statusTreeTooDeep;
    std::vector<std::wstring> names;
    std::wstring name;
    uint64_t lastWrite = 0;
    for (uint32_t index = 0; enumerateSubkey(index, name, lastWrite) == 0; ++index) names.push_back(name);

    const uint32_t childAccess = keyAllAccess | (access & keyWow64_64);
    for (const std::wstring& childName : names) {
        // A link child is opened as itself: it has no subkeys of its own, so
        // the recursion ends there and only the link is deleted.
        NativeRegistry child;
        long status = child.open(handle, childName, childAccess, openLinkItself);
        if (status < 0) return status;
        status = child.deleteTreeAt(depth + 1);
        if (status < 0) return status;
    }
    return ZwDeleteKey(handle);
}

long NativeRegistry::linkTarget(std::wstring& target)
{
    uint32_t type = 0;
    std::vector<uint8_t> data;
    long status = queryValue(L"SymbolicLinkValue", type, data);
    if (status != 0) return status;
    if (type != regLink) return statusObjectNameNotFound;
    // The target is stored without a terminating NUL; one is dropped if present.
    std::wstring text(data.size() / 2, L'\0');
    if (!text.empty()) std::memcpy(&text[0], data.data(), text.size() * 2);
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    target = text;
    return 0;
}

long NativeRegistryEx::create(HANDLE parent, const std::wstring& keyPath, uint32_t* disposition, uint32_t desired,
                              uint32_t options)
{
    clearPending();
    if (parent != nullptr && parent == handle) {
        // Stepping down from our own key: keep the parent alive until the
        // take-over (which needs it) has had its chance.
        HANDLE own = handle;
        handle = nullptr;
        long status = NativeRegistry::create(own, keyPath, disposition, desired, options);
        if (status == statusAccessDenied) status = takeOverAndCreate(*this, own, keyPath, disposition, desired, options);
        ZwClose(own);
        return status;
    }
    long status = NativeRegistry::create(parent, keyPath, disposition, desired, options);
    if (status == statusAccessDenied) return takeOverAndCreate(*this, parent, keyPath, disposition, desired, options);
    return status;
}

long NativeRegistryEx::open(HANDLE parent, const std::wstring& keyPath, uint32_t desired, uint32_t extra)
{
    clearPending();
    if (parent != nullptr && parent == handle) {
        // Stepping down from our own key: the parent is closed afterwards, so
        // a later take-over could not reach the child again; take it at once.
        HANDLE own = handle;
        handle = nullptr;
        long status = NativeRegistry::open(own, keyPath, desired, extra);
        if (status == statusAccessDenied) status = takeOverAndOpen(*this, own, keyPath, desired, extra);
        ZwClose(own);
        return status;
    }
    long status = NativeRegistry::open(parent, keyPath, desired, extra);
    if (status != statusAccessDenied) return status;

    const uint32_t readOnly = keyReadAccess | (desired & (keyWow64_64 | keyWow64_32));
    if ((desired | readOnly) != readOnly) {
        const std::wstring requestedPath = keyPath;
        if (NativeRegistry::open(parent, requestedPath, readOnly, extra) >= 0) {
            access = desired;
            pendingParent_ = parent;
            pendingFullPath_ = parent == nullptr;
            return 0;
        }
    }
    return takeOverAndOpen(*this, parent, keyPath, desired, extra);
}

long NativeRegistryEx::prepareForWrite()
{
    if (!takeOverPending()) return 0;
    HANDLE parent = pendingParent_;
    clearPending();
    const std::wstring keyPath = path;
    const uint32_t desired = access;
    return takeOverAndOpen(*this, parent, keyPath, desired, attributes);
}
