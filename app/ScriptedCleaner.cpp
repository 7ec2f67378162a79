/*
 * Test-build cleaner: detect and clean count their calls, write a log record and return the codes
 * fixed at construction. scriptedCleanerFromSeam builds one from the CLEANER seam's text.
 */
#include "app/ScriptedCleaner.h"

#ifdef DREVANIX_TEST_SEAMS
#include "base/CaseFolding.h"
#include "base/TestSeams.h"
#include "cleaner/RunSinks.h"
#include "log/Records.h"

#include <cwchar>

int ScriptedCleaner::detect()
{
    ++detectCalls;
    if (detection_ == ThreatFound || detection_ == ThreatFoundClean || detection_ == ThreatFoundForced)
        startWarning(sinks_.log) << L"Test cleaner found the threat" << L"\r\n";
    return detection_;
}

int ScriptedCleaner::clean(StatusRow*)
{
    ++cleanCalls;
    startInfo(sinks_.log) << L"Test cleaner cleaning" << L"\r\n";
    if (waitForKeyWhileCleaning) {
        // Waits for 'c' (other keys are ignored) unless no key can be read.
        while (asciiLower(sinks_.console.readKey()) != L'c' && sinks_.console.keysReadable()) {
        }
    }
    return cleaning_;
}

std::unique_ptr<ICleaner> scriptedCleanerFromSeam(RunSinks& sinks)
{
    const std::wstring codes = seams::value(L"CLEANER");
    int detection = 0, cleaning = 0;
    if (codes.empty() || swscanf(codes.c_str(), L"%d,%d", &detection, &cleaning) != 2) return nullptr;
    auto cleaner = std::make_unique<ScriptedCleaner>(sinks, detection, cleaning);
    // swscanf stops after the second number, so any text containing ",wait" turns on the key wait,
    // e.g. "3,0,wait" gives detection 3 and cleaning 0.
    cleaner->waitForKeyWhileCleaning = codes.find(L",wait") != std::wstring::npos;
    return cleaner;
}
#endif
