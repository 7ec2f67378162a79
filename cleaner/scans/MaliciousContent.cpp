// The cleaner's content test for autorun and server command lines, and the
// collection of the further key names that a variant script refers to.
#include "cleaner/patterns/ContentPatterns.h"
#include "cleaner/scans/MaliciousContent.h"
#include "cleaner/traversal/ScanRecords.h"

bool isMaliciousContent(ScanContext& context, const std::wstring& text, XswKeyNames& xswKeyNames)
{
    static const wchar_t* const kTest = L"isMaliciousContent";
    if (contentPatternMatches(context.patterns, context.records.log(), ContentPattern::RundllHtmlApplication, text, kTest)) return true;
    if (contentPatternMatches(context.patterns, context.records.log(), ContentPattern::MshtaScriptBlock, text, kTest)) return true;
    if (contentPatternMatches(context.patterns, context.records.log(), ContentPattern::CmdPowershellDownload, text, kTest)) return true;
    if (contentPatternMatches(context.patterns, context.records.log(), ContentPattern::MshtaJavascriptShell, text, kTest)) {
        collectXswKeyName(context, text, xswKeyNames);
        return true;
    }
    return false;
}

void collectXswKeyName(ScanContext& context, const std::wstring& text, XswKeyNames& xswKeyNames)
{
    std::wstring path = findQuotedHivePath(context.patterns, context.records.log(), text);
    if (path.empty()) return;
    std::wstring keyName;
    if (!xswKeyNameFromPath(path, keyName)) return;
    context.records.info(L"Found additional XSW key's path: [" + path + L"], keyName: '" + keyName + L"'");
    // An empty name (the two separators that frame it are adjacent) names no
    // key, and as a substring of every name it would make every subkey of
    // SOFTWARE an additional key of the variant: it is reported, not kept.
    if (keyName.empty()) return;
    xswKeyNames.push_back(keyName);
}
