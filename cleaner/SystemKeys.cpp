/*
 * Registry key-name tests. isSystemSoftwareKey lowers the name's ASCII letters and matches it
 * against a fixed list of lowercase names. sameKeyName upper-cases copies of both names with
 * CharUpperBuffW.
 */
#include "cleaner/SystemKeys.h"

#include <windows.h>

namespace {
const wchar_t* const systemSoftwareKeys[] = {
    L"appdatalow", L"classes", L"clients", L"microsoft", L"policies", L"registeredapplications", L"wow6432node",
};
}  // namespace

std::wstring asciiLower(std::wstring text)
{
    for (wchar_t& c : text)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return text;
}

bool isSystemSoftwareKey(const std::wstring& name)
{
    const std::wstring lower = asciiLower(name);
    for (const wchar_t* key : systemSoftwareKeys)
        if (lower == key) return true;
    return false;
}

bool sameKeyName(const std::wstring& a, const std::wstring& b)
{
    if (a.size() != b.size()) return false;
    // Two empty names are equal, and returning here keeps CharUpperBuffW from being called on an
    // empty buffer.
    if (a.empty()) return true;
    std::wstring upperA = a, upperB = b;
    CharUpperBuffW(&upperA[0], static_cast<DWORD>(upperA.size()));
    CharUpperBuffW(&upperB[0], static_cast<DWORD>(upperB.size()));
    return upperA == upperB;
}
