#pragma once
// What a file-system operation of Folder.h answered, without the status
// codes: the callers above decide by kind, and keep the code only to name it
// in a record ("status 0xC0000043").
#include <cstdint>
#include <string>

class [[nodiscard]] FileResult {
public:
    enum class Kind {
        Success,
        NotFound,          // the item is not there
        AccessDenied,      // the system refused the requested rights
        SharingViolation,  // another process holds the item without sharing it
        NotEmpty,          // a directory that still holds entries
        Link,              // a junction, symbolic link or mount point (or a name that leads elsewhere)
        Exists,            // an item of that name is already there
        Other,             // any other failure
        NotTried,          // the caller did not make the call: the item could not be kept first
        NoSuchPath,        // the caller did not make the call: the path names no item in a folder
    };

    FileResult() = default;
    // The answer of a native file service (negative: failure).
    static FileResult fromStatus(long status);
    // A step that would have gone through a link: nothing was opened.
    static FileResult link();
    // Failures of the caller's own, with no code of the system's.
    static FileResult notTried();
    static FileResult noSuchPath();

    Kind kind() const { return kind_; }
    bool ok() const { return kind_ == Kind::Success; }
    bool failed() const { return kind_ != Kind::Success; }
    bool notFound() const { return kind_ == Kind::NotFound; }
    bool isLink() const { return kind_ == Kind::Link; }
    // The system's own code, to name the failure in a record; 0 on success.
    long code() const { return code_; }
    // "status 0x" and the code in 8 upper-case hex digits; for the
    // caller's own failures, what they were.
    std::wstring text() const;

private:
    Kind kind_ = Kind::Success;
    long code_ = 0;
};
