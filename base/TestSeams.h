#pragma once
// Fault-injection seams for the test build of the program. In the product
// (DREVANIX_TEST_SEAMS undefined) every seam is compiled out and reads
// nothing; in the test build a seam is an environment variable whose name
// starts with DREVANIX_SEAM_.
#include <string>

namespace seams {

#ifdef DREVANIX_TEST_SEAMS
// The value of DREVANIX_SEAM_<name>, empty when unset.
std::wstring value(const wchar_t* name);
inline bool enabled(const wchar_t* name) { return !value(name).empty(); }
#else
inline std::wstring value(const wchar_t*) { return std::wstring(); }
inline bool enabled(const wchar_t*) { return false; }
#endif

}  // namespace seams
