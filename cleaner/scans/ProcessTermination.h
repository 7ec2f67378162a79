#pragma once
// The threat's running processes: the COM surrogate and registration hosts
// (by image name), and every process whose command line is the threat's
// (by content, whatever its image name and account). While they run they
// write back what the cleaning removes.
#include "cleaner/scans/ScanContext.h"

// Cleaning: stops every COM surrogate and registration host that does not
// run as LocalSystem, and every process whose command line is the threat's,
// each through the change path with its records; then lists the processes
// again and stops what it missed, until a list shows none it could stop (a
// bounded number of rounds). A process of the threat that is the run
// itself, one of its ancestors or marked critical to the system is not
// stopped: its ERROR record says why, and the cleaning fails.
//
// Detection: reports every process whose command line is the threat's (a
// WARNING record with image, pid and command line, and a finding) and
// changes nothing. The hosts found by image name alone are not reported.
//
// Either mode: a process whose command line could not be read and whose
// image is a script host is a place not read (its ERROR record says why).
void sweepThreatProcesses(ScanContext& context);
