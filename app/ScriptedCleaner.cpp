#include "app/ScriptedCleaner.h"

#ifdef DREVANIX_TEST_SEAMS
#include "app/TestSeams.h"
#include "log/Globals.h"

#include <cwchar>

int ScriptedCleaner::detect()
{
    ++detectCalls;
    if (detection_ == ThreatFound || detection_ == ThreatFoundClean || detection_ == ThreatFoundForced)
        fileLogger << L"[" << logDateTime << L"] - " << L"WARNING: " << L"Test cleaner found the threat" << L"\r\n";
    return detection_;
}

int ScriptedCleaner::clean(StatusRow*)
{
    ++cleanCalls;
    fileLogger << L"[" << logDateTime << L"] - " << L"INFO: " << L"Test cleaner cleaning" << L"\r\n";
    return cleaning_;
}

std::unique_ptr<ICleaner> scriptedCleanerFromSeam()
{
    const std::wstring codes = seams::value(L"CLEANER");
    int detection = 0, cleaning = 0;
    if (codes.empty() || swscanf(codes.c_str(), L"%d,%d", &detection, &cleaning) != 2) return nullptr;
    return std::make_unique<ScriptedCleaner>(detection, cleaning);
}
#endif
