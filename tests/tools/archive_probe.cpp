// Drives the quarantine archive as the cleaner does, for the end-to-end test:
//   archive_probe.exe <archive> <input> <output>
// Opens the global archive on <archive> (append false, the archive password),
// then for every line "<prefix hex> <content hex>" of <input> (UTF-16LE code
// units as hexadecimal bytes; "-" for an empty text) calls backupToArchive
// and copies the archive file as it is on disk to "<archive>.<n>" (n from 1).
// <output> receives "open <0|1>" and one line "<n> <0|1> <digests kept>" per
// backup.
#include "archive/Zipper.h"
#include "cleaner/composition/DrevanixCleaner.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::wstring fromHex(const std::string& hex)
{
    std::wstring out;
    if (hex == "-") return out;
    for (size_t i = 0; i + 4 <= hex.size(); i += 4) {
        unsigned lo = 0, hi = 0;
        std::sscanf(hex.substr(i, 2).c_str(), "%2x", &lo);
        std::sscanf(hex.substr(i + 2, 2).c_str(), "%2x", &hi);
        out.push_back(static_cast<wchar_t>(lo | (hi << 8)));
    }
    return out;
}

bool readLines(const std::wstring& path, std::vector<std::string>& lines)
{
    FILE* f = _wfopen(path.c_str(), L"rb");
    if (!f) return false;
    std::string all;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) all.append(buffer, n);
    std::fclose(f);
    size_t at = 0;
    while (at < all.size()) {
        size_t end = all.find('\n', at);
        if (end == std::string::npos) end = all.size();
        std::string line = all.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
        at = end + 1;
    }
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: archive_probe <archive> <input> <output>\n");
        return 2;
    }
    std::wstring archive = argv[1];
    std::vector<std::string> lines;
    if (!readLines(argv[2], lines)) return 3;
    FILE* out = _wfopen(argv[3], L"wb");
    if (!out) return 4;

    ConsoleHandler console;
    LogFile log;
    utils::ZipperSafe zip;
    report::RunReport report;
    RunSinks sinks{console, log, zip, report};
    bool opened = zip.open(archive, false, kArchivePassword);
    std::fprintf(out, "open %d\n", opened ? 1 : 0);
    DrevanixCleaner cleaner(sinks, SystemFacts());
    int index = 0;
    for (const std::string& line : lines) {
        size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        std::wstring prefix = fromHex(line.substr(0, space));
        std::wstring content = fromHex(line.substr(space + 1));
        bool stored = !cleaner.findings.backupToArchive(prefix, content).empty();
        ++index;
        std::fprintf(out, "%d %d %u\n", index, stored ? 1 : 0,
                     static_cast<unsigned>(cleaner.findings.archivedDigests.size()));
        std::wstring snapshot = archive + L"." + std::to_wstring(index);
        CopyFileW(archive.c_str(), snapshot.c_str(), FALSE);
    }
    std::fclose(out);
    return 0;
}
