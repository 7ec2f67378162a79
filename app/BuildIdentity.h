#pragma once
// What the program knows of its own build besides the version of project()
// (base/Version.h): the commit it was built from, which the build compiles
// in (cmake/BuildCommit.cmake). /v and the run report show it.

// The commit's 40 hexadecimal digits, or "unknown" for a program built from
// sources that were no git checkout and named no commit.
const char* buildCommit();

// False when buildCommit() is "unknown".
bool buildCommitKnown();
