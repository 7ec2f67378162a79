#include "platform/system/MachineIdentity.h"

#include "platform/registry/NativeRegistry.h"

#include <windows.h>

#include <cstdint>
#include <vector>

namespace host {

namespace {

constexpr uint32_t keyQueryValue = 0x1;  // KEY_QUERY_VALUE

}  // namespace

std::wstring machineGuid()
{
    NativeRegistry key;
    if (key.open(nullptr, L"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Cryptography", keyQueryValue | keyWow64_64)
            .failed())
        return std::wstring();
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (key.queryValue(L"MachineGuid", type, data).failed() || type != regSz) return std::wstring();
    // The data may be unterminated or of odd length: take whole units only,
    // up to the first NUL.
    std::wstring text;
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        const wchar_t unit = static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
        if (unit == 0) break;
        text.push_back(unit);
    }
    return text;
}

std::wstring computerName()
{
    std::vector<wchar_t> buffer(MAX_COMPUTERNAME_LENGTH + 1, 0);
    DWORD length = static_cast<DWORD>(buffer.size());
    if (!GetComputerNameW(buffer.data(), &length)) {
        // A longer name than the NetBIOS limit: the call reports the size it
        // needs (with the terminating NUL); one more try with that size.
        if (GetLastError() != ERROR_BUFFER_OVERFLOW || length <= buffer.size() || length > 32768)
            return std::wstring();
        buffer.assign(length, 0);
        if (!GetComputerNameW(buffer.data(), &length)) return std::wstring();
    }
    return std::wstring(buffer.data(), length < buffer.size() ? length : buffer.size());
}

}  // namespace host
