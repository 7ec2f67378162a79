#pragma once
// Reading what a scheduled task runs: the Exec actions of a task's XML
// definition file (Command and Arguments), and the strings of the Actions
// record the Task Scheduler keeps of it in the registry (TaskCache). Both
// are read by explicit lengths; nothing is read past the data given.
#include <cstdint>
#include <string>
#include <vector>

// The text of a task file: UTF-16 (little- or big-endian, by its byte-order
// mark; little-endian without one when its second byte is zero), else
// UTF-8 (an invalid sequence becomes U+FFFD). A trailing odd byte of UTF-16
// is dropped.
std::wstring taskFileText(const std::vector<uint8_t>& bytes);

// One Exec action: the program and its arguments, character references
// and CDATA sections resolved, white space around each trimmed.
struct TaskExec {
    std::wstring command;
    std::wstring arguments;
};

// Every Exec element of a task definition, in order (an element's namespace
// prefix aside). Comments, processing instructions and declarations are
// skipped; an element left open at the end of the text still counts.
std::vector<TaskExec> taskExecActions(const std::wstring& xml);

// The UTF-16 strings an Actions record holds, in order: each one stored as
// a 32-bit byte count followed by that many bytes of text of printable
// characters. What lies between them (the record's version, each action's
// kind and flags) is passed over.
std::vector<std::wstring> actionRecordStrings(const std::vector<uint8_t>& record);
