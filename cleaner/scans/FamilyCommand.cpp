/*
 * Locates the threat's command in command-line text and joins a program with its arguments into
 * one line.
 */
#include "cleaner/scans/FamilyCommand.h"

#include "cleaner/patterns/ContentPatterns.h"

size_t familyCommandPart(ScanContext& context, const std::wstring& text, XswKeyNames& xswKeyNames)
{
    if (isMaliciousContent(context, text, xswKeyNames)) return 0;
    const size_t start = familyCommandStart(context.patterns, context.records.log(), text);
    // The appended part is tested again only so that a script in it adds its key names; that
    // verdict is discarded.
    if (start != std::wstring::npos && start != 0)
        static_cast<void>(isMaliciousContent(context, text.substr(start), xswKeyNames));
    return start;
}

std::wstring joinedCommand(const std::wstring& program, const std::wstring& arguments)
{
    return arguments.empty() ? program : program + L" " + arguments;
}
