#pragma once
// A stand-in cleaner for the test build: it answers fixed detection and
// cleaning codes so that every branch of the cleaning run can be driven.
// Compiled only with DREVANIX_TEST_SEAMS.
#ifdef DREVANIX_TEST_SEAMS
#include "cleaner/ICleaner.h"
#include "cleaner/RunSinks.h"

#include <memory>

class ScriptedCleaner : public ICleaner {
public:
    ScriptedCleaner(RunSinks& sinks, int detectionCode, int cleaningCode)
        : sinks_(sinks), detection_(detectionCode), cleaning_(cleaningCode)
    {
    }

    bool parseArguments(const std::vector<std::wstring>&) override { return acceptArguments; }
    void printUsage() override {}
    // Writes "WARNING: Test cleaner found the threat" for the detection codes
    // that mean an infection (0, 1, 3), then answers the detection code.
    int detect() override;
    // Writes "INFO: Test cleaner cleaning", waits for the key 'c' when asked
    // to (so that a test can look at the status row), and answers the
    // cleaning code.
    int clean(StatusRow* progress) override;
    std::wstring threatNames() override { return L"Win32/Drevanix Win32/Ombrek"; }

    bool acceptArguments = true;
    bool waitForKeyWhileCleaning = false;
    int detectCalls = 0;
    int cleanCalls = 0;

private:
    RunSinks& sinks_;
    int detection_;
    int cleaning_;
};

// DREVANIX_SEAM_CLEANER="<detection code>,<cleaning code>[,wait]" selects
// the scripted cleaner; null when the seam is not set.
std::unique_ptr<ICleaner> scriptedCleanerFromSeam(RunSinks& sinks);
#endif
