#pragma once
// What names this machine in files that may be read on another one: the
// installation's machine GUID and the computer name.
#include <string>

namespace host {

// The REG_SZ value MachineGuid of
// \Registry\Machine\SOFTWARE\Microsoft\Cryptography, read in the 64-bit view
// (so a 32-bit run on 64-bit Windows sees the machine's own value), as
// stored: the text up to its first NUL, an odd last byte dropped. Empty when
// the key or value cannot be read or the value is not REG_SZ.
std::wstring machineGuid();

// The NetBIOS computer name (GetComputerNameW); empty when it cannot be read.
std::wstring computerName();

}  // namespace host
