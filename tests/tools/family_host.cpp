// A stand-in for a running script host of the threat: while it runs it
// writes one registry value back whenever the value is missing, looking
// every 100 ms as the threat's script does, and at once when the value's
// key changes. Tests copy it under the hosts' image names (powershell.exe,
// mshta.exe, rundll32.exe, dllhost.exe, ...) and start it with the threat's
// command lines, so it reads nothing from its command line: its
// instructions come from a plan file beside its own image,
// "<full image path>.plan", one `key=value` a line (UTF-8 or ASCII):
//
//   ready=<path>         once running (and the value in place), its process
//                        id in decimal is written there
//   command_line=<path>  its command line as the system gave it, in UTF-8,
//                        written there before the ready file
//   hive=HKCU|HKLM       the value to keep in place: hive, subkey path,
//   key=<subkey path>    value name and REG_SZ text; view=32|64 opens the
//   value=<name>         key in that registry view. Without key= it only
//   data=<text>          sleeps
//   view=32|64
//   seconds=<n>          how long it runs (default 300); it then ends with 0
//
// Exit codes: 2 when the plan cannot be read or names an unknown key, 3 when
// the value cannot be written at the start. Built as a 32-bit program and,
// as family_host64.exe, as a 64-bit one.
#include <windows.h>

#include <string>

namespace {

struct Plan {
    std::wstring ready;
    std::wstring commandLineFile;
    HKEY hive = HKEY_CURRENT_USER;
    std::wstring key;
    std::wstring value;
    std::wstring data;
    REGSAM view = 0;
    DWORD seconds = 300;
};

std::wstring ownImagePath()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
        if (n == 0) return std::wstring();
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

bool readFile(const std::wstring& path, std::string& bytes)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    char buffer[4096];
    DWORD got = 0;
    bool ok = true;
    while ((ok = ReadFile(file, buffer, sizeof buffer, &got, nullptr) != FALSE) && got > 0) bytes.append(buffer, got);
    CloseHandle(file);
    return ok;
}

// Written under another name first, so that a reader never sees a
// half-written file.
bool writeFile(const std::wstring& path, const std::wstring& text)
{
    std::string bytes;
    if (!text.empty()) {
        const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                          nullptr, nullptr);
        bytes.resize(n);
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &bytes[0], n, nullptr,
                            nullptr);
    }
    const std::wstring temporary = path + L".tmp";
    HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                    written == bytes.size();
    CloseHandle(file);
    return ok && MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

bool parsePlan(const std::string& bytes, Plan& plan)
{
    size_t start = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    std::wstring text;
    if (bytes.size() > start) {
        const int size = static_cast<int>(bytes.size() - start);
        const int n = MultiByteToWideChar(CP_UTF8, 0, bytes.data() + start, size, nullptr, 0);
        text.resize(n);
        MultiByteToWideChar(CP_UTF8, 0, bytes.data() + start, size, &text[0], n);
    }
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(L'\n', at);
        if (end == std::wstring::npos) end = text.size();
        std::wstring line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == L'\r') line.pop_back();
        if (line.empty()) continue;
        const size_t equals = line.find(L'=');
        if (equals == std::wstring::npos) return false;
        const std::wstring name = line.substr(0, equals);
        const std::wstring value = line.substr(equals + 1);
        if (name == L"ready") plan.ready = value;
        else if (name == L"command_line") plan.commandLineFile = value;
        else if (name == L"key") plan.key = value;
        else if (name == L"value") plan.value = value;
        else if (name == L"data") plan.data = value;
        else if (name == L"seconds") plan.seconds = wcstoul(value.c_str(), nullptr, 10);
        else if (name == L"hive" && value == L"HKCU") plan.hive = HKEY_CURRENT_USER;
        else if (name == L"hive" && value == L"HKLM") plan.hive = HKEY_LOCAL_MACHINE;
        else if (name == L"view" && value == L"32") plan.view = KEY_WOW64_32KEY;
        else if (name == L"view" && value == L"64") plan.view = KEY_WOW64_64KEY;
        else return false;
    }
    return true;
}

// Opens the key (creating it when it is gone), asks to be told of its next
// change through `changed`, then puts the value back when it is missing; a
// value that is there is left as it is. True when the value is in place.
// `key` stays open: closing it ends the request.
bool keepValue(const Plan& plan, HANDLE changed, HKEY& key)
{
    if (key) RegCloseKey(key);
    key = nullptr;
    if (RegCreateKeyExW(plan.hive, plan.key.c_str(), 0, nullptr, 0,
                        KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_NOTIFY | plan.view, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        key = nullptr;
        return false;
    }
    RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, changed, TRUE);
    LONG status = RegQueryValueExW(key, plan.value.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_FILE_NOT_FOUND) {
        const DWORD bytes = static_cast<DWORD>((plan.data.size() + 1) * sizeof(wchar_t));
        status = RegSetValueExW(key, plan.value.c_str(), 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(plan.data.c_str()), bytes);
    }
    return status == ERROR_SUCCESS;
}

}  // namespace

int wmain()
{
    Plan plan;
    std::string bytes;
    const std::wstring image = ownImagePath();
    if (image.empty() || !readFile(image + L".plan", bytes) || !parsePlan(bytes, plan)) return 2;
    const bool keeps = !plan.key.empty();
    HANDLE changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HKEY key = nullptr;
    if (keeps && (!changed || !keepValue(plan, changed, key))) return 3;
    if (!plan.commandLineFile.empty()) writeFile(plan.commandLineFile, GetCommandLineW());
    if (!plan.ready.empty()) writeFile(plan.ready, std::to_wstring(GetCurrentProcessId()));

    // The value is looked at every 100 ms, and at once when its key changes,
    // so that a removal is undone before whoever removed it looks again.
    const DWORD started = GetTickCount();
    const DWORD runs = plan.seconds * 1000;
    for (;;) {
        const DWORD elapsed = GetTickCount() - started;
        if (elapsed >= runs) return 0;
        const DWORD left = runs - elapsed;
        if (!keeps) {
            Sleep(left);
            continue;
        }
        WaitForSingleObject(changed, left < 100 ? left : 100);
        keepValue(plan, changed, key);
    }
}
