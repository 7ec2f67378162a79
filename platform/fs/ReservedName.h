#pragma once
// A name a run writes one of its own files under (its log, archive, report
// or undo journal), taken at the run's start. The file is created new (never
// over an existing file, never through a link planted at the name: any
// existing name makes the creation fail), owned by Administrators with an
// access list that lets only Administrators and SYSTEM in, and held open
// without sharing deletion for as long as the object lives. No one can then
// delete, rename or replace it, so the run's writers, which open it by name
// to write it, reach this very file.
#include "base/HandleKinds.h"

#include <string>

class ReservedName {
public:
    ReservedName() = default;
    // Gives the name back (as release(false)).
    ~ReservedName();
    ReservedName(const ReservedName&) = delete;
    ReservedName& operator=(const ReservedName&) = delete;

    // Creates the empty file at `path` and holds it. False when that failed:
    // `taken` tells whether something already has the name (a file, a
    // folder or a link); `error` is the system's error.
    bool reserve(const std::wstring& path, bool& taken, unsigned long& error);
    // Stops holding the file. With `removeIfEmpty`, a file the run never
    // wrote to is deleted first (a run that changed nothing leaves no
    // journal).
    void release(bool removeIfEmpty);

    bool held() const { return handle_.valid(); }
    const std::wstring& path() const { return path_; }

private:
    UniqueFileHandle handle_;
    std::wstring path_;
};
