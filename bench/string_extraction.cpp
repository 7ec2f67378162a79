// Throughput of the shortcut string search and extraction on a sparse
// (all-zero) file and on a file full of short text runs.
#include "cleaner/patterns/StringExtraction.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Builds a path for the named scratch file directly inside the user's temp folder.
std::wstring scratchPath(const wchar_t* name)
{
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    return std::wstring(dir) + name;
}

// Creates or truncates the file and moves its end to `size` without writing any data, so every
// byte of the file reads as zero.
bool makeSparse(const std::wstring& path, uint64_t size)
{
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(size);
    bool ok = SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && SetEndOfFile(h);
    CloseHandle(h);
    return ok;
}

bool makeText(const std::wstring& path, uint64_t size)
{
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    // Repeats one short unit of text with zero and 0x01 bytes between its runs, then cuts the
    // block to exactly 1 MiB so that every write has the same length.
    std::string block;
    while (block.size() < 1024 * 1024) block += std::string("shortcut text ") + '\0' + "C\0:\0\\\0x\0" + '\x01';
    block.resize(1024 * 1024);
    bool ok = true;
    // Writes the file in whole blocks: 64 MiB takes 64 writes, and a size that is not a multiple
    // of 1 MiB gets rounded up. The loop stops at the first short or failed write.
    for (uint64_t done = 0; ok && done < size; done += block.size()) {
        DWORD written = 0;
        ok = WriteFile(h, block.data(), static_cast<DWORD>(block.size()), &written, nullptr) && written == block.size();
    }
    CloseHandle(h);
    return ok;
}

// Times the search and then the full extraction over the same file. The rate is the size in MiB
// over seconds: for example, 64 MiB in 0.5 s prints 128.0.
void measure(const char* label, const std::wstring& path, uint64_t size)
{
    LARGE_INTEGER frequency, start, stop;
    QueryPerformanceFrequency(&frequency);

    QueryPerformanceCounter(&start);
    bool found = false;
    // Only whether the search ran is printed; `found` is not reported.
    bool ok = fileStringsContain(path, {L".xyz", L"RegRead"}, found);
    QueryPerformanceCounter(&stop);
    double seconds = double(stop.QuadPart - start.QuadPart) / double(frequency.QuadPart);
    std::printf("%-28s search : %s, %7.2f s, %8.1f MB/s\n", label, ok ? "ok" : "failed", seconds,
                double(size) / (1024.0 * 1024.0) / seconds);

    QueryPerformanceCounter(&start);
    std::vector<std::wstring> strings;
    ok = extractStrings(path, strings);
    QueryPerformanceCounter(&stop);
    seconds = double(stop.QuadPart - start.QuadPart) / double(frequency.QuadPart);
    std::printf("%-28s extract: %s, %7.2f s, %8.1f MB/s, %u strings\n", label, ok ? "ok" : "failed", seconds,
                double(size) / (1024.0 * 1024.0) / seconds, static_cast<unsigned>(strings.size()));
    // Flushes so that each line appears before the next measurement, which can take seconds.
    std::fflush(stdout);
}

}  // namespace

int wmain()
{
    const uint64_t sparseSize = 2ull * 1024 * 1024 * 1024;
    const uint64_t textSize = 64ull * 1024 * 1024;
    std::wstring sparse = scratchPath(L"drevanix-bench-sparse.lnk");
    std::wstring text = scratchPath(L"drevanix-bench-text.lnk");
    if (makeSparse(sparse, sparseSize)) measure("2 GB sparse file", sparse, sparseSize);
    if (makeText(text, textSize)) measure("64 MB of short text runs", text, textSize);
    // Both files are deleted whether or not their measurement ran.
    DeleteFileW(sparse.c_str());
    DeleteFileW(text.c_str());
    return 0;
}
