#pragma once
// The log records and report entries of the registry layer's take-overs and
// of the security it puts back:
//   "INFO: Took over key [<key>] (owner and access list were <SDDL>)"
//   "INFO: Restored the owner and access list of key [<key>]"
//   "INFO: Key [<key>] shut Administrators and SYSTEM out: it now has only the entries its parent passes down"
//   "WARNING: Key [<key>] shuts Administrators and SYSTEM out and its parent passes down nothing that lets them
//    in: its owner and access list were put back as found"
//   "ERROR: Could not restore the owner and access list of key [<key>] (status 0x<8 hex digits>)"
// A failed put-back is counted (Records::securityFailures) and fails the run
// that made it. A refused log write throws LoggerException.
#include "cleaner/traversal/ScanRecords.h"
#include "platform/registry/KeySecurityEvents.h"

// While it lives, the take-overs and put-backs of the run of `records`
// (Records::takeOvers) are written to `records`; the listener before it is
// told again once it goes.
class KeySecurityRecords {
public:
    explicit KeySecurityRecords(scanlog::Records& records);
    ~KeySecurityRecords();
    KeySecurityRecords(const KeySecurityRecords&) = delete;
    KeySecurityRecords& operator=(const KeySecurityRecords&) = delete;

private:
    scanlog::Records& records_;
    KeySecurityListener before_;
};
