#include "cleaner/profiles/UserProfiles.h"

#include "base/CaseFolding.h"

#include <windows.h>

namespace {

// Replacements one template may take for one profile before the expansion
// is given up as endless.
constexpr int kMaxReplacements = 64;

struct LayoutSuffix {
    const wchar_t* token;
    const wchar_t* legacy;
    const wchar_t* later;
};

const LayoutSuffix kSuffixes[] = {
    {L"%APPDATA%", L"\\Application Data", L"\\AppData\\Roaming"},
    {L"%LOCALAPPDATA%", L"\\Local Settings\\Application Data", L"\\AppData\\Local"},
    {L"%TEMP%", L"\\Local Settings\\Temp", L"\\AppData\\Local\\Temp"},
};

}  // namespace

bool expandEnvironment(std::wstring& text)
{
    // The size may change between the two calls when another thread changes
    // the environment; ask again until the buffer was large enough.
    for (int attempt = 0; attempt < 3; ++attempt) {
        DWORD needed = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
        if (needed == 0) return false;
        std::wstring buffer(needed, L'\0');
        DWORD written = ExpandEnvironmentStringsW(text.c_str(), &buffer[0], needed);
        if (written == 0) return false;
        if (written > needed) continue;
        size_t length = 0;
        while (length < buffer.size() && buffer[length] != 0) ++length;
        buffer.resize(length);
        text.swap(buffer);
        return true;
    }
    return false;
}

bool resolveToken(const std::wstring& token, const std::wstring& profile, bool legacy, std::wstring& replacement)
{
    const std::wstring upper = asciiUpper(token);
    if (upper == L"%USERPROFILE%") {
        replacement = profile;
        return true;
    }
    for (const LayoutSuffix& s : kSuffixes) {
        if (upper == s.token) {
            replacement = profile + (legacy ? s.legacy : s.later);
            return true;
        }
    }
    replacement = upper;
    return expandEnvironment(replacement);
}

bool expandTemplate(const std::wstring& pathTemplate, const std::wstring& profile, bool legacy,
                    std::wstring& result)
{
    result = pathTemplate;
    size_t searchFrom = 0;
    for (int replacements = 0;;) {
        size_t open = result.find(L'%', searchFrom);
        if (open == std::wstring::npos || open + 1 >= result.size()) return true;
        size_t close = result.find(L'%', open + 1);
        if (close == std::wstring::npos) return true;
        const std::wstring token = result.substr(open, close - open + 1);
        std::wstring replacement;
        if (!resolveToken(token, profile, legacy, replacement)) return false;
        if (asciiUpper(replacement) == asciiUpper(token)) {
            // Nothing to expand here (an undefined variable): keep the token
            // and search on from its closing '%', which may open the next.
            searchFrom = close;
            continue;
        }
        if (++replacements > kMaxReplacements) return false;
        result.replace(open, token.size(), replacement);
        searchFrom = 0;
    }
}
