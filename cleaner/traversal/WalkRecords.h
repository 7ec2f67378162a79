#pragma once
// The log records of the directory walks: the walker tells, this writes.
//   "ERROR: consistency error: <attributes as 8 hex digits>"
//   "INFO: DirWalkerIterator::cleanup('<directory>', '<name>', <handle as 8 hex digits>)"
// A refused log write throws LoggerException out of the walk.
#include "log/LogFile.h"
#include "platform/fs/DirWalker.h"

// The listener that whoever drives a walk gives the walker (DirWalker.h):
// what the walk tells is written to `log`.
class WalkRecords : public IDirWalkerListener {
public:
    explicit WalkRecords(LogFile& log) : log_(log) {}
    WalkRecords(const WalkRecords&) = delete;
    WalkRecords& operator=(const WalkRecords&) = delete;

    void consistencyError(uint32_t attributes) override;
    void searchClosed(const std::wstring& directory, const std::wstring& currentName, uint32_t handleValue) override;

private:
    LogFile& log_;
};
