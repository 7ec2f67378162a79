#pragma once
// The mark of a running instance of the program: a named mutex that only
// Administrators and SYSTEM may open, kept open until the process ends.
#include <string>

enum class InstanceMark {
    Marked,         // this process holds the name now (or the system made no mutex)
    AlreadyRunning  // another process holds the name, or it is shut to this one
};

// Creates the mutex `name` (its namespace prefix included) and leaves it
// open for the rest of the process.
[[nodiscard]] InstanceMark markInstance(const std::wstring& name);
