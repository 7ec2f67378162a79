#pragma once
// What a native registry operation answered, without the status codes: the
// callers above the registry layer decide by kind, and keep the code only to
// name it in a record.
#include <cstdint>

class [[nodiscard]] RegistryResult {
public:
    enum class Kind {
        Success,
        NotFound,      // the key or value is not there (or an enumeration ended)
        AccessDenied,  // the system refused the requested rights
        Other,         // any other failure
        NotTried,      // the caller did not make the call (see notTried)
        Changed,       // the caller did not make the call (see changedSinceRead)
        NoSuchPath,    // the caller did not make the call (see noSuchPath)
    };

    RegistryResult() = default;
    // The answer of a native service (negative: failure).
    static RegistryResult fromStatus(long status)
    {
        RegistryResult result;
        result.code_ = status;
        if (status >= 0)
            result.kind_ = Kind::Success;
        else if (status == static_cast<long>(0xC0000034) || status == static_cast<long>(0xC000003A) ||
                 status == static_cast<long>(0x8000001A))
            result.kind_ = Kind::NotFound;  // object name / path not found, no more entries
        else if (status == static_cast<long>(0xC0000022))
            result.kind_ = Kind::AccessDenied;
        else
            result.kind_ = Kind::Other;
        return result;
    }

    // A change the caller did not try: what it would take away could not be
    // kept first. It carries no code of the system's.
    static RegistryResult notTried()
    {
        RegistryResult result;
        result.kind_ = Kind::NotTried;
        return result;
    }

    // A change the caller did not try: the item no longer held what the
    // change was decided on. It carries no code of the system's.
    static RegistryResult changedSinceRead()
    {
        RegistryResult result;
        result.kind_ = Kind::Changed;
        return result;
    }

    // A key the caller could not name: its path leads to no key of the
    // registry it can open. It carries no code of the system's.
    static RegistryResult noSuchPath()
    {
        RegistryResult result;
        result.kind_ = Kind::NoSuchPath;
        return result;
    }

    Kind kind() const { return kind_; }
    bool ok() const { return kind_ == Kind::Success; }
    bool failed() const { return kind_ != Kind::Success; }
    bool notFound() const { return kind_ == Kind::NotFound; }
    bool accessDenied() const { return kind_ == Kind::AccessDenied; }
    bool wasNotTried() const { return kind_ == Kind::NotTried; }
    bool wasChangedSinceRead() const { return kind_ == Kind::Changed; }
    bool namedNoKey() const { return kind_ == Kind::NoSuchPath; }
    // A tree deleted too deep for the bound of deleteTree (nothing of it was
    // deleted).
    bool treeTooDeep() const { return code_ == static_cast<long>(0xC00000FD); }
    // The key held was deleted by another handle since it was opened.
    bool keyDeleted() const { return code_ == static_cast<long>(0xC000017C); }
    // The system's own code, to name the failure in a record; 0 on success
    // and for a change not tried.
    long code() const { return code_; }

private:
    Kind kind_ = Kind::Success;
    long code_ = 0;
};
