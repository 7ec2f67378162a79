/*
 * Declares, with C linkage and the NTAPI convention, the ntdll calls the program makes, along with
 * the information class numbers, record layouts and status values they exchange. To read a key, a
 * caller picks a class from the enum, passes a buffer to ZwQueryKey, ZwEnumerateKey,
 * ZwEnumerateValueKey or ZwQueryValueKey, and reads it as the matching record. That record's
 * trailing one-element array runs on for nameLength or dataLength bytes. An NTSTATUS below zero is
 * a warning or an error, and RtlNtStatusToDosError turns it into a Win32 error code.
 */
#pragma once
// The ntdll key, process and object services the program calls (the product links
// ntdll directly; mingw's winternl.h declares only a few of them). Types are
// the counted string and object attributes of winternl.h.
#include <windows.h>

#include <winternl.h>

#include <cstdint>

namespace nt {

// Information classes and the layouts read from them.
enum : uint32_t {
    // Key classes go to ZwQueryKey and ZwEnumerateKey, and value classes go to ZwEnumerateValueKey
    // and ZwQueryValueKey. The two sets reuse numbers, so the call, not the number, decides which
    // record comes back.
    KeyBasicInformation = 0,
    KeyFullInformation = 2,
    KeyNameInformation = 3,
    KeyFlagsInformation = 5,
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2,
};

// The name is counted by nameLength in bytes (halve it for characters) and has no terminator, so
// it must not be read as a C string.
struct KeyBasicInformationRecord {  // KEY_BASIC_INFORMATION
    LARGE_INTEGER lastWriteTime;
    ULONG titleIndex;
    ULONG nameLength;  // bytes
    WCHAR name[1];
};

// subKeys and values bound the indexes the enumerate calls take (0 to count - 1), and the maximum
// lengths, in bytes, let one buffer be sized for every entry of the key.
struct KeyFullInformationRecord {  // KEY_FULL_INFORMATION
    LARGE_INTEGER lastWriteTime;
    ULONG titleIndex;
    ULONG classOffset;
    ULONG classLength;
    ULONG subKeys;
    ULONG maxNameLength;
    ULONG maxClassLength;
    ULONG values;
    ULONG maxValueNameLength;
    ULONG maxValueDataLength;
    WCHAR classData[1];
};

struct KeyFlagsInformationRecord {  // KEY_FLAGS_INFORMATION
    ULONG wow64Flags;
    ULONG keyFlags;  // REG_FLAG_VOLATILE (1), REG_FLAG_LINK (2)
    ULONG controlFlags;
};

struct KeyNameInformationRecord {  // KEY_NAME_INFORMATION
    ULONG nameLength;  // bytes
    WCHAR name[1];
};

struct KeyValueBasicInformationRecord {  // KEY_VALUE_BASIC_INFORMATION
    ULONG titleIndex;
    ULONG type;
    ULONG nameLength;  // bytes
    WCHAR name[1];
};

// The data starts dataOffset bytes from the record's start, after the name, and runs for
// dataLength bytes, so the buffer has to hold both name and data.
struct KeyValueFullInformationRecord {  // KEY_VALUE_FULL_INFORMATION
    ULONG titleIndex;
    ULONG type;
    ULONG dataOffset;  // from the start of the record
    ULONG dataLength;
    ULONG nameLength;  // bytes
    WCHAR name[1];
};

struct KeyValuePartialInformationRecord {  // KEY_VALUE_PARTIAL_INFORMATION
    ULONG titleIndex;
    ULONG type;
    ULONG dataLength;
    UCHAR data[1];
};

// Set in OBJECT_ATTRIBUTES so that name lookups ignore case.
constexpr ULONG objCaseInsensitive = 0x40;
// Both are negative as LONG, so a `< 0` check counts them as failure. The query and enumerate
// calls use them to say `length` was too small, and they put the needed size in resultLength.
constexpr LONG statusBufferOverflow = static_cast<LONG>(0x80000005);
constexpr LONG statusBufferTooSmall = static_cast<LONG>(0xC0000023);

}  // namespace nt

extern "C" {
NTSTATUS NTAPI ZwCreateKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES attributes,
                           ULONG titleIndex, PUNICODE_STRING className, ULONG createOptions, PULONG disposition);
NTSTATUS NTAPI ZwOpenKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES attributes);
NTSTATUS NTAPI ZwEnumerateKey(HANDLE keyHandle, ULONG index, ULONG informationClass, PVOID information,
                              ULONG length, PULONG resultLength);
NTSTATUS NTAPI ZwEnumerateValueKey(HANDLE keyHandle, ULONG index, ULONG informationClass, PVOID information,
                                   ULONG length, PULONG resultLength);
NTSTATUS NTAPI ZwQueryKey(HANDLE keyHandle, ULONG informationClass, PVOID information, ULONG length,
                          PULONG resultLength);
NTSTATUS NTAPI ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, ULONG informationClass,
                               PVOID information, ULONG length, PULONG resultLength);
NTSTATUS NTAPI ZwSetValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, ULONG titleIndex, ULONG type,
                             PVOID data, ULONG dataSize);
NTSTATUS NTAPI ZwDeleteValueKey(HANDLE keyHandle, PUNICODE_STRING valueName);
// Deletes the key the handle is open on; the handle still has to be closed with ZwClose.
NTSTATUS NTAPI ZwDeleteKey(HANDLE keyHandle);
NTSTATUS NTAPI ZwSetSecurityObject(HANDLE handle, SECURITY_INFORMATION information,
                                   PSECURITY_DESCRIPTOR descriptor);
NTSTATUS NTAPI ZwQuerySecurityObject(HANDLE handle, SECURITY_INFORMATION information,
                                     PSECURITY_DESCRIPTOR descriptor, ULONG length, PULONG needed);
NTSTATUS NTAPI ZwClose(HANDLE handle);
NTSTATUS NTAPI ZwOpenProcess(PHANDLE process, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, CLIENT_ID* clientId);
NTSTATUS NTAPI ZwTerminateProcess(HANDLE process, NTSTATUS exitStatus);
NTSTATUS NTAPI ZwQueryInformationProcess(HANDLE process, ULONG informationClass, PVOID information, ULONG length,
                                         PULONG resultLength);
// A null timeout waits without limit, and a negative one is a relative time in 100-nanosecond
// units.
NTSTATUS NTAPI ZwWaitForSingleObject(HANDLE object, BOOLEAN alertable, PLARGE_INTEGER timeout);
NTSTATUS NTAPI ZwCreateFile(PHANDLE file, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK io,
                            PLARGE_INTEGER allocationSize, ULONG fileAttributes, ULONG shareAccess,
                            ULONG createDisposition, ULONG createOptions, PVOID eaBuffer, ULONG eaLength);
NTSTATUS NTAPI ZwQueryDirectoryFile(HANDLE file, HANDLE event, PVOID apcRoutine, PVOID apcContext,
                                    PIO_STATUS_BLOCK io, PVOID information, ULONG length, ULONG informationClass,
                                    BOOLEAN returnSingleEntry, PUNICODE_STRING fileName, BOOLEAN restartScan);
NTSTATUS NTAPI ZwQueryInformationFile(HANDLE file, PIO_STATUS_BLOCK io, PVOID information, ULONG length,
                                      ULONG informationClass);
NTSTATUS NTAPI ZwSetInformationFile(HANDLE file, PIO_STATUS_BLOCK io, PVOID information, ULONG length,
                                    ULONG informationClass);
NTSTATUS NTAPI ZwFsControlFile(HANDLE file, HANDLE event, PVOID apcRoutine, PVOID apcContext, PIO_STATUS_BLOCK io,
                               ULONG controlCode, PVOID input, ULONG inputLength, PVOID output, ULONG outputLength);
NTSTATUS NTAPI ZwQueryObject(HANDLE handle, ULONG informationClass, PVOID information, ULONG length,
                             PULONG resultLength);
NTSTATUS NTAPI ZwReadFile(HANDLE file, HANDLE event, PVOID apcRoutine, PVOID apcContext, PIO_STATUS_BLOCK io,
                          PVOID buffer, ULONG length, PLARGE_INTEGER offset, PULONG key);
NTSTATUS NTAPI ZwWriteFile(HANDLE file, HANDLE event, PVOID apcRoutine, PVOID apcContext, PIO_STATUS_BLOCK io,
                           PVOID buffer, ULONG length, PLARGE_INTEGER offset, PULONG key);
ULONG NTAPI RtlNtStatusToDosError(NTSTATUS status);
}
