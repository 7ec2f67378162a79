#pragma once
// A file's whole content, read as it is now.
#include <cstdint>
#include <string>
#include <vector>

// Reads `path` (a link or junction is opened as itself, never followed;
// others may go on reading, writing or deleting it meanwhile) to its end
// into `content`. False, with `content` unspecified, when it cannot be
// opened or read, or holds more than `limit` bytes. Throws std::bad_alloc
// when memory runs out.
bool readFileContent(const std::wstring& path, uint64_t limit, std::vector<uint8_t>& content);
