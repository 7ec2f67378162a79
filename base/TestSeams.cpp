/*
 * Reads DREVANIX_SEAM_<name> into a 1024-character buffer; an unset, empty or too-long value reads
 * as empty.
 */
#include "base/TestSeams.h"

#ifdef DREVANIX_TEST_SEAMS
#include <windows.h>

namespace seams {

std::wstring value(const wchar_t* name)
{
    std::wstring full = std::wstring(L"DREVANIX_SEAM_") + name;
    wchar_t buffer[1024];
    DWORD n = GetEnvironmentVariableW(full.c_str(), buffer, 1024);
    if (n == 0 || n >= 1024) return std::wstring();
    return std::wstring(buffer, n);
}

}  // namespace seams
#endif
