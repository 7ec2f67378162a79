#pragma once
// /v: what an administrator needs to tell which program this is, printed on
// standard output before the run looks at anything (no log, archive, report
// or journal is created, no system fact is read):
//
//   Version: 1.0.3.0
//   Commit: <the commit's 40 hexadecimal digits, or "unknown">
//   SHA-256: <the digest of the program's file as it is on disk>
//
// The digest is the line of SHA256SUMS that a release lists for the file.
// Answers the exit code: 0, or 10 when the program's file could not be read
// (the third line then names the error). Never throws.
int showProgramVersion();
