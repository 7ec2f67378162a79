#pragma once
// File extensions that are not the threat's own: those the machine's classes
// define and those every Windows has. The threat may bind such an extension
// to its class; its binding is removed, but files with that extension are
// the user's, and they never lead the cleaner to delete files, folders or
// startup records.
#include "platform/system/TargetMachine.h"

#include <string>

// `extension` with its leading dot (".txt"), compared ignoring case.
// Looks up SOFTWARE\Classes\<extension> of the machine being cleaned
// (TargetMachine::machineKeyPath) in both registry views, then the
// built-in list.
bool isSystemExtension(const TargetMachine& machine, const std::wstring& extension);

// Only the built-in list (executables, shortcuts, documents, text, images,
// archives, scripts).
bool isWellKnownExtension(const std::wstring& extension);
