// regvisit: runs one value visitor of the registry traversal inside a Wine
// prefix with a callback that removes every string containing a marker, so
// end-to-end tests can check what a scan leaves behind.
//
//   regvisit.exe machine|user 32|64 SUBPATH MARKER
//
// "machine" runs forEachMachineValue, "user" forEachUserValue, with
// scanAccess32 or scanAccess64. Prints one UTF-8 line per string handed to
// the callback: key path, TAB, value name as UTF-16LE hex ("-" for the
// default value), TAB, the string as the callback saw it, TAB, "remove" or
// "keep". Exit code 0, or 2 on a usage error.
#include "platform/system/SystemFacts.h"
#include "cleaner/traversal/RegistryTraversal.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include "cleaner/traversal/ChangePath.h"

namespace {
// The walks change the scratch keys directly: no undo journal here. Their
// records go to a log that is never opened.
LogFile recordsLog;
report::RunReport recordsReport;
scanlog::Records records(recordsLog, recordsReport);
ChangePath changes(records);
}  // namespace

namespace {

std::string utf8(const std::wstring& text)
{
    int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(length, '\0');
    if (length > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], length, nullptr, nullptr);
    return out;
}

std::string hex(const std::wstring& text)
{
    if (text.empty()) return "-";
    std::string out;
    char byte[3];
    for (wchar_t c : text) {
        std::snprintf(byte, sizeof byte, "%02x", c & 0xFF);
        out += byte;
        std::snprintf(byte, sizeof byte, "%02x", (c >> 8) & 0xFF);
        out += byte;
    }
    return out;
}

VisitResult removeMarked(RegistryKey& key, const std::wstring& valueName, std::wstring& text,
                         const std::wstring& marker)
{
    const bool remove = text.find(marker) != std::wstring::npos;
    std::printf("%s\t%s\t%s\t%s\n", utf8(key.key.path).c_str(), hex(valueName).c_str(), utf8(text).c_str(),
                remove ? "remove" : "keep");
    return remove ? Remove : Keep;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 5 || (std::wcscmp(argv[2], L"32") != 0 && std::wcscmp(argv[2], L"64") != 0)) {
        std::fprintf(stderr, "usage: regvisit machine|user 32|64 SUBPATH MARKER\n");
        return 2;
    }
    records.system = querySystemFacts();
    const uint32_t access = std::wcscmp(argv[2], L"32") == 0 ? scanAccess32 : scanAccess64;
    const std::wstring subpath = argv[3];
    const std::wstring marker = argv[4];
    auto check = [&marker](RegistryKey& key, const std::wstring& valueName, std::wstring& text, const std::wstring&) {
        return removeMarked(key, valueName, text, marker);
    };
    if (std::wcscmp(argv[1], L"machine") == 0) forEachMachineValue(changes, access, subpath, check);
    else if (std::wcscmp(argv[1], L"user") == 0) forEachUserValue(changes, access, subpath, check);
    else return 2;
    std::fflush(stdout);
    return 0;
}
