// The startup screen: the description's OS line, the machine GUID and the
// banner with its log records.
#include "app/StartupScreen.h"
#include "AppSinks.h"
#include "platform/system/SystemFacts.h"
#include "support/RunCapture.h"

#include <doctest/doctest.h>

TEST_CASE("OS line shows every number in decimal")
{
    OsVersionInfo v = {};
    v.major = 10;
    v.minor = 0;
    v.build = 19045;
    v.servicePackMajor = 0;
    // Every field is printed in decimal, so build 19045 appears as those digits rather than in
    // hex, followed by "SP" and the service-pack major.
    CHECK(osLine(v) == L"OS: 10.0.19045 SP0");
    v.major = 5;
    v.minor = 1;
    v.build = 2600;
    v.servicePackMajor = 3;
    CHECK(osLine(v) == L"OS: 5.1.2600 SP3");
}

TEST_CASE("machine GUID is the stored value in upper case")
{
    // Opens the machine's real key with write access in the 64-bit view, so the test needs the
    // rights to change HKEY_LOCAL_MACHINE; the stored value is saved first and written back at the
    // end.
    HKEY key;
    REQUIRE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Cryptography", 0,
                          KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_64KEY, &key) == ERROR_SUCCESS);
    wchar_t saved[256] = {0};
    // Two bytes of the buffer are left out of the size so the saved text keeps a terminating zero.
    DWORD size = sizeof saved - 2, type = 0;
    const bool hadValue = RegQueryValueExW(key, L"MachineGuid", nullptr, &type, reinterpret_cast<BYTE*>(saved),
                                           &size) == ERROR_SUCCESS;
    auto store = [&](DWORD valueType, const void* data, DWORD bytes) {
        REQUIRE(RegSetValueExW(key, L"MachineGuid", 0, valueType, static_cast<const BYTE*>(data), bytes) ==
                ERROR_SUCCESS);
    };
    const wchar_t lower[] = L"ab12cd34-0000-4e5f-a6b7-c8d9e0f1a2b3";
    store(REG_SZ, lower, sizeof lower);
    CHECK(machineGuid() == L"AB12CD34-0000-4E5F-A6B7-C8D9E0F1A2B3");
    store(REG_EXPAND_SZ, lower, sizeof lower);
    CHECK(machineGuid() == L"AB12CD34-0000-4E5F-A6B7-C8D9E0F1A2B3");
    // Unterminated data still ends inside the buffer.
    store(REG_SZ, L"abc", 6);
    CHECK(machineGuid() == L"ABC");
    // Not a string, or too long for the buffer: empty.
    const DWORD number = 7;
    store(REG_DWORD, &number, sizeof number);
    CHECK(machineGuid().empty());
    std::wstring huge(1100, L'a');
    store(REG_SZ, huge.c_str(), static_cast<DWORD>((huge.size() + 1) * 2));
    CHECK(machineGuid().empty());
    // A missing value also gives an empty result.
    RegDeleteValueW(key, L"MachineGuid");
    CHECK(machineGuid().empty());

    // The saved value is put back with its own type and size; when there was none before, the
    // value stays deleted.
    if (hadValue) store(type, saved, size);
    RegCloseKey(key);
}

TEST_CASE("banner: logo with the three identification lines, copied into the log")
{
    // RunCapture collects both the log sink and the console sink while printBanner writes through
    // the run sink.
    RunCapture capture(appSinks.log, appSinks.console);
    printBanner(appSinks.run, L"Win32/Drevanix", L"1.0.3.0");
    const std::wstring console = capture.console();
    const std::wstring records = capture.records();
    CHECK(console.substr(0, 2) == L"\r\n");
    for (const wchar_t* text : {L"Win32/Drevanix\r\n", L"Version: 1.0.3.0\r\n", L"Built: Jun 24 2020\r\n"})
        CHECK(contains(console, text));
    // The three texts stand on consecutive lines, at the same column.
    const size_t name = console.find(L"Win32/Drevanix");
    const size_t version = console.find(L"Version: ");
    const size_t built = console.find(L"Built: ");
    // rfind gives the newline that starts each text's line, so equal distances mean the three
    // texts start at the same column; the forward finds below prove the lines follow one another.
    const size_t line1 = console.rfind(L"\n", name), line2 = console.rfind(L"\n", version),
                 line3 = console.rfind(L"\n", built);
    CHECK(name - line1 == version - line2);
    CHECK(version - line2 == built - line3);
    CHECK(console.find(L"\n", name) == line2);
    CHECK(console.find(L"\n", version) == line3);
    // Every console line is a log record with the same characters.
    size_t pos = 0;
    int lines = 0;
    // Walks the console output line by line on CRLF and requires each line, ended by "\n", among
    // the log records.
    while (pos < console.size()) {
        size_t end = console.find(L"\r\n", pos);
        CHECK(contains(records, console.substr(pos, end - pos) + L"\n"));
        pos = end + 2;
        ++lines;
    }
    CHECK(lines >= 4);
}
