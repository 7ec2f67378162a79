#pragma once
// The registry traversal: the scans name a root key, a registry view and a
// callback; a visitor opens the key in the machine hive or in every loaded
// user hive, walks its subkeys or values, calls the callback for each item
// and carries out its answer (keep, rewrite or delete the value, delete the
// subkey tree) through the change path it is given (ChangePath.h).
//
// A key that is not there is skipped silently; one that exists but stays
// unreadable after the take-over is skipped with an ERROR record naming it
// and the status, as is a value or key that could not be changed or deleted
// (RegistryFailures.h). Names of a key's subkeys and values are collected
// completely before the first callback for that key runs. A callback that
// throws passes through unhandled; the key objects on the stack close their
// handles.
//
// The run report (report/RunReport.h): the findings a callback describes
// are held with the change it asks for (scanlog::HeldChange); the value
// editor gives value findings the value's type and marks a multi-string
// that keeps other strings as rewritten, and they are noted once the change
// was tried, failed when the registry refused it.
// RegistryKey.fullPath always holds the key's full native path.
//
// Symbolic links: every key a visitor opens is opened as itself when its
// last path step is a link, so a walk never passes through a link and a
// removal deletes the link, never its target. The one link followed is a
// user's SOFTWARE\Classes that points at that user's own "<hive>_Classes"
// hive (as Windows sets it up at sign-in); the class hive is then opened by
// its own name.
#include "cleaner/traversal/RegistryKey.h"
#include "cleaner/traversal/ValueStrings.h"
#include "platform/system/TargetMachine.h"

#include <cstdint>
#include <string>
#include <vector>

class ChangePath;
namespace scanlog {
class Records;
}

// Names of the loaded user hives: the subkeys of \Registry\User whose name
// does not contain "_Classes" (the default profile's hive included), in
// enumeration order. Empty when \Registry\User cannot be opened (an ERROR
// record in `records`, as for every key below that cannot be opened).
std::vector<std::wstring> loadedUserHives(scanlog::Records& records);
// The user hives of `machine`: live, as above; offline, the hives of the
// installation's own users that the run mounted (TargetMachine::userHives).
std::vector<std::wstring> loadedUserHives(const TargetMachine& machine, scanlog::Records& records);

// Native key paths: "\Registry\Machine\" + subpath and
// "\Registry\User\" + hive + "\" + subpath.
std::wstring machineKeyPath(const std::wstring& subpath);
std::wstring userKeyPath(const std::wstring& hive, const std::wstring& subpath);

// Opens a machine / user key the way the visitors do: NativeRegistryEx open
// (with take-over) of the full native path, parent null, a link at the last
// step opened as itself; user paths below SOFTWARE\Classes are read from the
// class hive the user's Classes link names. RegistryKey.opened is set
// accordingly; the result is that flag.
bool openMachineKey(scanlog::Records& records, RegistryKey& key, uint32_t access, const std::wstring& subpath);
// The same in `machine` (TargetMachine::machineKeyPath: offline, the key of
// the mounted hive, its 32-bit view the hive's own Wow6432Node keys).
bool openMachineKey(const TargetMachine& machine, scanlog::Records& records, RegistryKey& key, uint32_t access,
                    const std::wstring& subpath);
// The full native paths at which the user visitors read `subpath` in
// `hive`: the one user key path, or for a path below SOFTWARE\Classes the
// hive's own SOFTWARE\Classes (unless it is a link) and the class hive
// "<hive>_Classes" when one is mounted (the only link target followed).
std::vector<std::wstring> userKeyPaths(scanlog::Records& records, uint32_t access, const std::wstring& hive,
                                       const std::wstring& subpath);
bool openUserKey(scanlog::Records& records, RegistryKey& key, uint32_t access, const std::wstring& hive,
                 const std::wstring& subpath);

// ---- visitors ---------------------------------------------------------------
// `access` is passed unchanged to every key opened, children included.
// Each visitor has a form that names the machine whose hives it visits
// (TargetMachine.h); the form without one visits the live machine, as the
// run's system facts describe it (Records::system).

// forEachSubkey on the key in every loaded user hive.
void forEachUserSubkey(ChangePath& changes, uint32_t access, const std::wstring& subpath, SubkeyCallback cb);
// forEachValue on the key in every loaded user hive.
void forEachUserValue(ChangePath& changes, uint32_t access, const std::wstring& subpath, ValueStringCallback cb);
// In every loaded user hive: sets the key's tag to `tag` and runs
// processValueStrings on the default value. Remove if any hive answered
// Remove, else Modified if any answered Modified, else Keep.
VisitResult forEachUserDefaultValue(ChangePath& changes, uint32_t access, const std::wstring& subpath, ValueStringCallback cb,
                                    const std::wstring& tag);
// In every loaded user hive: opens SOFTWARE\Classes, sets its tag to
// `tag` and runs forEachSubkeyDefaultValue (empty value name) with
// `associationCheck`.
void forEachUserClassDefault(ChangePath& changes, uint32_t access, const std::wstring& tag, ValueStringCallback associationCheck);
// In every loaded user hive: calls `check` with the key and its path; on
// Remove deletes the key tree (a failed deletion gets its ERROR record).
void forEachUserKeyCheck(ChangePath& changes, uint32_t access, const std::wstring& subpath, KeyCheckCallback check);
// forEachSubkey on the machine key; NotProcessed when it cannot be opened.
VisitResult forEachMachineSubkey(ChangePath& changes, uint32_t access, const std::wstring& subpath, SubkeyCallback cb);
// forEachValue on the machine key.
void forEachMachineValue(ChangePath& changes, uint32_t access, const std::wstring& subpath, ValueStringCallback cb);

// The visitors above in the hives of `machine`.
void forEachUserSubkey(const TargetMachine& machine, ChangePath& changes, uint32_t access, const std::wstring& subpath,
                       SubkeyCallback cb);
void forEachUserValue(const TargetMachine& machine, ChangePath& changes, uint32_t access, const std::wstring& subpath,
                      ValueStringCallback cb);
VisitResult forEachUserDefaultValue(const TargetMachine& machine, ChangePath& changes, uint32_t access,
                                    const std::wstring& subpath, ValueStringCallback cb, const std::wstring& tag);
void forEachUserClassDefault(const TargetMachine& machine, ChangePath& changes, uint32_t access,
                             const std::wstring& tag, ValueStringCallback associationCheck);
void forEachUserKeyCheck(const TargetMachine& machine, ChangePath& changes, uint32_t access,
                         const std::wstring& subpath, KeyCheckCallback check);
VisitResult forEachMachineSubkey(const TargetMachine& machine, ChangePath& changes, uint32_t access,
                                 const std::wstring& subpath, SubkeyCallback cb);
void forEachMachineValue(const TargetMachine& machine, ChangePath& changes, uint32_t access,
                         const std::wstring& subpath, ValueStringCallback cb);

// ---- key-level operations -------------------------------------------------------

// Opens every subkey (children that cannot be opened are skipped) and calls
// `cb`; on Remove deletes the child's tree. Keep when all were visited;
// NotProcessed when a deletion failed (the remaining subkeys are not visited).
VisitResult forEachSubkey(ChangePath& changes, RegistryKey& key, SubkeyCallback cb);
// processValueStrings on every value of the key. NotProcessed when the key is
// not opened or `cb` is null, else Keep.
VisitResult forEachValue(ChangePath& changes, RegistryKey& key, ValueStringCallback cb);
// For every subkey: opens it, copies this key's tag into it and runs
// processValueStrings on `valueName` with `associationCheck`; on Remove
// deletes the subkey's tree (the value is not rewritten first: it goes with
// the tree, and the check's records wait for that deletion). Keep, or NotProcessed when a deletion failed.
VisitResult forEachSubkeyDefaultValue(ChangePath& changes, RegistryKey& key, const std::wstring& valueName,
                                      ValueStringCallback associationCheck);
