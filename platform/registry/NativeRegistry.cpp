/*
 * Wraps one held native key handle and the calls made on it through the Zw key services. create,
 * open, openForBackup and createWithClass all pass through replaceHeldKey, which swaps the handle
 * the object holds for the one opened and records the path, access and link attribute used. Each
 * *Status method answers the raw NT status and the public methods wrap it in a RegistryResult; the
 * value and deletion calls first ask prepareForWrite and the public ones tell afterChange
 * afterwards. Variable-size answers are read through nt::InformationBuffer, their fields taken
 * only within the length written.
 */
#include "platform/registry/NativeRegistry.h"

#include "platform/registry/KeyInformation.h"
#include "base/NtApi.h"
#include "base/TestSeams.h"
#include "platform/security/Privileges.h"

#include <cstring>
#include <utility>

// What create and open share: everything but the service called.
template <typename Call>
long NativeRegistry::replaceHeldKey(HANDLE parent, const std::wstring& keyPath, uint32_t desired,
                                    uint32_t extraAttributes, Call call)
{
    // The parent is our own key: it is released only once the child is held.
    UniqueNativeHandle previous(handle_.release());
    // When the held key is the parent, its handle stays open until this function returns so the
    // open relative to it still works; otherwise the old handle is closed before anything is
    // opened, and on failure the object holds no key.
    const bool previousIsParent = previous.get() != nullptr && previous.get() == parent;
    if (!previousIsParent) previous.reset();

    // Access, attributes and path are recorded before the attempt, so they name what was tried
    // even when it fails; of the extra attributes only openLinkItself is kept.
    access = desired;
    attributes = extraAttributes & openLinkItself;
    // Skipped when the caller passes this object's own `path`, which would otherwise assign a
    // string to itself.
    if (&keyPath != &path) path = keyPath;

    long status;
    UNICODE_STRING name;
    // A path over nt::maxCountedCharacters fails as statusNameTooLong without calling the service.
    if (!nt::makeCountedString(path, name)) {
        status = statusNameTooLong;
    } else {
        OBJECT_ATTRIBUTES objectAttributes;
        objectAttributes.Length = sizeof objectAttributes;
        objectAttributes.RootDirectory = parent;
        objectAttributes.ObjectName = &name;
        // Names always compare case-insensitively.
        objectAttributes.Attributes = nt::objCaseInsensitive | attributes;
        objectAttributes.SecurityDescriptor = nullptr;
        objectAttributes.SecurityQualityOfService = nullptr;
        HANDLE opened = nullptr;
        status = call(&opened, &objectAttributes);
        // Whatever the system left in the out-handle on failure is never kept.
        if (status >= 0) handle_.reset(opened);
    }
    return status;
}

RegistryResult NativeRegistry::create(HANDLE parent, const std::wstring& keyPath, uint32_t* disposition,
                                      uint32_t desired, uint32_t options)
{
    return RegistryResult::fromStatus(replaceHeldKey(parent, keyPath, desired, 0, [&](HANDLE* out, OBJECT_ATTRIBUTES* attributes) {
        ULONG result = 0;
        // The disposition is written only when the create succeeded; options reach the service
        // unchanged.
        NTSTATUS status = ZwCreateKey(out, desired, attributes, 0, nullptr, options, &result);
        if (disposition != nullptr && status >= 0) *disposition = result;
        return static_cast<long>(status);
    }));
}

RegistryResult NativeRegistry::open(HANDLE parent, const std::wstring& keyPath, uint32_t desired, uint32_t extra)
{
    return RegistryResult::fromStatus(
        replaceHeldKey(parent, keyPath, desired, extra, [&](HANDLE* out, OBJECT_ATTRIBUTES* attributes) {
            return static_cast<long>(ZwOpenKey(out, desired, attributes));
        }));
}

RegistryResult NativeRegistry::openForBackup(HANDLE parent, const std::wstring& keyPath, uint32_t desired,
                                             uint32_t extra)
{
    // NtOpenKeyEx came with Windows 7. Before it, the create service with the
    // same option opens an existing key with backup semantics; a key it had
    // to create (the one asked for vanished meanwhile) is deleted again at
    // once and the open counts as not found.
    using OpenKeyEx = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, ULONG);
    // Looked up once per process; null where ntdll has no such export, and the create path below
    // is used.
    static const OpenKeyEx openKeyEx = reinterpret_cast<OpenKeyEx>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtOpenKeyEx")));
    constexpr ULONG backupRestoreOption = 4;  // REG_OPTION_BACKUP_RESTORE
    constexpr ULONG createdNewKey = 1;        // REG_CREATED_NEW_KEY
    // Only the backup privilege: it grants reading, and the handle can
    // change nothing (the restore privilege would add write access).
    PrivilegeScope privileges(L"SeBackupPrivilege");
    // The privilege scope covers the whole open, including the fallback's delete.
    const long status = replaceHeldKey(parent, keyPath, desired, extra, [&](HANDLE* out, OBJECT_ATTRIBUTES* attributes) {
        if (openKeyEx != nullptr) return static_cast<long>(openKeyEx(out, desired, attributes, backupRestoreOption));
        ULONG disposition = 0;
        long created = ZwCreateKey(out, desired, attributes, 0, nullptr, backupRestoreOption, &disposition);
        if (created >= 0 && disposition == createdNewKey) {
            // Reading rights alone cannot create a key; should the system
            // have created one all the same, it goes again.
            ZwDeleteKey(*out);
            ZwClose(*out);
            *out = nullptr;
            created = statusObjectNameNotFound;
        }
        return created;
    });
    return RegistryResult::fromStatus(status);
}

long NativeRegistry::enumerateSubkeyStatus(uint32_t index, std::wstring& name, uint64_t& lastWrite)
{
    // The service's status is returned as is, so a non-zero answer such as the end of the list
    // stops the index loops of callers.
    if (!handle_.valid()) return statusInvalidHandle;
    nt::InformationBuffer buffer;
    long status = buffer.read([&](void* data, ULONG size, ULONG* needed) {
        return ZwEnumerateKey(handle_.get(), index, nt::KeyBasicInformation, data, size, needed);
    });
    if (status != 0) return status;
    const nt::KeyBasicInformationRecord* record = nullptr;
    const wchar_t* text = nullptr;
    size_t length = 0;
    // The name is taken by its reported byte length within the written bytes, not by a terminator;
    // lastWrite is the raw 64-bit time the system reports.
    if (!buffer.record(record, offsetof(nt::KeyBasicInformationRecord, name)) ||
        !buffer.counted(offsetof(nt::KeyBasicInformationRecord, name), record->nameLength, text, length))
        return statusUnsuccessful;
    name.assign(text, length);
    lastWrite = static_cast<uint64_t>(record->lastWriteTime.QuadPart);
    return 0;
}

long NativeRegistry::enumerateValueStatus(uint32_t index, std::wstring& name, uint32_t& type)
{
    if (!handle_.valid()) return statusInvalidHandle;
    nt::InformationBuffer buffer;
    long status = buffer.read([&](void* data, ULONG size, ULONG* needed) {
        return ZwEnumerateValueKey(handle_.get(), index, nt::KeyValueBasicInformation, data, size, needed);
    });
    // Read the same way as a subkey's name, keeping only name and type; the value's data is never
    // requested here.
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

long NativeRegistry::enumerateValueDataStatus(uint32_t index, size_t largest, std::wstring& name, uint32_t& type,
                                              std::vector<uint8_t>& data, bool& withData)
{
    if (!handle_.valid()) return statusInvalidHandle;
    nt::InformationBuffer buffer;
    // `largest` caps the buffer's growth: with largest 4096, a value whose full answer needs 10000
    // bytes keeps the first 1024-byte buffer and ends in an overflow status.
    long status = buffer.read(
        [&](void* information, ULONG size, ULONG* needed) {
            return ZwEnumerateValueKey(handle_.get(), index, nt::KeyValueFullInformation, information, size, needed);
        },
        largest);
    // Reads the same index through the basic listing; on success data is cleared and withData is
    // false, on failure name, type and data are left alone.
    const auto nameAlone = [&] {
        const long named = enumerateValueStatus(index, name, type);
        if (named == 0) {
            data.clear();
            withData = false;
        }
        return named;
    };
    // Too large to come with the listing: the name alone.
    if (status == nt::statusBufferOverflow || status == nt::statusBufferTooSmall) return nameAlone();
    // Any other failure is answered as is, outputs unchanged.
    if (status != 0) return status;
    const nt::KeyValueFullInformationRecord* record = nullptr;
    const wchar_t* text = nullptr;
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    // An answer whose parts do not lie within it gives the name alone, as
    // the plain listing reads it (the value is read by name when needed).
    // A value without data has no data offset (Windows answers all ones).
    if (!buffer.record(record, offsetof(nt::KeyValueFullInformationRecord, name)) ||
        !buffer.counted(offsetof(nt::KeyValueFullInformationRecord, name), record->nameLength, text, length) ||
        (record->dataLength != 0 && !buffer.bytes(record->dataOffset, record->dataLength, bytes)))
        return nameAlone();
    name.assign(text, length);
    type = record->type;
    // Data is copied out, since the buffer is freed on return; a zero length leaves data empty
    // with withData still true.
    if (record->dataLength != 0)
        data.assign(bytes, bytes + record->dataLength);
    else
        data.clear();
    withData = true;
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
    // The fixed part must lie within what was written, or the answer counts as unsuccessful.
    if (!buffer.record(record, offsetof(nt::KeyFullInformationRecord, classData))) return statusUnsuccessful;
    // Only the fixed part is copied: the class data behind it is not used.
    std::memcpy(&out, record, offsetof(nt::KeyFullInformationRecord, classData));
    return 0;
}
}  // namespace

RegistryResult NativeRegistry::queryClass(std::wstring& className)
{
    if (!handle_.valid()) return RegistryResult::fromStatus(statusInvalidHandle);
    nt::InformationBuffer buffer;
    // Read here rather than through readFullInformation, which copies only the fixed part and
    // drops the class bytes behind it.
    long status = buffer.read([&](void* data, ULONG size, ULONG* needed) {
        return ZwQueryKey(handle_.get(), nt::KeyFullInformation, data, size, needed);
    });
    if (status != 0) return RegistryResult::fromStatus(status);
    const nt::KeyFullInformationRecord* record = nullptr;
    if (!buffer.record(record, offsetof(nt::KeyFullInformationRecord, classData)))
        return RegistryResult::fromStatus(statusUnsuccessful);
    // No class is answered as an empty name without looking at classOffset.
    if (record->classLength == 0) {
        className.clear();
        return RegistryResult();
    }
    const wchar_t* text = nullptr;
    size_t length = 0;
    // classOffset counts from the start of the answer, so the class must lie within the written
    // bytes.
    if (!buffer.counted(record->classOffset, record->classLength, text, length))
        return RegistryResult::fromStatus(statusUnsuccessful);
    className.assign(text, length);
    return RegistryResult();
}

RegistryResult NativeRegistry::createWithClass(HANDLE parent, const std::wstring& keyPath, uint32_t* disposition,
                                               uint32_t desired, uint32_t options, const std::wstring& className)
{
    UNICODE_STRING counted;
    // A class that is too long fails before replaceHeldKey, leaving the held key untouched, unlike
    // a path that is too long.
    if (!nt::makeCountedString(className, counted)) return RegistryResult::fromStatus(statusNameTooLong);
    return RegistryResult::fromStatus(replaceHeldKey(parent, keyPath, desired, 0, [&](HANDLE* out, OBJECT_ATTRIBUTES* attributes) {
        ULONG result = 0;
        // An empty class passes no class at all; `counted` points into className, which lives for
        // this call.
        NTSTATUS status = ZwCreateKey(out, desired, attributes, 0, className.empty() ? nullptr : &counted, options,
                                      &result);
        if (disposition != nullptr && status >= 0) *disposition = result;
        return static_cast<long>(status);
    }));
}

long NativeRegistry::queryKeyCountsStatus(uint32_t& subkeyCount, uint32_t& valueCount)
{
    if (!handle_.valid()) return statusInvalidHandle;
    nt::KeyFullInformationRecord record;
    // Both count queries share readFullInformation; their outputs change only on success.
    long status = readFullInformation(handle_.get(), record);
    if (status != 0) return status;
    subkeyCount = record.subKeys;
    valueCount = record.values;
    return 0;
}

long NativeRegistry::queryKeyInfoStatus(uint32_t& valueCount, uint32_t& maxValueNameLength)
{
    if (!handle_.valid()) return statusInvalidHandle;
    nt::KeyFullInformationRecord record;
    long status = readFullInformation(handle_.get(), record);
    if (status != 0) return status;
    valueCount = record.values;
    maxValueNameLength = record.maxValueNameLength;
    return 0;
}

long NativeRegistry::queryValueStatus(const std::wstring& name, uint32_t& type, std::vector<uint8_t>& data)
{
    if (!handle_.valid()) return statusInvalidHandle;
    UNICODE_STRING valueName;
    if (!nt::makeCountedString(name, valueName)) return statusNameTooLong;
    nt::InformationBuffer buffer;
    long status = buffer.read([&](void* information, ULONG size, ULONG* needed) {
        return ZwQueryValueKey(handle_.get(), &valueName, nt::KeyValuePartialInformation, information, size, needed);
    });
    if (status != 0) return status;
    const size_t dataOffset = offsetof(nt::KeyValuePartialInformationRecord, data);
    const nt::KeyValuePartialInformationRecord* record = nullptr;
    const uint8_t* bytes = nullptr;
    // The data length the answer claims must lie within the written bytes after the fixed part,
    // else statusUnsuccessful.
    if (!buffer.record(record, dataOffset) || !buffer.bytes(dataOffset, record->dataLength, bytes))
        return statusUnsuccessful;
    type = record->type;
    data.assign(bytes, bytes + record->dataLength);
    return 0;
}

long NativeRegistry::setValueStatus(const std::wstring& name, uint32_t type, const void* data, uint32_t size)
{
    if (!handle_.valid()) return statusInvalidHandle;
    // A failed prepareForWrite ends the call with its code before the name is checked or anything
    // is written.
    if (const RegistryResult ready = prepareForWrite(keySetValue); ready.failed()) return ready.code();
    UNICODE_STRING valueName;
    if (!nt::makeCountedString(name, valueName)) return statusNameTooLong;
    // Gives the service a valid pointer when the caller passes no data; `size` goes through as
    // given.
    uint8_t none = 0;  // what a value without data points at
    return ZwSetValueKey(handle_.get(), &valueName, 0, type, data != nullptr ? const_cast<void*>(data) : &none, size);
}

long NativeRegistry::deleteValueStatus(const std::wstring& name)
{
    if (!handle_.valid()) return statusInvalidHandle;
    if (const RegistryResult ready = prepareForWrite(keySetValue); ready.failed()) return ready.code();
    UNICODE_STRING valueName;
    if (!nt::makeCountedString(name, valueName)) return statusNameTooLong;
    return ZwDeleteValueKey(handle_.get(), &valueName);
}

long NativeRegistry::deleteKeyStatus()
{
    if (!handle_.valid()) return statusInvalidHandle;
    if (const RegistryResult ready = prepareForWrite(deleteRight); ready.failed()) return ready.code();
    // ZwDeleteKey on this key alone; a whole tree goes through deleteTree.
    return ZwDeleteKey(handle_.get());
}

long NativeRegistry::deleteTreeStatus(bool& deletedAny)
{
    if (!handle_.valid()) return statusInvalidHandle;
    // Starts the recursion at depth zero; deletedAny becomes true once any key in the tree, this
    // one included, is deleted, even if the whole call then fails.
    return deleteTreeFrom(0, deletedAny);
}

long NativeRegistry::deleteTreeFrom(unsigned depth, bool& deletedAny)
{
    // Each level prepares its own key with delete and read rights before listing and deleting
    // below it.
    if (const RegistryResult ready = prepareForWrite(deleteRight | keyReadAccess); ready.failed()) return ready.code();
    return deleteTreeAt(depth, deletedAny);
}

long NativeRegistry::deleteTreeAt(unsigned depth, bool& deletedAny)
{
    // Depth counts from the key deleteTree was called on; at maxTreeDepth the tree fails as
    // statusTreeTooDeep.
    if (depth >= maxTreeDepth) return statusTreeTooDeep;
    std::vector<std::wstring> names;
    std::wstring name;
    uint64_t lastWrite = 0;
    // All names are gathered first: deleting while enumerating by index would shift the indexes
    // and skip subkeys.
    for (uint32_t index = 0; enumerateSubkeyStatus(index, name, lastWrite) == 0; ++index) names.push_back(name);

    // Children get full access plus this key's 64-bit view bit, if set.
    const uint32_t childAccess = keyAllAccess | (access & keyWow64_64);
    for (const std::wstring& childName : names) {
        // A link child is opened as itself: it has no subkeys of its own, so
        // the recursion ends there and only the link is deleted.
        const std::unique_ptr<NativeRegistry> child = newSubkeyObject();
        long status = child->open(handle_.get(), childName, childAccess, openLinkItself).code();
        // The first failure of a child stops the walk; keys already deleted stay deleted and later
        // children are not tried.
        if (status < 0) return status;
        bool childDeletedAny = false;
        status = child->deleteTreeFrom(depth + 1, childDeletedAny);
        // The subkey's own object hears of what became of it, as after its
        // own deleteTree.
        if (status >= 0 || childDeletedAny) child->afterChange(status >= 0);
        deletedAny = deletedAny || childDeletedAny;
        if (status < 0) return status;
    }
    // This key goes last, once every subkey is gone.
    const long status = ZwDeleteKey(handle_.get());
    if (status >= 0) deletedAny = true;
    return status;
}

long NativeRegistry::linkTargetStatus(std::wstring& target)
{
    uint32_t type = 0;
    std::vector<uint8_t> data;
    long status = queryValueStatus(L"SymbolicLinkValue", type, data);
    if (status != 0) return status;
    // A value of that name but another type counts as no link.
    if (type != regLink) return statusObjectNameNotFound;
    // The target is stored without a terminating NUL; one is dropped if present.
    std::wstring text(data.size() / 2, L'\0');
    if (!text.empty()) std::memcpy(&text[0], data.data(), text.size() * 2);
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    target = text;
    return 0;
}

long NativeRegistry::queryVolatileStatus(bool& isVolatile)
{
    if (!handle_.valid()) return statusInvalidHandle;
    constexpr ULONG volatileFlag = 1;  // REG_FLAG_VOLATILE
#ifdef DREVANIX_TEST_SEAMS
    // Wine refuses the key-flags query; the test build answers it from what
    // Wine does keep: a volatile key takes no persistent subkey. A subkey
    // made to tell is deleted at once; a link is never probed (its subkeys
    // would be made in its target).
    if (seams::enabled(L"KEY_FLAGS_BY_PROBE")) {
        std::wstring target;
        if (linkTargetStatus(target) == 0) return statusUnsuccessful;
        constexpr long childMustBeVolatile = static_cast<long>(0xC0000181);
        constexpr uint32_t createSubkey = 0x4;  // KEY_CREATE_SUB_KEY
        NativeRegistry parent, probe;
        // The parent is reopened by the key's full name with create-subkey rights, since this
        // object's handle may not have been opened with them.
        long status =
            parent.open(nullptr, nt::keyName(handle_.get()), createSubkey | keyWow64_64, openLinkItself).code();
        if (status < 0) return status;
        uint32_t disposition = 0;
        // The probe is asked for as a persistent key; a volatile parent refuses it with
        // childMustBeVolatile.
        status = probe.create(parent.handle(), L"DrevanixVolatilityProbe", &disposition, deleteRight, 0).code();
        if (status == childMustBeVolatile) {
            isVolatile = true;
            return 0;
        }
        if (status < 0) return status;
        // Only a probe this call created is deleted; an existing subkey of that name stays.
        if (disposition == 1) ZwDeleteKey(probe.handle());  // REG_CREATED_NEW_KEY
        isVolatile = false;
        return 0;
    }
#endif
    nt::InformationBuffer buffer;
    const long status = buffer.read([&](void* data, ULONG size, ULONG* needed) {
        return ZwQueryKey(handle_.get(), nt::KeyFlagsInformation, data, size, needed);
    });
    if (status != 0) return status;
    // Only an answer that reaches the key flags tells.
    const nt::KeyFlagsInformationRecord* record = nullptr;
    if (!buffer.record(record, offsetof(nt::KeyFlagsInformationRecord, controlFlags))) return statusUnsuccessful;
    // Only the volatile bit of the flags is read.
    isVolatile = (record->keyFlags & volatileFlag) != 0;
    return 0;
}

bool NativeRegistry::isEmpty()
{
    uint32_t subkeys = 0, values = 0;
    // A key whose counts cannot be read is not called empty.
    return queryKeyCountsStatus(subkeys, values) == 0 && subkeys == 0 && values == 0;
}

// ---- the answers, as results ----------------------------------------------------

RegistryResult NativeRegistry::enumerateSubkey(uint32_t index, std::wstring& name, uint64_t& lastWrite)
{
    // Each wrapper hands the status over unchanged; only the changing ones also call afterChange,
    // and only on success.
    return RegistryResult::fromStatus(enumerateSubkeyStatus(index, name, lastWrite));
}
RegistryResult NativeRegistry::enumerateValue(uint32_t index, std::wstring& name, uint32_t& type)
{
    return RegistryResult::fromStatus(enumerateValueStatus(index, name, type));
}
RegistryResult NativeRegistry::enumerateValueData(uint32_t index, size_t largest, std::wstring& name, uint32_t& type,
                                                  std::vector<uint8_t>& data, bool& withData)
{
    return RegistryResult::fromStatus(enumerateValueDataStatus(index, largest, name, type, data, withData));
}
RegistryResult NativeRegistry::queryKeyInfo(uint32_t& valueCount, uint32_t& maxValueNameLength)
{
    return RegistryResult::fromStatus(queryKeyInfoStatus(valueCount, maxValueNameLength));
}
RegistryResult NativeRegistry::queryKeyCounts(uint32_t& subkeyCount, uint32_t& valueCount)
{
    return RegistryResult::fromStatus(queryKeyCountsStatus(subkeyCount, valueCount));
}
RegistryResult NativeRegistry::queryValue(const std::wstring& name, uint32_t& type, std::vector<uint8_t>& data)
{
    return RegistryResult::fromStatus(queryValueStatus(name, type, data));
}
RegistryResult NativeRegistry::setValue(const std::wstring& name, uint32_t type, const void* data, uint32_t size)
{
    const long status = setValueStatus(name, type, data, size);
    // afterChange hears false for value changes and true for a deleted key.
    if (status >= 0) afterChange(false);
    return RegistryResult::fromStatus(status);
}
RegistryResult NativeRegistry::deleteValue(const std::wstring& name)
{
    const long status = deleteValueStatus(name);
    if (status >= 0) afterChange(false);
    return RegistryResult::fromStatus(status);
}
RegistryResult NativeRegistry::deleteKey()
{
    const long status = deleteKeyStatus();
    if (status >= 0) afterChange(true);
    return RegistryResult::fromStatus(status);
}
RegistryResult NativeRegistry::deleteTree()
{
    bool deletedAny = false;
    const long status = deleteTreeStatus(deletedAny);
    // A tree that lost only part of its keys was changed all the same.
    if (status >= 0 || deletedAny) afterChange(status >= 0);
    return RegistryResult::fromStatus(status);
}
RegistryResult NativeRegistry::linkTarget(std::wstring& target)
{
    // No afterChange: reading a link target changes nothing.
    return RegistryResult::fromStatus(linkTargetStatus(target));
}
RegistryResult NativeRegistry::queryVolatile(bool& isVolatile)
{
    return RegistryResult::fromStatus(queryVolatileStatus(isVolatile));
}
