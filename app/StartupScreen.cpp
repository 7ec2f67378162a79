#include "app/StartupScreen.h"

#include "base/CaseFolding.h"
#include "base/DynamicFunctions.h"
#include "base/HandleKinds.h"
#include "cleaner/RunSinks.h"
#include "log/Manipulators.h"
#include "log/Records.h"

#include <cstdio>
#include <cstring>

const wchar_t* const kBuildDate = L"Jun 24 2020";

namespace {

// The logo: a shield with a broom-stroke "D". '#' is painted as solid cyan,
// '@' as solid white, '*' in yellow, every other mark in bright cyan. The log
// gets the same characters without colours.
const wchar_t* const kLogo[] = {
    L"       _.-**-._",
    L"    .-'########'-.",
    L"    |##@@@@@#####|",
    L"    |##@@###@@###|",
    L"    |##@@###@@###|",
    L"    |##@@@@@#####|",
    L"     \\##########/",
    L"      '-.####.-'",
    L"         '--'",
};
const int kLogoLines = sizeof kLogo / sizeof kLogo[0];
const int kFirstTextLine = 3;  // the identification texts stand beside lines 3 to 5
const size_t kLogoWidth = 19;  // texts start at the same column on each line

// A console attribute has the foreground in its low four bits and the background in its high four.
// 0x33 and 0xFF have equal halves, so the cell shows as a solid block. A space maps to 7, the grey
// that text is reset to.
WORD colourOfMark(wchar_t c)
{
    switch (c) {
    case L'#': return 0x33;
    case L'@': return 0xFF;
    case L'*': return 14;
    case L' ': return 7;
    default: return 11;
    }
}

// Paints one logo line in runs of equal colour.
void paintLogoLine(RunSinks& sinks, const std::wstring& line)
{
    // Each pass takes the longest stretch with one attribute, so "    |##@@" becomes four writes:
    // the spaces (7), '|' (11), "##" (0x33) and "@@" (0xFF).
    size_t start = 0;
    while (start < line.size()) {
        const WORD colour = colourOfMark(line[start]);
        size_t end = start + 1;
        while (end < line.size() && colourOfMark(line[end]) == colour) ++end;
        sinks.console << ConsoleColor(colour) << line.substr(start, end - start);
        start = end;
    }
    // Back to grey, so the texts and the next line do not inherit the last run's colour.
    sinks.console << ConsoleColor(7);
}

void writeDescriptionLine(RunSinks& sinks, const std::wstring& label, const std::wstring& text)
{
    sinks.console << ConsoleColor(15) << label << text << ConsoleColor(7) << L"\r\n";
}

void logDescriptionLine(RunSinks& sinks, const std::wstring& label, const std::wstring& text)
{
    startInfo(sinks.log) << label << text << L"\r\n";
}

}  // namespace

void printBanner(RunSinks& sinks, const std::wstring& threatName, const std::wstring& version)
{
    sinks.console << L"\r\n";
    startRecord(sinks.log) << L"\r\n";

    struct IdLine {
        std::wstring text;
        WORD colour;
    };
    const IdLine ids[3] = {
        {threatName, 11},
        {L"Version: " + version, 15},
        {std::wstring(L"Built: ") + kBuildDate, 15},
    };
    for (int i = 0; i < kLogoLines; ++i) {
        std::wstring line = kLogo[i];
        const int id = i - kFirstTextLine;
        const bool hasText = id >= 0 && id < 3;
        paintLogoLine(sinks, line);
        if (hasText) {
            const std::wstring gap(kLogoWidth > line.size() ? kLogoWidth - line.size() : 0, L' ');
            const std::wstring spacing = gap + L"    ";
            sinks.console << spacing << ConsoleColor(ids[id].colour) << ids[id].text << ConsoleColor(7);
            // The log line gets the same spacing, so its texts line up as on the console.
            line += spacing + ids[id].text;
        }
        sinks.console << L"\r\n";
        startRecord(sinks.log) << line << L"\r\n";
    }
}

std::wstring osLine(const OsVersionInfo& version)
{
    wchar_t text[128];
    _snwprintf(text, 128, L"OS: %u.%u.%u SP%u", version.major, version.minor, version.build,
               static_cast<unsigned>(version.servicePackMajor));
    // _snwprintf leaves the buffer unterminated when the text fills it, so the last unit is forced
    // to zero.
    text[127] = 0;
    return text;
}

void printSystemDescription(RunSinks& sinks, const OsVersionInfo& version)
{
    const std::wstring os = osLine(version);
    // Any product type other than 1 is reported as Server.
    const std::wstring product = version.productType == 1 ? L"Workstation" : L"Server";

    writeDescriptionLine(sinks, os, L"");
    logDescriptionLine(sinks, os, L"");
    writeDescriptionLine(sinks, L"Product Type: ", product);
    logDescriptionLine(sinks, L"Product Type: ", product);
    sinks.console << ConsoleColor(15) << L"WoW64: " << LogBoolean(isWow64()) << ConsoleColor(7) << L"\r\n";
    startInfo(sinks.log) << L"WoW64: " << LogBoolean(isWow64()) << L"\r\n";
    writeDescriptionLine(sinks, L"Machine guid: ", machineGuid());
    logDescriptionLine(sinks, L"Machine guid: ", machineGuid());
}

std::wstring machineGuid()
{
    UniqueRegKey key;
    if (dyn::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Cryptography", 0,
                           KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.receive()) != ERROR_SUCCESS)
        return std::wstring();
    // Two bytes more than offered stay zero, so the text is always terminated.
    wchar_t buffer[1024];
    std::memset(buffer, 0, sizeof buffer);
    DWORD type = 0;
    DWORD size = sizeof buffer - 2;
    // A value of another type, or one too large for the buffer, gives an empty result.
    // REG_EXPAND_SZ text is taken as stored, without expansion.
    if (dyn::RegQueryValueExW(key.get(), L"MachineGuid", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return std::wstring();
    return asciiUpper(buffer);
}
