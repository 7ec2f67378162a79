/*
 * Walks directories with the Win32 find functions, keeping a stack of open searches whose newest
 * is the current one. Increment either opens a child search on the current directory or moves on,
 * dropping exhausted searches until one delivers an entry. The walk ends when the stack is empty,
 * which is the state the end iterator holds, and cleanup reports and closes every search still
 * open.
 */
#include "platform/fs/DirWalker.h"


#include <cstdint>
#include <cstring>

namespace {

// True only for "." and "..", so recursion never enters the directory itself or its parent.
bool isDotEntry(const wchar_t* name)
{
    return (name[0] == L'.' && name[1] == 0) || (name[0] == L'.' && name[1] == L'.' && name[2] == 0);
}

}  // namespace

int DirWalker::init(const std::wstring& newPath)
{
    if (newPath.empty()) return 1;
    path = newPath;
    // Both "C:\Data\*" and "C:\Data\\" become "C:\Data", which the iterator later widens back to
    // "C:\Data\*".
    if (path.size() >= 2 && path.compare(path.size() - 2, 2, L"\\*") == 0) path.resize(path.size() - 2);
    while (!path.empty() && path.back() == L'\\') path.pop_back();
    recursive = false;
    return 0;
}

DirWalkerIterator::DirWalkerIterator(const std::wstring& pattern, bool recursive, IDirWalkerListener* listener)
    : recursive_(recursive), listener_(listener)
{
    std::wstring working = pattern;
    bool appended = false;
    // A pattern without a wildcard that names an existing directory is widened to all its entries;
    // any other pattern is searched as given.
    if (working.find(L'*') == std::wstring::npos) {
        DWORD attributes = GetFileAttributesW(working.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            working += L"\\*";
            appended = true;
        }
    }

    Frame frame;
    std::memset(&frame.findData, 0, sizeof frame.findData);
    frame.handle = UniqueFindHandle(FindFirstFileW(working.c_str(), &frame.findData));
    if (!frame.handle.valid()) std::memset(&frame.findData, 0, sizeof frame.findData);

    if (appended) {
        frame.directory = working.substr(0, working.size() - 2);
        frame.hasDirectory = true;
    } else {
        // Without an appended wildcard the prefix is everything before the last backslash; a
        // pattern with no backslash yields bare names.
        size_t slash = working.rfind(L'\\');
        if (slash != std::wstring::npos) {
            frame.directory = working.substr(0, slash);
            frame.hasDirectory = true;
        } else {
            frame.directory = working;
            frame.hasDirectory = false;
        }
    }
    frames_.push_back(std::move(frame));
}

DirWalkerIterator::~DirWalkerIterator()
{
    try {
        cleanup();
    } catch (...) {
        // A destructor must not throw (it may run while another exception
        // unwinds the stack); the searches are closed by now.
    }
}

DirWalkerIterator& DirWalkerIterator::operator=(DirWalkerIterator&& other) noexcept
{
    if (this != &other) {
        // Errors from reporting the old searches are dropped because this operator is noexcept;
        // the searches are closed regardless.
        try {
            cleanup();
        } catch (...) {
        }
        frames_ = std::move(other.frames_);
        other.frames_.clear();
        recursive_ = other.recursive_;
        listener_ = other.listener_;
    }
    return *this;
}

std::wstring DirWalkerIterator::entryPath(const Frame& frame)
{
    if (!frame.hasDirectory) return frame.findData.cFileName;
    return frame.directory + L"\\" + frame.findData.cFileName;
}

DirWalkerEntry DirWalkerIterator::operator*() const
{
    DirWalkerEntry entry;
    const Frame& frame = frames_.back();
    if (!frame.handle.valid()) {
        // The search found nothing: report its directory part, which is a
        // usable entry only when it exists and is not a directory.
        entry.path = frame.directory;
        entry.isDirectory = false;
        DWORD attributes = GetFileAttributesW(entry.path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            entry.valid = false;
        } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            entry.valid = false;
            if (listener_ != nullptr) listener_->consistencyError(attributes);
        } else {
            entry.valid = true;
        }
        return entry;
    }
    entry.path = entryPath(frame);
    entry.isDirectory = (frame.findData.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entry.isReparsePoint = (frame.findData.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    entry.valid = true;
    return entry;
}

void DirWalkerIterator::advance()
{
    while (!frames_.empty()) {
        Frame& current = frames_.back();
        // When the newest search has no next entry it is dropped and its parent resumes; the
        // parent's current entry, the directory just walked, was already delivered, so
        // FindNextFileW steps past it.
        if (current.handle.valid() && FindNextFileW(current.handle.get(), &current.findData)) return;
        frames_.pop_back();
    }
}

DirWalkerIterator& DirWalkerIterator::operator++()
{
    if (frames_.empty()) return *this;
    Frame& current = frames_.back();
    if (!recursive_) {
        // One level only: an exhausted or failed search empties the stack, making the iterator
        // equal to the end.
        if (!current.handle.valid() || !FindNextFileW(current.handle.get(), &current.findData)) frames_.pop_back();
        return *this;
    }
    // Pre-order: a subdirectory entry, already delivered, is entered before its siblings, and the
    // child's first find result becomes the current entry.
    if (current.handle.valid() && (current.findData.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
        !isDotEntry(current.findData.cFileName)) {
        Frame child;
        std::memset(&child.findData, 0, sizeof child.findData);
        child.directory = entryPath(current);
        child.hasDirectory = true;
        std::wstring pattern = child.directory + L"\\*";
        child.handle = UniqueFindHandle(FindFirstFileW(pattern.c_str(), &child.findData));
        // A subdirectory that cannot be searched is passed over as if it were a file.
        if (child.handle.valid()) {
            frames_.push_back(std::move(child));
            return *this;
        }
    }
    advance();
    return *this;
}

bool DirWalkerIterator::operator!=(const DirWalkerIterator& other) const
{
    if (recursive_ != other.recursive_) return true;
    if (frames_.size() != other.frames_.size()) return true;
    for (size_t i = 0; i < frames_.size(); ++i) {
        if (frames_[i].directory != other.frames_[i].directory) return true;
        if (lstrcmpW(frames_[i].findData.cFileName, other.frames_[i].findData.cFileName) != 0) return true;
    }
    return false;
}

void DirWalkerIterator::cleanup()
{
    try {
        for (Frame& frame : frames_) {
            if (listener_ != nullptr)
                listener_->searchClosed(frame.directory, frame.findData.cFileName,
                                           static_cast<uint32_t>(reinterpret_cast<uintptr_t>(frame.handle.get())));
            frame.handle.reset();
        }
    } catch (...) {
        frames_.clear();
        throw;
    }
    frames_.clear();
}
