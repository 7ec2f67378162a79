/*
 * Finds each RegRead call by searching a lower-cased copy of the text and takes its quoted first
 * argument. splitLiteral splits that argument at doubled backslashes, and isRoot and the Software
 * step check the start of the path. The rest becomes key names and a value name. A lower-cased
 * path joined with backslashes is the identity used to drop later repeats.
 */
#include "cleaner/patterns/RegReadPaths.h"

#include "base/CaseFolding.h"

namespace {

const wchar_t call[] = L"regread(";
// The registry's own nesting limit (512 levels).
constexpr size_t maxReadDepth = 512;

bool isRoot(const std::wstring& lower)
{
    return lower == L"hkcu" || lower == L"hklm" || lower == L"hkey_current_user" || lower == L"hkey_local_machine";
}

// Splits the literal at its doubled backslashes. False when a single
// backslash stands alone (an escape of some other character).
bool splitLiteral(const std::wstring& literal, std::vector<std::wstring>& parts)
{
    // Starting with one empty part means n doubled separators give n + 1 parts, and a trailing
    // separator leaves an empty last part.
    parts.assign(1, std::wstring());
    for (size_t i = 0; i < literal.size(); ++i) {
        if (literal[i] != L'\\') {
            parts.back().push_back(literal[i]);
            continue;
        }
        // A lone backslash, including one at the very end, rejects the whole literal instead of
        // being kept as text.
        if (i + 1 >= literal.size() || literal[i + 1] != L'\\') return false;
        ++i;
        parts.emplace_back();
    }
    return true;
}

}  // namespace

std::vector<RegReadPath> extractRegReadPaths(const std::wstring& text)
{
    std::vector<RegReadPath> paths;
    std::vector<std::wstring> seen;
    const std::wstring lower = asciiLower(text);
    const size_t callLength = sizeof call / sizeof call[0] - 1;
    for (size_t at = lower.find(call); at != std::wstring::npos; at = lower.find(call, at + 1)) {
        size_t open = at + callLength;
        if (open >= text.size() || (text[open] != L'"' && text[open] != L'\'')) continue;
        const size_t close = text.find(text[open], open + 1);
        if (close == std::wstring::npos) continue;

        std::vector<std::wstring> parts;
        if (!splitLiteral(text.substr(open + 1, close - open - 1), parts) || parts.size() < 4) continue;
        if (!isRoot(asciiLower(parts[0])) || asciiLower(parts[1]) != L"software") continue;
        // Example: a literal written as HKCU\\Software\\Wow6432Node\\App\\Run gives five parts;
        // first becomes 3, leaving the key App and the value name Run.
        size_t first = 2;
        if (asciiLower(parts[first]) == L"wow6432node") ++first;
        // A path deeper than any hive holds names no key; it is not walked.
        if (parts.size() - first < 2 || parts.size() - first - 1 > maxReadDepth) continue;

        RegReadPath path;
        path.keys.assign(parts.begin() + first, parts.end() - 1);
        path.valueName = parts.back();
        bool wellFormed = true;
        for (const std::wstring& key : path.keys) wellFormed = wellFormed && !key.empty();
        if (!wellFormed) continue;

        std::wstring id;
        // Parts never hold a backslash, so joining with one cannot give two different paths the
        // same id.
        for (const std::wstring& key : path.keys) id += asciiLower(key) + L'\\';
        id += asciiLower(path.valueName);
        bool duplicate = false;
        for (const std::wstring& other : seen) duplicate = duplicate || other == id;
        if (duplicate) continue;
        seen.push_back(id);
        paths.push_back(std::move(path));
    }
    return paths;
}
