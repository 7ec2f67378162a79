// Benchmark: a whole cleaning with and without the undo journal.
//
// Plants 3,000 infected autorun values (each a distinct string the cleaner
// removes) in the Run key of a scratch user hive: a key of its own directly
// under \Registry\User, which the cleaner visits like every loaded hive and
// which Wine keeps in memory only. Then, in alternating rounds, runs
// DrevanixCleaner::clean() on it once with no journal and once keeping
// every change in a journal, planting the values again before every run.
// Each run gets a fresh log and quarantine archive in a scratch folder, as a
// real run does. Reports the median and best of each, their ratio
// (journal / no journal; also the median of the rounds' own ratios, which a
// machine whose load drifts between rounds disturbs least) and the
// journal's size. Removes the scratch hive and folder at the end.
//
// Usage: cleaning_journal_bench.exe [rounds]   (default 3)
#include "RunKeyPlanting.h"
#include "archive/Zipper.h"
#include "cleaner/composition/DrevanixCleaner.h"
#include "cleaner/RunSinks.h"
#include "report/RunReport.h"
#include "support/TempDir.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

using namespace benchplant;

namespace {

const int infectedValues = 3000;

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
    std::printf("%d infected values in %ls, %d rounds\n", infectedValues, runKey.c_str(), rounds);

    std::vector<double> plain, journal, ratios;
    uint64_t journalBytes = 0;
    int codes[2] = {0, 0};
    bool ok = true;
    int index = 0;
    for (int round = 0; ok && round < rounds; ++round) {
        // The order alternates, so neither side always runs first.
        double times[2] = {0, 0};
        for (int step = 0; ok && step < 2; ++step) {
            const bool withJournal = (round + step) % 2 == 1;
            if (!plant(runKey, infectedValues)) {
                std::printf("cannot plant the values in %ls\n", runKey.c_str());
                ok = false;
                break;
            }
            const CleaningRun run = cleanOnce(dir, runKey, ++index, withJournal, facts);
            ok = run.ok;
            times[withJournal] = run.time;
            codes[withJournal] = run.code;
            if (withJournal) journalBytes = run.journalBytes;
        }
        if (!ok) break;
        plain.push_back(times[0]);
        journal.push_back(times[1]);
        ratios.push_back(times[1] / times[0]);
        std::printf("round %d: no journal %.3f s, journal %.3f s, ratio %.2f\n", round + 1, times[0], times[1],
                    ratios.back());
    }

    raw::deleteTree(hive, 0);
    if (!ok) return 1;

    const double plainMedian = median(plain), journalMedian = median(journal);
    const double plainBest = *std::min_element(plain.begin(), plain.end());
    const double journalBest = *std::min_element(journal.begin(), journal.end());
    std::printf("cleaning, no journal:   median %.3f s, best %.3f s (result %d)\n", plainMedian, plainBest, codes[0]);
    std::printf("cleaning, with journal: median %.3f s, best %.3f s (result %d)\n", journalMedian, journalBest,
                codes[1]);
    std::printf("ratio journal / no journal: of the medians %.2f, of the bests %.2f, median of the rounds %.2f\n",
                journalMedian / plainMedian, journalBest / plainBest, median(ratios));
    std::printf("journal cost per removed value: %.3f ms (medians)\n",
                (journalMedian - plainMedian) * 1e3 / infectedValues);
    std::printf("journal file: %llu bytes for %d values (%.0f bytes each)\n",
                static_cast<unsigned long long>(journalBytes), infectedValues,
                static_cast<double>(journalBytes) / infectedValues);
    return 0;
}
