/*
 * Builds the parts of a run's file names: the executable's own file name, and a stamp of local
 * time and process id that a test build can fix.
 */
#include "app/RunNames.h"

#include "base/TestSeams.h"

#include <windows.h>

#include <cstdio>
#include <ctime>

std::wstring programFileName()
{
    wchar_t path[260] = {0};
    DWORD n = GetModuleFileNameW(nullptr, path, 260);
    if (n == 0) return std::wstring();
    // A return of 260 means the path was cut, so only 259 characters are kept.
    std::wstring full(path, n < 260 ? n : 259);
    size_t slash = full.rfind(L'\\');
    if (slash == std::wstring::npos) return std::wstring();
    return full.substr(slash + 1);
}

std::wstring formatRunStamp(int year, int month, int day, int hour, int minute, int second, unsigned long pid)
{
    wchar_t buffer[64];
    // buffer[63] is set because _snwprintf leaves no terminator when the text fills the buffer.
    _snwprintf(buffer, 64, L"%04d%02d%02d.%02d%02d%02d.%lu", year, month, day, hour, minute, second, pid);
    buffer[63] = 0;
    return buffer;
}

std::wstring makeRunStamp()
{
#ifdef DREVANIX_TEST_SEAMS
    // Test build only: DREVANIX_SEAM_RUN_STAMP fixes the stamp (and the
    // process id in it), so that a test can plant things at the run's names.
    const std::wstring fixed = seams::value(L"RUN_STAMP");
    if (!fixed.empty()) return fixed;
#endif
    __time64_t now = _time64(nullptr);
    struct tm local = {};
    // A time outside the accepted range, or one _localtime64 cannot convert, leaves every field
    // zero.
    if (now >= 0 && now <= 0x700000000LL) {
        if (struct tm* converted = _localtime64(&now)) local = *converted;
    }
    return formatRunStamp(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                          local.tm_sec, GetCurrentProcessId());
}
