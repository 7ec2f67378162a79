#pragma once
// A registry key with everything below it, as the undo journal keeps it:
// read from the registry, written back, and compared with what is there.
// Links are kept as links (their target), never followed.
#include "archive/UndoRecords.h"
#include "platform/registry/NativeRegistryEx.h"

#include <string>

// Reads the open `key` (it needs query, enumerate and read-control rights)
// with its subkeys into `node`; `name` is the key's own last path step. A
// key is recorded volatile when the system says so (NativeRegistry::
// queryVolatile; one that does not tell records every key persistent).
// The key's security is `security` when given (what a taken-over key held
// before), else read from the key. Subkeys are opened as themselves with
// read rights in the key's view, plainly, with backup semantics or taken
// over in the run of `key`'s take-overs (NativeRegistryEx::takeOvers; each
// subkey's node holds the security it had before). A subkey taken over is handed to `holder` when one is given (it
// stays taken over while `holder` holds its key: the deletion that follows
// meets it open), else given back once read. False when any part cannot be
// read or the tree is deeper than the journal carries; `node` is then
// incomplete.
bool readKeySnapshot(NativeRegistryEx& key, const std::wstring& name, const SecurityBytes* security,
                     UndoKeyNode& node, NativeRegistryEx* holder = nullptr);

// Creates the key `node` describes at `path` (a full native path whose
// parent exists; `view` the registry view bits) with its class, volatility,
// values and subkeys (keys that exist already are opened and their values
// overwritten); a link is created as a link to its target. Each key gets its
// security last, after everything below it is in place. False at the first
// step that fails (what was made stays); `failedAt` names that key.
bool writeKeySnapshot(const std::wstring& path, uint32_t view, const UndoKeyNode& node, std::wstring& failedAt);
