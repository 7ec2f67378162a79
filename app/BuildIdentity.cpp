/*
 * Exposes the compiled-in commit and whether it names a real commit.
 */
#include "app/BuildIdentity.h"

#include "base/BuildCommit.h"

#include <cstring>

const char* buildCommit() { return DREVANIX_COMMIT; }

bool buildCommitKnown() { return std::strcmp(DREVANIX_COMMIT, "unknown") != 0; }
