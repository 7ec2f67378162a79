/*
 * Implements three case rules: ASCII folding by arithmetic on A-Z and a-z, per-unit upper-casing
 * by the system's table through CharUpperBuffW, and the user locale's caseless comparison through
 * lstrcmpiW.
 */
#include "base/CaseFolding.h"

#include <windows.h>

// 'A' (0x41) becomes 'a' (0x61); every other unit is returned unchanged.
wchar_t asciiLower(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

std::wstring asciiLower(std::wstring text)
{
    for (wchar_t& c : text) c = asciiLower(c);
    return text;
}

std::wstring asciiUpper(std::wstring text)
{
    for (wchar_t& c : text)
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    return text;
}

bool asciiEqualIgnoringCase(const wchar_t* a, const wchar_t* b, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    return true;
}

bool asciiEqualIgnoringCase(const std::wstring& a, const std::wstring& b)
{
    // The lengths are compared first, so the pointer form never reads past the shorter text.
    return a.size() == b.size() && asciiEqualIgnoringCase(a.data(), b.data(), a.size());
}

bool asciiStartsWithIgnoringCase(const std::wstring& text, const std::wstring& prefix)
{
    return text.size() >= prefix.size() && asciiEqualIgnoringCase(text.data(), prefix.data(), prefix.size());
}

std::wstring upcase(std::wstring text)
{
    // Empty text is returned without calling the system; CharUpperBuffW upper-cases the copy in
    // place.
    if (!text.empty()) CharUpperBuffW(&text[0], static_cast<DWORD>(text.size()));
    return text;
}

bool upcaseEqualIgnoringCase(const std::wstring& a, const std::wstring& b)
{
    // Unequal lengths return false before any copy is made; upcase never changes the length.
    return a.size() == b.size() && upcase(a) == upcase(b);
}

// lstrcmpiW returns 0 for texts that compare equal, and it reads each text only up to its first
// NUL.
bool userLocaleEqualIgnoringCase(const wchar_t* a, const wchar_t* b) { return lstrcmpiW(a, b) == 0; }
