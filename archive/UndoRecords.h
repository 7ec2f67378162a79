#pragma once
// The items of the undo journal (schema/undo-format.md): what a cleaning run
// records about each thing exactly as it was before the run changes it, so
// that a later run can put it back, and the byte encoding of each record's
// payload and of the journal header's payload.
//
// Texts are counted (NULs are ordinary characters), byte blobs are kept
// exactly as read. Times are FILETIME values (100 ns since 1601, UTC) as 64
// bits.
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

using UndoBytes = std::vector<uint8_t>;

// The format version this program writes (schema/undo-format.md), and the
// oldest it still reads. Version 2 added the volatile flag of a key node;
// version 3 the keyed checksums (UndoJournal.h), with the same records.
constexpr uint32_t kUndoFormatVersion = 3;
constexpr uint32_t kUndoOldestFormatVersion = 1;

// The deepest key tree a record carries (Windows lets a hive hold no deeper
// one): the root is level 1.
constexpr unsigned kUndoMaxTreeDepth = 512;
// The largest header or record payload the journal carries (1 GiB).
constexpr uint32_t kUndoMaxPayload = 1u << 30;

// Registry view bits a key was opened with: none (the native view), or
// KEY_WOW64_32KEY / KEY_WOW64_64KEY.
constexpr uint32_t kUndoViewNative = 0, kUndoView64 = 0x100, kUndoView32 = 0x200;

// Who the journal belongs to: written once, at the start of the file.
struct UndoJournalHeader {
    std::wstring machineGuid;
    std::wstring computerName;
    uint64_t runTime = 0;  // when the run started
    uint32_t processId = 0;
    std::wstring programVersion;
    // The cleaning of a Windows installation that was not running (written
    // after programVersion only for such a journal; schema/undo-format.md):
    // that installation's own machine GUID, its Windows folder as the run
    // reached it, and the name below \Registry\Machine its SOFTWARE hive
    // was mounted at (the machine keys' paths start with it).
    bool offline = false;
    std::wstring installationGuid;
    std::wstring installationFolder;
    std::wstring installationMount;
};

// Where a key's hive came from, so a later run can mount it again.
enum class UndoHiveKind : uint8_t {
    Machine = 0,         // under \Registry\Machine
    LoadedUser = 1,      // a user hive Windows had loaded (a signed-in user)
    MountedProfile = 2,  // a profile's hive files the cleaner loaded itself
};

struct UndoHive {
    UndoHiveKind kind = UndoHiveKind::Machine;
    std::wstring mountName;        // the name below \Registry\User: the SID, or the cleaning run's own
                                   // mount name for a profile it loaded; empty for the machine
    std::wstring sid;
    std::wstring hiveFile;         // the NTUSER.DAT path; empty unless MountedProfile
    std::wstring classesHiveFile;  // the UsrClass.dat path; may be empty
};

// A key: its hive, the view bits it was opened with and its full native
// path ("\Registry\Machine\..." or "\Registry\User\<name>\...").
struct UndoKeyLocation {
    UndoHive hive;
    uint32_t view = kUndoViewNative;
    std::wstring keyPath;
};

// One value of a key in a tree.
struct UndoNodeValue {
    std::wstring name;
    uint32_t type = 0;
    UndoBytes data;
};

// A key in a tree with everything below it.
struct UndoKeyNode {
    std::wstring name;  // its own last path step
    std::wstring className;
    UndoBytes securityDescriptor;  // self-relative; empty when it could not be read
    bool isLink = false;
    std::wstring linkTarget;  // a link's target native path; recorded only for a link
    // Created with REG_OPTION_VOLATILE (gone at the next restart). Format
    // version 2; a version 1 journal's keys read as not volatile.
    bool isVolatile = false;
    std::vector<UndoNodeValue> values;
    std::vector<UndoKeyNode> children;
};

struct UndoFileTimes {
    uint64_t creation = 0;
    uint64_t lastAccess = 0;
    uint64_t lastWrite = 0;
};

// Record type 1: a value as it was before it was rewritten or deleted.
struct UndoValue {
    UndoKeyLocation key;
    std::wstring valueName;
    uint32_t type = 0;
    UndoBytes data;  // exactly the stored bytes
    // What the change leaves: nothing (deleted), or the value rewritten to
    // afterData of afterType. A later run that finds something else there
    // knows the value changed since the cleaning.
    bool afterDeleted = true;
    uint32_t afterType = 0;
    UndoBytes afterData;  // recorded only when not deleted
};

// Record type 2: a key about to be deleted, with everything below it.
struct UndoKeyTree {
    UndoKeyLocation key;  // the path of the root
    UndoKeyNode root;
};

// Record type 3: a key's security before the run took the key over or
// changed its security.
struct UndoKeySecurity {
    UndoKeyLocation key;
    UndoBytes securityDescriptor;  // self-relative
};

// Record type 4: a file about to be deleted.
struct UndoFile {
    std::wstring path;
    bool contentKept = false;  // false: the file was too large, only its metadata is here
    uint32_t attributes = 0;
    UndoFileTimes times;
    uint64_t size = 0;
    UndoBytes content;  // recorded only when contentKept
};

// Record type 5: a directory about to be removed (each file in it has its
// own record before this one).
struct UndoDirectory {
    std::wstring path;
    uint32_t attributes = 0;
    UndoFileTimes times;
};

// Record type 6: an entry the run added to the pending file operations of
// the next restart.
struct UndoPendingDeletion {
    std::wstring source;  // as written into the list, e.g. "\??\C:\x"
    std::wstring target;  // empty: delete
};

// Record type 7: a process about to be stopped (for the record only; a
// stopped process cannot be put back).
struct UndoProcess {
    std::wstring imagePath;
    uint32_t pid = 0;
    std::wstring commandLine;
};

// A named data stream of a file: its name as the system lists it
// (":name:$DATA") and its bytes.
struct UndoStream {
    std::wstring name;
    UndoBytes content;
};

// Record type 8: what a file or directory about to be removed holds besides
// its main content, attributes and times: its owner, group and access list,
// and a file's named streams. Written with the File or Directory record of
// the same path, just before it.
struct UndoItemSecurity {
    std::wstring path;
    UndoBytes securityDescriptor;  // self-relative; empty when it could not be read
    std::vector<UndoStream> streams;
};

// The record types as numbered in the file.
enum class UndoRecordType : uint32_t {
    Value = 1,
    KeyTree = 2,
    KeySecurity = 3,
    File = 4,
    Directory = 5,
    PendingDeletion = 6,
    Process = 7,
    ItemSecurity = 8,
};

// One record; the alternatives are in the order of their type numbers.
using UndoRecord = std::variant<UndoValue, UndoKeyTree, UndoKeySecurity, UndoFile, UndoDirectory,
                                UndoPendingDeletion, UndoProcess, UndoItemSecurity>;

inline UndoRecordType undoRecordType(const UndoRecord& record)
{
    return static_cast<UndoRecordType>(record.index() + 1);
}

// Appends the payload of `record` (no framing), laid out as format version
// kUndoFormatVersion, to `out`. False when the
// format cannot carry the record: a view other than the three above, a hive
// kind out of range, a tree deeper than kUndoMaxTreeDepth, or a payload over
// kUndoMaxPayload; `out` then holds some of the payload after what it held
// (the caller drops it). A key that is no link is written with an empty link
// target and a file whose content was not kept with empty content, whatever
// the structure holds. Throws std::bad_alloc when memory runs out.
bool encodeUndoRecordPayload(const UndoRecord& record, UndoBytes& out);

// Decodes one record payload of type `type`, laid out as format `version`
// (kUndoOldestFormatVersion to kUndoFormatVersion) has it, from exactly
// `size` bytes. False when the version or the type is unknown, a field runs past the end, bytes are left over,
// a flag is neither 0 nor 1, the view or hive kind is not one of the above,
// a link target is set on a key that is no link, content is set on a file
// that was not kept, or a tree is deeper than kUndoMaxTreeDepth (checked
// before each deeper level is read); `out` then holds whatever was read.
// What it allocates stays in proportion to `size`, whatever the counts in
// the payload say. Throws std::bad_alloc when memory runs out.
bool decodeUndoRecordPayload(uint32_t type, const uint8_t* data, size_t size, UndoRecord& out,
                             uint32_t version = kUndoFormatVersion);

// The header payload: appends it to `out`; false when it is over
// kUndoMaxPayload.
bool encodeUndoHeaderPayload(const UndoJournalHeader& header, UndoBytes& out);
// Decodes exactly `size` bytes of header payload; false when a field runs
// past the end or bytes are left over.
bool decodeUndoHeaderPayload(const uint8_t* data, size_t size, UndoJournalHeader& out);

// Field-by-field equality.
inline bool operator==(const UndoJournalHeader& a, const UndoJournalHeader& b)
{
    return std::tie(a.machineGuid, a.computerName, a.runTime, a.processId, a.programVersion) ==
           std::tie(b.machineGuid, b.computerName, b.runTime, b.processId, b.programVersion);
}
inline bool operator==(const UndoHive& a, const UndoHive& b)
{
    return std::tie(a.kind, a.mountName, a.sid, a.hiveFile, a.classesHiveFile) ==
           std::tie(b.kind, b.mountName, b.sid, b.hiveFile, b.classesHiveFile);
}
inline bool operator==(const UndoKeyLocation& a, const UndoKeyLocation& b)
{
    return std::tie(a.hive, a.view, a.keyPath) == std::tie(b.hive, b.view, b.keyPath);
}
inline bool operator==(const UndoNodeValue& a, const UndoNodeValue& b)
{
    return std::tie(a.name, a.type, a.data) == std::tie(b.name, b.type, b.data);
}
inline bool operator==(const UndoKeyNode& a, const UndoKeyNode& b)
{
    return std::tie(a.name, a.className, a.securityDescriptor, a.isLink, a.linkTarget, a.isVolatile, a.values,
                    a.children) ==
           std::tie(b.name, b.className, b.securityDescriptor, b.isLink, b.linkTarget, b.isVolatile, b.values,
                    b.children);
}
inline bool operator==(const UndoFileTimes& a, const UndoFileTimes& b)
{
    return std::tie(a.creation, a.lastAccess, a.lastWrite) == std::tie(b.creation, b.lastAccess, b.lastWrite);
}
inline bool operator==(const UndoValue& a, const UndoValue& b)
{
    return std::tie(a.key, a.valueName, a.type, a.data, a.afterDeleted, a.afterType, a.afterData) ==
           std::tie(b.key, b.valueName, b.type, b.data, b.afterDeleted, b.afterType, b.afterData);
}
inline bool operator==(const UndoKeyTree& a, const UndoKeyTree& b)
{
    return a.key == b.key && a.root == b.root;
}
inline bool operator==(const UndoKeySecurity& a, const UndoKeySecurity& b)
{
    return a.key == b.key && a.securityDescriptor == b.securityDescriptor;
}
inline bool operator==(const UndoFile& a, const UndoFile& b)
{
    return std::tie(a.path, a.contentKept, a.attributes, a.times, a.size, a.content) ==
           std::tie(b.path, b.contentKept, b.attributes, b.times, b.size, b.content);
}
inline bool operator==(const UndoDirectory& a, const UndoDirectory& b)
{
    return std::tie(a.path, a.attributes, a.times) == std::tie(b.path, b.attributes, b.times);
}
inline bool operator==(const UndoPendingDeletion& a, const UndoPendingDeletion& b)
{
    return a.source == b.source && a.target == b.target;
}
inline bool operator==(const UndoStream& a, const UndoStream& b)
{
    return a.name == b.name && a.content == b.content;
}
inline bool operator==(const UndoItemSecurity& a, const UndoItemSecurity& b)
{
    return std::tie(a.path, a.securityDescriptor, a.streams) == std::tie(b.path, b.securityDescriptor, b.streams);
}
inline bool operator==(const UndoProcess& a, const UndoProcess& b)
{
    return std::tie(a.imagePath, a.pid, a.commandLine) == std::tie(b.imagePath, b.pid, b.commandLine);
}
