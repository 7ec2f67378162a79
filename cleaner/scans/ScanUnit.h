#pragma once
// The base of the sub-scans that are classes: the context they run in, and
// the parts of it every check uses, under short names.
#include "cleaner/scans/ScanContext.h"

class ScanUnit {
protected:
    explicit ScanUnit(ScanContext& context)
        : context(context),
          machine(context.machine),
          records(context.records),
          changes(context.changes),
          findings(context.findings),
          executor(context.executor)
    {
    }

    using Verdict = Findings::Verdict;
    using Level = Findings::Level;
    using Claim = Findings::Claim;
    using ArchiveCopy = Findings::ArchiveCopy;

    ScanContext& context;
    const TargetMachine& machine;
    scanlog::Records& records;
    ChangePath& changes;
    Findings& findings;
    FindingExecutor& executor;
};
