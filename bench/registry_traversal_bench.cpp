// Benchmark: the registry traversal against a plain enumeration.
//
// Plants a tree of 10,000 keys (100 groups of 100 keys, two string values
// each) in the prefix's registry, then, in alternating rounds, times
//   - the traversal: forEachMachineSubkey down the whole tree, forEachValue
//     with a no-op callback on every key (every value read and split);
//   - a plain enumeration of the same keys and values straight over the
//     native services: open every key, list its subkeys, read every value's
//     name, type and data in one enumeration call each;
//   - the same plain walk reading names first and each value after: two
//     calls a value, the pattern of a listing that brings names only (the
//     traversal's own for values too large to come with its listing).
// Reports the best round of each and the ratios. Removes the tree at the end.
#include "cleaner/traversal/RegistryTraversal.h"
#include "registry/RawRegistry.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include "cleaner/traversal/ChangePath.h"

namespace {
// The walks change the scratch keys directly: no undo journal here. Their
// records go to a log that is never opened.
LogFile recordsLog;
report::RunReport recordsReport;
scanlog::Records records(recordsLog, recordsReport);
ChangePath changes(records);
}  // namespace

namespace {

const int groups = 100, keysPerGroup = 100, rounds = 5;

struct Counter {
    long long strings = 0;
    long long keys = 0;
};

VisitResult descend(RegistryKey& child, Counter& counter)
{
    ++counter.keys;
    forEachValue(changes, child, [&counter](RegistryKey&, const std::wstring&, std::wstring&, const std::wstring&) {
        ++counter.strings;
        return Keep;
    });
    forEachSubkey(changes, child, [&counter](RegistryKey& grandchild, const std::wstring&, const std::wstring&) {
        return descend(grandchild, counter);
    });
    return Keep;
}

double seconds()
{
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Plain walk, values read in the enumeration itself.
void plainFull(HANDLE parent, const std::wstring& name, uint32_t view, Counter& counter)
{
    raw::Key key;
    if (raw::open(key, parent, name, raw::keyRead | view) < 0) return;
    ++counter.keys;
    counter.strings += static_cast<long long>(raw::values(key.handle).size());
    for (const std::wstring& child : raw::subkeys(key.handle)) plainFull(key.handle, child, view, counter);
}

// Plain walk, names first, then each value read by name.
void plainNamesThenValues(HANDLE parent, const std::wstring& name, uint32_t view, Counter& counter)
{
    raw::Key key;
    if (raw::open(key, parent, name, raw::keyRead | view) < 0) return;
    ++counter.keys;
    std::vector<std::wstring> names;
    raw::Bytes buffer;
    for (ULONG index = 0;; ++index) {
        long status = raw::readInformation(buffer, [&](void* data, ULONG size, ULONG* needed) {
            return ZwEnumerateValueKey(key.handle, index, 0, data, size, needed);
        });
        if (status < 0) break;
        auto* record = reinterpret_cast<nt::KeyValueBasicInformationRecord*>(buffer.data());
        names.emplace_back(record->name, record->nameLength / 2);
    }
    for (std::wstring& valueName : names) {
        UNICODE_STRING counted = raw::counted(valueName);
        if (raw::readInformation(buffer, [&](void* data, ULONG size, ULONG* needed) {
                return ZwQueryValueKey(key.handle, &counted, 2, data, size, needed);
            }) >= 0)
            ++counter.strings;
    }
    for (const std::wstring& child : raw::subkeys(key.handle)) plainNamesThenValues(key.handle, child, view, counter);
}

}  // namespace

int wmain()
{
    const uint32_t view = 0x100;
    const std::wstring subpath = L"Software\\DrevanixBench-" + std::to_wstring(GetCurrentProcessId());
    const std::wstring root = L"\\Registry\\Machine\\" + subpath;

    std::printf("planting %d keys ...\n", groups * keysPerGroup);
    double start = seconds();
    {
        raw::Key top;
        if (raw::createPath(top, root, view) < 0) {
            std::printf("cannot create %ls\n", root.c_str());
            return 1;
        }
        for (int g = 0; g < groups; ++g) {
            raw::Key group;
            raw::open(group, top.handle, L"group" + std::to_wstring(g), raw::allAccess | view, true);
            for (int k = 0; k < keysPerGroup; ++k) {
                raw::Key key;
                raw::open(key, group.handle, L"key" + std::to_wstring(k), raw::allAccess | view, true);
                const std::wstring n = std::to_wstring(g * keysPerGroup + k);
                const raw::Bytes command = raw::sz(L"C:\\Program Files\\App" + n + L"\\run.exe /background");
                const raw::Bytes list = raw::utf16(std::wstring(L"first ") + n + L'\0' + L"second" + L'\0' +
                                                   L"third" + L'\0' + L'\0');
                UNICODE_STRING a = raw::counted(L"command"), b = raw::counted(L"list");
                ZwSetValueKey(key.handle, &a, 0, regSz, const_cast<uint8_t*>(command.data()),
                              static_cast<ULONG>(command.size()));
                ZwSetValueKey(key.handle, &b, 0, regMultiSz, const_cast<uint8_t*>(list.data()),
                              static_cast<ULONG>(list.size()));
            }
        }
    }
    std::printf("planted in %.1f s\n", seconds() - start);

    double best[3] = {1e9, 1e9, 1e9};
    Counter counts[3];
    for (int round = 0; round < rounds; ++round) {
        Counter c[3];
        start = seconds();
        plainFull(nullptr, root, view, c[0]);
        double t0 = seconds() - start;
        start = seconds();
        plainNamesThenValues(nullptr, root, view, c[1]);
        double t1 = seconds() - start;
        start = seconds();
        forEachMachineSubkey(changes, scanAccess64, subpath, [&c](RegistryKey& child, const std::wstring&, const std::wstring&) {
            return descend(child, c[2]);
        });
        double t2 = seconds() - start;
        const double times[3] = {t0, t1, t2};
        for (int i = 0; i < 3; ++i) {
            if (times[i] < best[i]) best[i] = times[i];
            counts[i] = c[i];
        }
        std::printf("round %d: plain %.3f s, names-then-values %.3f s, traversal %.3f s\n", round + 1, t0, t1, t2);
    }
    std::printf("plain enumeration:       %.3f s (%lld keys, %lld values)\n", best[0], counts[0].keys,
                counts[0].strings);
    std::printf("names then values:       %.3f s (%lld keys, %lld values)\n", best[1], counts[1].keys,
                counts[1].strings);
    std::printf("traversal, no-op visits: %.3f s (%lld keys below the root, %lld strings)\n", best[2],
                counts[2].keys, counts[2].strings);
    std::printf("ratio traversal / plain enumeration:   %.2f (target within 1.5)\n", best[2] / best[0]);
    std::printf("ratio traversal / names then values:   %.2f\n", best[2] / best[1]);

    raw::deleteTree(root, view);
    return 0;
}
