#pragma once
// Lists the entries of a directory, or the matches of a wildcard pattern, as
// full paths through a begin/end iterator pair. A walker set up with `init`
// walks one level; the iterator can also descend depth-first (pre-order)
// when constructed recursive.
//
//   DirWalker walker(&listener);
//   if (walker.init(path) == 0)
//       for (DirWalkerIterator it = walker.begin(), end = walker.end(); it != end; ++it) {
//           DirWalkerEntry entry = *it;
//           if (entry.valid) ...
//       }
//
// The "." and ".." entries are delivered like any other directory entry;
// callers skip them. The walker writes no records itself: what it has to
// tell goes to the listener that whoever drives the walk gives it (the
// cleaner's walk records, which write to its log; none: nothing is told): a
// walk whose search found nothing while its directory part exists as a
// directory, and every search still open when an iterator is torn down. An
// exception the listener throws passes out of dereferencing and cleanup
// (never out of the destructor).
#include "base/HandleKinds.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

// What walks tell. Both calls may throw; see above.
class IDirWalkerListener {
public:
    virtual ~IDirWalkerListener() = default;
    // A search found nothing although its directory part is a directory
    // (`attributes` as GetFileAttributesW reported them).
    virtual void consistencyError(uint32_t attributes) = 0;
    // An open search is closed because its iterator is cleaned up:
    // its directory, its current entry's name and its handle value.
    virtual void searchClosed(const std::wstring& directory, const std::wstring& currentName,
                              uint32_t handleValue) = 0;
};

struct DirWalkerEntry {
    std::wstring path;         // full path of the entry (the bare name for a bare pattern)
    bool isDirectory = false;  // the entry has the directory attribute
    bool isReparsePoint = false;  // a junction or symbolic link: it leads elsewhere
    bool valid = false;        // the entry exists and may be used
};

class DirWalkerIterator {
public:
    // Starts a search on `pattern`: a pattern without '*' that names an
    // existing directory walks that directory. A search that fails still
    // yields one (invalid) entry, so every walk delivers at least one.
    // `listener` (may be null) is told what the walk has to tell; it must
    // outlive the iterator.
    DirWalkerIterator(const std::wstring& pattern, bool recursive, IDirWalkerListener* listener = nullptr);
    // The end iterator: no open search.
    explicit DirWalkerIterator(bool recursive) : recursive_(recursive) {}
    // Closes the open searches (with their cleanup records; a log write that
    // fails is ignored here, the searches are closed anyway).
    ~DirWalkerIterator();
    DirWalkerIterator(DirWalkerIterator&&) noexcept = default;
    DirWalkerIterator& operator=(DirWalkerIterator&& other) noexcept;
    DirWalkerIterator(const DirWalkerIterator&) = delete;
    DirWalkerIterator& operator=(const DirWalkerIterator&) = delete;

    // The current entry of the newest search. Must not be called on an
    // iterator without searches (the end).
    DirWalkerEntry operator*() const;
    // Advances to the next entry; nothing happens at the end.
    DirWalkerIterator& operator++();
    // Iterators differ when their recursive flags or numbers of open searches
    // differ, or, search by search from the oldest, when their directories or
    // current entry names differ. Two iterators at the end are equal.
    bool operator!=(const DirWalkerIterator& other) const;
    bool operator==(const DirWalkerIterator& other) const { return !(*this != other); }

    // Closes every open search, oldest first, writing one cleanup record per
    // search, and drops them. When a record cannot be written the remaining
    // searches are closed all the same and LoggerException is rethrown.
    void cleanup();

    // Number of searches still open (0 at the end).
    size_t depth() const { return frames_.size(); }

private:
    struct Frame {
        WIN32_FIND_DATAW findData;  // current entry of this search
        UniqueFindHandle handle;    // the search; invalid when it found nothing
        std::wstring directory;     // prefix of the entry names
        bool hasDirectory = false;  // entries are directory + '\' + name (else the bare name)
    };

    static std::wstring entryPath(const Frame& frame);
    // Moves to the next entry of the newest search, dropping exhausted
    // searches, until one delivers an entry or none is left.
    void advance();

    std::vector<Frame> frames_;  // oldest first; the newest is the current one
    bool recursive_ = false;
    IDirWalkerListener* listener_ = nullptr;  // told what the walk has to tell; may be null
};

class DirWalker {
public:
    // `listener` (may be null: nothing is told) hears what the walks of this
    // walker have to tell; it must outlive the walker's iterators.
    explicit DirWalker(IDirWalkerListener* walkListener = nullptr) : listener(walkListener) {}

    // 1 (nothing changed) when `path` is empty. Otherwise stores it without
    // a trailing "\*" and without trailing backslashes, makes the walk
    // one level deep and returns 0.
    int init(const std::wstring& path);
    DirWalkerIterator begin() const { return DirWalkerIterator(path, recursive, listener); }
    DirWalkerIterator end() const { return DirWalkerIterator(recursive); }

    std::wstring path;
    bool recursive = false;
    IDirWalkerListener* listener = nullptr;
};
