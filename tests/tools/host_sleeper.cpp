// A stand-in for a script host process: it sleeps for the given number of
// seconds (default 120) and ends with code 0. Tests run copies of it under
// the host names (dllhost.exe, regsvr32.exe) and check who terminated it.
//
//   host_sleeper.exe [seconds] [file to hold open without sharing]
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv)
{
    unsigned long seconds = argc > 1 ? std::wcstoul(argv[1], nullptr, 10) : 120;
    HANDLE held = INVALID_HANDLE_VALUE;
    if (argc > 2) {
        held = CreateFileW(argv[2], GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (held == INVALID_HANDLE_VALUE) return 3;
    }
    Sleep(seconds * 1000);
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    return 0;
}
