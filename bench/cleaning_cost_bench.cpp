// Benchmark: what cleaning one infected value costs, against deleting it.
//
// Plants 300 and then 3,000 infected autorun values in the Run key of a
// scratch user hive (a key of its own directly under \Registry\User, which
// the cleaner visits like every loaded hive) and measures, side by side in
// this one program and prefix:
//  - a bare deletion: the same values deleted one by one with the native
//    call (ZwDeleteValueKey), nothing else;
//  - a real cleaning: DrevanixCleaner::clean() with its log, its quarantine
//    archive (appended to, finished at the end) and its undo journal, as a
//    run of the program does it.
// The cleaning also walks everything else the scans look at; that part does
// not depend on the values, so the cleaning of no infected value is measured
// too and taken off: what is left is the cost of the values themselves.
// Reports, for each count, the medians over the rounds, the cleaning's cost
// per value, its ratio to the bare deletion, and the ratio of the cost per
// value at 3,000 to the one at 300 (flat cost: 1).
//
// Usage: cleaning_cost_bench.exe [rounds]   (default 3)
#include "RunKeyPlanting.h"
#include "archive/Zipper.h"
#include "cleaner/RunSinks.h"
#include "cleaner/composition/DrevanixCleaner.h"
#include "platform/system/SystemFacts.h"
#include "report/RunReport.h"
#include "support/TempDir.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

using namespace benchplant;

namespace {

// Deletes the values 0..count-1 of the planted key with the native call;
// answers the time taken, negative when one could not be deleted.
double bareDeletion(const std::wstring& runKey, int count)
{
    raw::Key key;
    if (raw::open(key, nullptr, runKey, raw::allAccess) < 0) return -1;
    std::vector<std::wstring> names;
    for (int n = 0; n < count; ++n) names.push_back(valueName(n));
    const double start = seconds();
    for (const std::wstring& name : names) {
        UNICODE_STRING counted = raw::counted(name);
        if (ZwDeleteValueKey(key.handle, &counted) < 0) return -1;
    }
    return seconds() - start;
}

struct Measured {
    double bare = 0;   // median bare deletion
    double clean = 0;  // median cleaning
};

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    int rounds = 3;
    if (argc > 1) rounds = std::max(1, static_cast<int>(std::wcstol(argv[1], nullptr, 10)));
    const std::wstring hive = L"\\Registry\\User\\" + scratchHiveName();
    const std::wstring runKey = hive + L"\\" + runSubpath;
    TempDir dir;
    const MachineSecretLeftAsFound secret;
    const SystemFacts facts = querySystemFacts();
    const int counts[] = {0, 300, 3000};
    Measured measured[3];
    int index = 0;
    bool ok = true;
    for (int c = 0; ok && c < 3; ++c) {
        std::vector<double> bare, clean;
        for (int round = 0; ok && round < rounds; ++round) {
            ok = plant(runKey, counts[c]);
            const double b = ok ? bareDeletion(runKey, counts[c]) : -1;
            ok = ok && b >= 0 && plant(runKey, counts[c]);
            // With nothing to remove a cleaning writes no journal: none is asked for.
            const CleaningRun run = ok ? cleanOnce(dir, runKey, ++index, counts[c] > 0, facts) : CleaningRun();
            ok = ok && run.ok;
            const double t = run.time;
            bare.push_back(b);
            clean.push_back(t);
        }
        measured[c] = Measured{median(bare), median(clean)};
        if (ok)
            std::printf("%5d values: bare deletion %.4f s, cleaning %.3f s (medians of %d)\n", counts[c],
                        measured[c].bare, measured[c].clean, rounds);
    }
    raw::deleteTree(hive, 0);
    if (!ok) {
        std::printf("the benchmark could not plant, delete or clean the values\n");
        return 1;
    }
    const double fixed = measured[0].clean;
    double perValue[3] = {0, 0, 0};
    for (int c = 1; c < 3; ++c) {
        const double cost = std::max(0.0, measured[c].clean - fixed);
        perValue[c] = cost / counts[c];
        std::printf("%5d values: cleaning cost %.3f s (%.3f ms a value), bare deletion %.3f ms a value, "
                    "cleaning / bare deletion %.1fx (goal at most 3x)\n",
                    counts[c], cost, perValue[c] * 1e3, measured[c].bare * 1e3 / counts[c],
                    measured[c].bare > 0 ? cost / measured[c].bare : 0.0);
    }
    std::printf("cost per value at 3000 / at 300: %.2f (goal at most 1.2)\n",
                perValue[1] > 0 ? perValue[2] / perValue[1] : 0.0);
    return 0;
}
