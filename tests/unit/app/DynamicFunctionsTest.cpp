// The table of lazily resolved system functions: its shape, when libraries
// are resolved, and the replacements used when a function is missing.
#include "base/DynamicFunctions.h"

#include <doctest/doctest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Finds the row for one function by exact name; FAIL ends the test if it is absent, and the empty
// return only satisfies the compiler. The row comes back by value, so a copy taken before a call
// keeps that moment's state.
dyn::SlotInfo slotOf(const char* function)
{
    for (const auto& row : dyn::describeSlots())
        if (std::strcmp(row.function, function) == 0) return row;
    FAIL("no slot " << function);
    return {};
}

// Casts a row's replacement to the typed pointer, so a test can call the fallback directly whether
// or not the real function exists.
template <class Fn>
Fn replacementOf(const char* function)
{
    return reinterpret_cast<Fn>(slotOf(function).replacement);
}

// Holds the arguments of the last recordShutdown call as text, with null strings shown as -.
std::vector<std::wstring> shutdownCall;
// Stands in for the InitiateSystemShutdownW slot and returns TRUE, so the forwarding replacement
// can be checked without shutting anything down.
BOOL WINAPI recordShutdown(LPWSTR machine, LPWSTR message, DWORD timeout, BOOL force, BOOL reboot)
{
    shutdownCall = {machine ? machine : L"-", message ? message : L"-", std::to_wstring(timeout),
                    std::to_wstring(force), std::to_wstring(reboot)};
    return TRUE;
}

}  // namespace

TEST_CASE("ten libraries, 63 functions, in table order")
{
    const auto rows = dyn::describeSlots();
    REQUIRE(rows.size() == 63);
    std::vector<std::wstring> libraries;
    for (const auto& row : rows)
        if (libraries.empty() || libraries.back() != row.library) libraries.push_back(row.library);
    CHECK(libraries == std::vector<std::wstring>{L"advapi32.dll", L"ieframe.dll", L"kernel32.dll", L"netapi32.dll",
                                                 L"ole32.dll", L"psapi.dll", L"shell32.dll", L"user32.dll",
                                                 L"version.dll", L"ws2_32.dll"});
    // Row 13 is the only ieframe.dll row, because row 14 already starts kernel32.dll; rows 0 to 12
    // therefore belong to advapi32.dll, and the table ends with getaddrinfo at row 62.
    CHECK(std::string(rows[0].function) == "InitiateSystemShutdownA");
    CHECK(std::string(rows[10].function) == "InitiateSystemShutdownExW");
    CHECK(std::string(rows[13].function) == "IEIsProtectedModeProcess");
    CHECK(std::string(rows[14].function) == "InitializeCriticalSectionAndSpinCount");
    CHECK(std::string(rows[40].function) == "CreateEventW");
    CHECK(std::string(rows[62].function) == "getaddrinfo");
    for (const auto& row : rows) CHECK(row.replacement != nullptr);
}

TEST_CASE("kernel32.dll is resolved before the program starts")
{
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    for (const auto& row : dyn::describeSlots()) {
        if (std::wstring(row.library) != L"kernel32.dll") continue;
        CAPTURE(row.function);
        CHECK(row.resolved);
        void* exported = reinterpret_cast<void*>(GetProcAddress(kernel32, row.function));
        // A resolved slot holds the export when kernel32.dll has it and the replacement otherwise,
        // so the expected value is chosen per function.
        CHECK(row.current == (exported ? exported : row.replacement));
    }
}

TEST_CASE("the first call through a library's slot fills all of its slots")
{
    // Nothing in this test program calls version.dll before this test.
    const auto before = slotOf("VerQueryValueW");
    // REQUIRE stops here if something called version.dll earlier, since the rest needs an
    // untouched slot.
    REQUIRE(!before.resolved);
    const void* stub = before.current;
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    DWORD handle = 0;
    // Calling a different version.dll function, on this test executable, is what fills the
    // VerQueryValueW slot too.
    dyn::GetFileVersionInfoSizeW(self, &handle);
    const auto after = slotOf("VerQueryValueW");
    CHECK(after.resolved);
    CHECK(after.current != stub);
    CHECK(after.current == reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"version.dll"), "VerQueryValueW")));
    // Resolving again changes nothing.
    dyn::registerLibraries(L"VERSION.DLL unknown.dll");
    CHECK(slotOf("VerQueryValueW").current == after.current);
}

TEST_CASE("replacements answer failure-like values")
{
    // Each replacement answers with its own function's failure value: S_FALSE for CoInitializeEx,
    // ERROR_INVALID_FUNCTION for the registry and ACL calls, FALSE for BOOL calls, 0 for lengths
    // and INVALID_HANDLE_VALUE for CreateFileW.
    CHECK(replacementOf<dyn::CoInitializeEx_t>("CoInitializeEx")(nullptr, COINIT_APARTMENTTHREADED) == S_FALSE);
    CHECK(replacementOf<dyn::InitiateSystemShutdownW_t>("InitiateSystemShutdownW")(nullptr, nullptr, 0, FALSE, TRUE) ==
          FALSE);
    HKEY key = nullptr;
    CHECK(replacementOf<dyn::RegOpenKeyExW_t>("RegOpenKeyExW")(HKEY_LOCAL_MACHINE, L"Software", 0, KEY_READ, &key) ==
          ERROR_INVALID_FUNCTION);
    CHECK(replacementOf<dyn::RegQueryValueExW_t>("RegQueryValueExW")(nullptr, L"x", nullptr, nullptr, nullptr,
                                                                      nullptr) == ERROR_INVALID_FUNCTION);
    CHECK(replacementOf<dyn::RegCloseKey_t>("RegCloseKey")(nullptr) == ERROR_INVALID_FUNCTION);
    CHECK(replacementOf<dyn::SetEntriesInAclW_t>("SetEntriesInAclW")(0, nullptr, nullptr, nullptr) ==
          ERROR_INVALID_FUNCTION);
    BOOL wow64 = TRUE;
    CHECK(replacementOf<dyn::IsWow64Process_t>("IsWow64Process")(GetCurrentProcess(), &wow64) == FALSE);
    CHECK(replacementOf<dyn::GetSystemWow64DirectoryW_t>("GetSystemWow64DirectoryW")(nullptr, 0) == 0);
    CHECK(replacementOf<dyn::CloseHandle_t>("CloseHandle")(nullptr) == FALSE);
    PVOID old = nullptr;
    CHECK(replacementOf<dyn::Wow64DisableWow64FsRedirection_t>("Wow64DisableWow64FsRedirection")(&old) == FALSE);
    CHECK(replacementOf<dyn::Wow64RevertWow64FsRedirection_t>("Wow64RevertWow64FsRedirection")(old) == FALSE);
    CHECK(replacementOf<dyn::CreateFileW_t>("CreateFileW")(L"x", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                                                            nullptr) == INVALID_HANDLE_VALUE);
    BOOL protectedMode = FALSE;
    CHECK(replacementOf<dyn::IEIsProtectedModeProcess_t>("IEIsProtectedModeProcess")(&protectedMode) == E_NOTIMPL);
    // object starts non-null, so the check below shows that the CoCreateInstance replacement
    // clears the out pointer.
    void* object = &protectedMode;
    CHECK(FAILED(replacementOf<dyn::CoCreateInstance_t>("CoCreateInstance")(CLSID_NULL, nullptr, 0, IID_IUnknown,
                                                                            &object)));
    CHECK(object == nullptr);
    wchar_t path[MAX_PATH];
    CHECK(FAILED(replacementOf<dyn::SHGetFolderPathW_t>("SHGetFolderPathW")(nullptr, 0, nullptr, 0, path)));
    // Only GetLongPathNameW sets the last error.
    SetLastError(1234);
    CHECK(replacementOf<dyn::GetFileSizeEx_t>("GetFileSizeEx")(nullptr, nullptr) == FALSE);
    CHECK(GetLastError() == 1234);
    CHECK(replacementOf<dyn::GetLongPathNameW_t>("GetLongPathNameW")(L"C:\\", path, MAX_PATH) == 0);
    CHECK(GetLastError() == ERROR_NOT_SUPPORTED);
}

TEST_CASE("a missing InitiateSystemShutdownExW restarts through InitiateSystemShutdownW without the reason")
{
    // The ExW replacement calls whatever dyn::InitiateSystemShutdownW holds at that moment, so the
    // slot is swapped for the recorder and put back straight after the call, before any check.
    const auto saved = dyn::InitiateSystemShutdownW;
    dyn::InitiateSystemShutdownW = recordShutdown;
    wchar_t machine[] = L"HOST";
    const BOOL ok = replacementOf<dyn::InitiateSystemShutdownExW_t>("InitiateSystemShutdownExW")(machine, nullptr, 7,
                                                                                                 FALSE, TRUE, 0x80020012);
    dyn::InitiateSystemShutdownW = saved;
    CHECK(ok == TRUE);
    // The host, the null message as -, timeout 7, force 0 and reboot 1 arrive; the reason code
    // 0x80020012 has no parameter to go to.
    CHECK(shutdownCall == std::vector<std::wstring>{L"HOST", L"-", L"7", L"0", L"1"});
}

TEST_CASE("emulations over older calls")
{
    // Both replacements return the pointer unchanged.
    CHECK(replacementOf<dyn::EncodePointer_t>("EncodePointer")(&shutdownCall) == &shutdownCall);
    CHECK(replacementOf<dyn::DecodePointer_t>("DecodePointer")(&shutdownCall) == &shutdownCall);

    CRITICAL_SECTION section;
    // The section it sets up must work with the ordinary enter, leave and delete calls; the spin
    // count is not checked.
    CHECK(replacementOf<dyn::InitializeCriticalSectionAndSpinCount_t>("InitializeCriticalSectionAndSpinCount")(
              &section, 4000) == TRUE);
    EnterCriticalSection(&section);
    LeaveCriticalSection(&section);
    DeleteCriticalSection(&section);

    auto moduleHandleEx = replacementOf<dyn::GetModuleHandleExW_t>("GetModuleHandleExW");
    HMODULE module = nullptr;
    CHECK(moduleHandleEx(0, L"kernel32.dll", &module) == TRUE);
    CHECK(module == GetModuleHandleW(L"kernel32.dll"));
    // A failed lookup also resets the out handle to null.
    CHECK(moduleHandleEx(0, L"no-such-module.dll", &module) == FALSE);
    CHECK(module == nullptr);
    // With FROM_ADDRESS the name argument is an address; recordShutdown lives in this test
    // executable, so the module found is the main one.
    CHECK(moduleHandleEx(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                         reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&recordShutdown)), &module) == TRUE);
    CHECK(module == GetModuleHandleW(nullptr));
    CHECK(moduleHandleEx(0, L"kernel32.dll", nullptr) == FALSE);

    // K32GetProcessImageFileNameW goes to psapi.dll's GetProcessImageFileNameW.
    wchar_t emulated[MAX_PATH] = {0}, direct[MAX_PATH] = {0};
    // The character count from the emulation must match the direct psapi.dll call, and so must the
    // text.
    const DWORD n = replacementOf<dyn::K32GetProcessImageFileNameW_t>("K32GetProcessImageFileNameW")(
        GetCurrentProcess(), emulated, MAX_PATH);
    CHECK(n == dyn::GetProcessImageFileNameW(GetCurrentProcess(), direct, MAX_PATH));
    CHECK(n > 0);
    CHECK(std::wstring(emulated) == direct);
}

TEST_CASE("name resolution emulation: IPv4 addresses and ports")
{
    // ws2_32.dll slots are resolved first; WSAStartup is then taken straight from the loaded
    // module and must succeed at version 2.2 before the emulated resolver is used.
    dyn::registerLibraries(L"ws2_32.dll");
    WSADATA data;
    auto startup = reinterpret_cast<decltype(&WSAStartup)>(GetProcAddress(GetModuleHandleW(L"ws2_32.dll"), "WSAStartup"));
    REQUIRE(reinterpret_cast<void*>(startup) != nullptr);
    REQUIRE(startup(MAKEWORD(2, 2), &data) == 0);
    auto resolve = replacementOf<dyn::getaddrinfo_t>("getaddrinfo");
    auto release = replacementOf<dyn::freeaddrinfo_t>("freeaddrinfo");

    addrinfo* list = nullptr;
    REQUIRE(resolve("127.0.0.1", "80", nullptr, &list) == 0);
    REQUIRE(list);
    CHECK(list->ai_family == AF_INET);
    CHECK(list->ai_addrlen == sizeof(sockaddr_in));
    const auto* address = reinterpret_cast<const sockaddr_in*>(list->ai_addr);
    // Port 80 in network byte order: 0x0050 with its bytes swapped is 0x5000.
    CHECK(address->sin_port == ((80 >> 8) | (80 << 8 & 0xFF00)));
    CHECK(address->sin_addr.s_addr == 0x0100007F);
    CHECK(list->ai_next == nullptr);
    release(list);

    // Failure paths: AF_INET6 is refused, a non-numeric host under AI_NUMERICHOST gives EAI_NONAME
    // and leaves list null, and a null host without AI_PASSIVE is also EAI_NONAME.
    addrinfo hints = {};
    hints.ai_family = AF_INET6;
    CHECK(resolve("127.0.0.1", nullptr, &hints, &list) == EAI_FAMILY);
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_NUMERICHOST;
    CHECK(resolve("not-a-number", nullptr, &hints, &list) == EAI_NONAME);
    CHECK(list == nullptr);
    CHECK(resolve(nullptr, nullptr, nullptr, &list) == EAI_NONAME);
    hints.ai_flags = AI_PASSIVE;
    // With AI_PASSIVE a null host yields the wildcard address 0 on port 8080.
    REQUIRE(resolve(nullptr, "8080", &hints, &list) == 0);
    CHECK(reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr.s_addr == 0);
    release(list);
    // A name such as localhost is accepted when AI_NUMERICHOST is not set, and comes back as IPv4.
    REQUIRE(resolve("localhost", nullptr, nullptr, &list) == 0);
    CHECK(list->ai_family == AF_INET);
    release(list);
}
