#pragma once
// The log records of the directory walks: the walker tells, this writes.
//   "ERROR: consistency error: <attributes as 8 hex digits>"
//   "INFO: DirWalkerIterator::cleanup('<directory>', '<name>', <handle as 8 hex digits>)"
// A refused log write throws LoggerException out of the walk.

// Points the walks' listener at the log (idempotent).
void installWalkRecords();
