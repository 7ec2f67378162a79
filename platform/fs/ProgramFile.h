#pragma once
// The running program's own file as it is on disk now: the path the system
// loaded it from and the SHA-256 of its bytes (what /v shows, for an
// administrator to compare with a release's SHA256SUMS).
#include "base/Sha256.h"

#include <cstdint>
#include <string>

struct ProgramFileDigest {
    // The full path the program was loaded from; empty when the system
    // would not tell it.
    std::wstring path;
    // The digest of the file's bytes, valid only when `error` is 0.
    uint8_t sha256[kSha256Size] = {};
    // 0, or the Win32 error that kept the path or the file from being read
    // (the digest is then all zeros).
    unsigned long error = 0;
};

// Reads the program's file to its end, opened by its path for reading only
// and shared, so that the system and others go on using it meanwhile, and
// hashes what was read. Never throws (memory that runs out is
// ERROR_NOT_ENOUGH_MEMORY).
ProgramFileDigest digestProgramFile();
