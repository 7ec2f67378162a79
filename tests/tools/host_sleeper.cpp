// A stand-in for a script host process: it sleeps for the given number of
// seconds (default 120) and ends with code 0. Tests run copies of it under
// the host names (dllhost.exe, regsvr32.exe) and check who terminated it.
//
//   host_sleeper.exe [seconds] [--ready file] [--hold file] [--mutex name]
//
// --ready writes the process id (decimal) into the file once running;
// --hold keeps the file open without sharing for as long as it sleeps
// (exit code 3 when that file cannot be opened); --mutex creates and owns a
// mutex of that name for as long as it sleeps (exit code 4 when it cannot).
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv)
{
    unsigned long seconds = 120;
    const wchar_t* ready = nullptr;
    HANDLE held = INVALID_HANDLE_VALUE;
    for (int i = 1; i < argc; ++i) {
        if (std::wcscmp(argv[i], L"--ready") == 0 && i + 1 < argc) {
            ready = argv[++i];
        } else if (std::wcscmp(argv[i], L"--hold") == 0 && i + 1 < argc) {
            held = CreateFileW(argv[++i], GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                               nullptr);
            if (held == INVALID_HANDLE_VALUE) return 3;
        } else if (std::wcscmp(argv[i], L"--mutex") == 0 && i + 1 < argc) {
            if (CreateMutexW(nullptr, TRUE, argv[++i]) == nullptr) return 4;
        } else {
            seconds = std::wcstoul(argv[i], nullptr, 10);
        }
    }
    if (ready) {
        // Written under another name first, so that a reader never sees a
        // half-written file.
        std::wstring temporary = std::wstring(ready) + L".tmp";
        FILE* f = _wfopen(temporary.c_str(), L"w");
        if (f) {
            std::fprintf(f, "%lu", GetCurrentProcessId());
            std::fclose(f);
            MoveFileExW(temporary.c_str(), ready, MOVEFILE_REPLACE_EXISTING);
        }
    }
    Sleep(seconds * 1000);
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    return 0;
}
