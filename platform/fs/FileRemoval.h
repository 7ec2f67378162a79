#pragma once
// What became of a file or directory the cleaning removed.

enum class RemovalOutcome {
    Removed,             // gone now
    ScheduledAtRestart,  // still there, registered for deletion at the next restart
    Failed,              // neither removed nor registered
};
