#pragma once
// The content test of every place whose data is a command line: the
// autorun values' whole-text tests first (a variant script still names its
// key), then the processes' command-line test anywhere after a separator.
#include "cleaner/scans/MaliciousContent.h"

#include <string>

// Where the threat's command starts in `text`: 0 when the whole text is the
// threat's, the start of a command appended to genuine data, npos when the
// threat's command is not there. The further key names a script found
// names go to `xswKeyNames`.
size_t familyCommandPart(ScanContext& context, const std::wstring& text, XswKeyNames& xswKeyNames);

// A command split in two (a program and its arguments) as one line: the
// two joined with a space; the program alone when there are no arguments.
std::wstring joinedCommand(const std::wstring& program, const std::wstring& arguments);
