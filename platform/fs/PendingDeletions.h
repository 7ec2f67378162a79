#pragma once
// The restart's pending file operations (the PendingFileRenameOperations
// value of the session manager, a multi-string of source and target pairs;
// an empty target deletes the source at the next restart).
#include <string>

// Takes back the deletion of `path` that MoveFileExW registered (source
// "\??\" + path, empty target): every such pair goes, everything else stays
// byte for byte; the value is deleted when nothing is left in it.
// `removed` tells whether a pair went. False when the value exists but could
// not be read or written; a missing value is success with nothing removed.
bool cancelDeletionAtRestart(const std::wstring& path, bool& removed);
