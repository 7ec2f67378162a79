#pragma once
// Printable strings of a binary file (shortcuts in the startup folders).
//
// A printable unit is a value from 0x20 to 0x7E. The file is read as three
// unit sequences, in this order: its bytes; little-endian 16-bit units from
// offset 0 (an odd last byte ignored); little-endian 16-bit units from
// offset 1, followed by one zero unit when the file size is even. In each
// sequence a run of consecutive printable units of at least 4 units that is
// ended by a non-printable unit is one string; a run still open at the end
// of a sequence is not a string.
//
// The file is read once, in chunks: memory does not grow with the file size
// (only with the strings handed back).
#include <string>
#include <vector>

// Appends the strings of the file to `strings`: those of the byte sequence
// first, then the even 16-bit ones, then the odd 16-bit ones. False, with
// `strings` unchanged, when the file could not be opened or fully read
// (true also when nothing was found).
bool extractStrings(const std::wstring& path, std::vector<std::wstring>& strings);

// Whether one of the file's strings (as extractStrings gives them) contains
// one of `needles` (case-sensitive substring; empty needles are ignored).
// Stops reading at the first such string. Memory is bounded by the longest
// needle, whatever the length of the strings. False, with `found` unchanged,
// when the file could not be opened or read up to the point of the decision.
bool fileStringsContain(const std::wstring& path, const std::vector<std::wstring>& needles, bool& found);
// The same for a file opened through its folder (Folder.h), read from where
// it stands.
class ReadableFile;
bool fileStringsContain(ReadableFile& file, const std::vector<std::wstring>& needles, bool& found);
