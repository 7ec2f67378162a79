#pragma once
// Folders and the files in them, reached by handle and never through a link.
//
// Every file and folder the cleaning reads, lists, deletes or puts back is
// reached through this component. A folder is opened once; what lies in it
// is listed, read, deleted and created relative to that handle, so a link
// swapped in after the folder was checked changes nothing. Names go to the
// native services as they are: trailing dots and spaces, device names
// ("con", "nul.xyz") and paths of any length are names like any other (no
// Win32 path parsing ever sees them).
//
// A step into a folder or file is refused as a link when the handle opened
// without following reparse points reports that attribute (a junction,
// symbolic link or mount point), or when the handle's own object name is not
// the folder's followed by the name asked for (the system resolved the name
// to another place, as some systems do for links whose attributes they do
// not show). Where the system does not name the folder's handle, the step's
// entry in the folder that holds it must not carry the attribute either.
//
// Listing, reading and deleting ask for backup and restore intent, so that
// with the privileges of FileSystemPrivileges held, items whose access lists
// shut the administrators out are reached without changing their security.
#include "platform/fs/FileResult.h"
#include "base/HandleKinds.h"

#include <cstdint>
#include <string>
#include <vector>

// Enables SeBackupPrivilege and SeRestorePrivilege for its lifetime (each
// gets back the state it had when the object goes).
class FileSystemPrivileges {
public:
    FileSystemPrivileges();
    ~FileSystemPrivileges();
    FileSystemPrivileges(const FileSystemPrivileges&) = delete;
    FileSystemPrivileges& operator=(const FileSystemPrivileges&) = delete;

private:
    bool switched_[2] = {false, false};
};

struct FileTimes {
    uint64_t creation = 0;  // FILETIME values, 100 ns since 1601 (UTC)
    uint64_t lastAccess = 0;
    uint64_t lastWrite = 0;
};

// One entry of a folder as the folder lists it (a link's own attributes).
struct FolderEntry {
    std::wstring name;
    uint32_t attributes = 0;
    uint64_t size = 0;
    FileTimes times;
    bool isDirectory() const { return (attributes & 0x10) != 0; }
    bool isLink() const { return (attributes & 0x400) != 0; }
};

// A link met on the way: its full path and, when the system tells, where it
// points (empty when it cannot be read).
struct LinkMet {
    std::wstring path;
    std::wstring target;
};

// A named data stream of a file: its name as the system lists it
// (":name:$DATA") and its bytes.
struct NamedStream {
    std::wstring name;
    std::vector<uint8_t> content;
};

// What a file or folder is, besides its (main) content.
struct ItemState {
    uint32_t attributes = 0;
    FileTimes times;
    uint64_t size = 0;
    uint32_t links = 1;                 // the number of names the file has
    std::vector<uint8_t> security;      // owner, group and access list, self-relative; empty when unreadable
    std::vector<NamedStream> streams;   // named streams (files only)
    bool streamsComplete = true;        // false: a stream was over the bound or unreadable and is left out
};

// A file opened for reading.
class ReadableFile {
public:
    ReadableFile() = default;
    bool valid() const { return handle_.valid(); }
    uint64_t size() const { return size_; }
    // The system's handle, for checks of the file that was opened (its
    // security); owned here.
    void* nativeHandle() const { return handle_.get(); }
    // Reads up to `length` bytes at the current position; the count read
    // (0 at the end), or -1 on failure.
    int32_t read(void* buffer, uint32_t length);

private:
    friend class Folder;
    UniqueNativeHandle handle_;
    uint64_t size_ = 0;
};

class Folder {
public:
    Folder() = default;
    Folder(Folder&&) noexcept = default;
    Folder& operator=(Folder&&) noexcept = default;

    // Opens the folder at `path` (a full path: "C:\...", "\\server\share\..."
    // or either in the "\\?\" form) as a place a walk starts from: the way to
    // it is the system's, but the folder itself must be no link (Link, with
    // `link` filled). `out` is unchanged on failure.
    static FileResult openStart(const std::wstring& path, Folder& out, LinkMet& link);
    // The full form of a path (relative to the current folder, with "." and
    // ".." resolved); empty when it cannot be formed.
    static std::wstring fullPathOf(const std::wstring& path);
    // Opens the folder at `path` from its volume's root down, one step at a
    // time, refusing a link at any step (Link, with `link` filled). A path
    // with "." or ".." steps is refused (Other).
    static FileResult openPath(const std::wstring& path, Folder& out, LinkMet& link);

    bool valid() const { return handle_.valid(); }
    // The folder's full path as records show it ("C:\...").
    const std::wstring& path() const { return path_; }
    // The folder's own times.
    FileResult ownTimes(FileTimes& out) const;
    // The full path of `name` in this folder.
    std::wstring pathOf(const std::wstring& name) const;

    // Opens the folder `relative` ("a" or "a\b\c") below this one, one step
    // at a time, refusing a link at any step.
    FileResult openBelow(const std::wstring& relative, Folder& out, LinkMet& link) const;

    // Every entry but "." and "..", in the order the system lists them.
    FileResult list(std::vector<FolderEntry>& out) const;
    // The entry `name` as this folder lists it.
    FileResult entry(const std::wstring& name, FolderEntry& out) const;

    // Whether `name` can be reached as a file (or a folder when
    // `directory`) without passing a link: Link, with `link` filled, when
    // it leads elsewhere.
    FileResult check(const std::wstring& name, bool directory, LinkMet& link) const;
    // Opens the file `name` for reading (no link).
    FileResult openForRead(const std::wstring& name, ReadableFile& out) const;
    // The state of `name` (a file, or a folder when `directory`): attributes,
    // times, size, number of names, security and, for a file, its named
    // streams up to `streamLimit` bytes in all.
    FileResult state(const std::wstring& name, bool directory, uint64_t streamLimit, ItemState& out) const;
    // Reads the whole main content of the file `name` (at most `limit`
    // bytes: Other when it holds more).
    FileResult readContent(const std::wstring& name, uint64_t limit, std::vector<uint8_t>& content) const;

    // Deletes the name `name` of a file. A read-only file loses the
    // attribute only for the deletion: when the file has other names, it
    // keeps its attributes under them (`attributesKept` false when they
    // could not be put back). SharingViolation when another process holds it.
    FileResult removeFile(const std::wstring& name, bool& attributesKept) const;
    // Deletes the empty folder `name` (NotEmpty when it holds entries).
    FileResult removeEmptyFolder(const std::wstring& name) const;
    // Registers `name` for deletion at the next restart, exactly as it is
    // named (the restart's list gets "\??\" + pathOf(name)).
    FileResult removeAtRestart(const std::wstring& name) const;

    // Creates the file `name` (Exists when something has that name), with
    // `content`, the named streams, security, times and attributes of
    // `state`. A file left half-written is deleted again.
    FileResult createFile(const std::wstring& name, const std::vector<uint8_t>& content, const ItemState& state) const;
    // Creates the folder `name` with the security of `state` (times and
    // attributes: setState, once its content is back).
    FileResult createFolder(const std::wstring& name, const ItemState& state) const;
    // Sets the attributes and times of `name` (a file or a folder).
    FileResult setState(const std::wstring& name, uint32_t attributes, const FileTimes& times) const;

private:
    FileResult openChild(const std::wstring& name, uint32_t access, uint32_t options, UniqueNativeHandle& out,
                         LinkMet* link) const;
    FileResult checkOpened(HANDLE handle, const std::wstring& name, LinkMet* link) const;

    UniqueNativeHandle handle_;
    std::wstring path_;        // "C:\..." as records show it
    std::wstring objectName_;  // the handle's own object name; empty when unknown
};

// True when `name` is one a folder may hold and a step may take: not empty,
// not "." or "..", and without a separator.
bool isPlainName(const std::wstring& name);
