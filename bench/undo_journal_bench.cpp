// Benchmark: the undo journal's cost per record.
//
// Times, best of five rounds each:
//   - encoding 10,000 value records (a 200-byte string each) and 1,000 key
//     trees (50 keys of 4 values) into one reused buffer, as the writer does;
//   - reading back a journal of the same records held in memory;
//   - appending 1,000 value records to a real file (each written through and
//     flushed, which is what a cleaning run pays per change).
#include "archive/UndoJournal.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Each round encodes all 11,000 records and parses them, but times only the first 1,000 file
// appends.
const int valueRecords = 10000, treeRecords = 1000, fileAppends = 1000, rounds = 5;

double seconds()
{
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// The names differ by `i`, and each of the 200 data bytes is `i` cut to 8 bits, so consecutive
// records differ in content.
UndoRecord valueRecord(int i)
{
    UndoValue value;
    value.key.view = kUndoView64;
    value.key.keyPath = L"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
    value.valueName = L"entry" + std::to_wstring(i);
    value.type = 1;
    value.data.assign(200, static_cast<uint8_t>(i));
    return value;
}

// The root plus 49 children makes the 50 keys. Only the children carry a 120-byte descriptor and 4
// values of 64 bytes each, and every tree is identical.
UndoRecord treeRecord()
{
    UndoKeyTree tree;
    tree.key.keyPath = L"\\Registry\\Machine\\SOFTWARE\\Classes\\CLSID\\{X}";
    tree.root.name = L"{X}";
    for (int child = 0; child < 49; ++child) {
        UndoKeyNode node;
        node.name = L"child" + std::to_wstring(child);
        node.securityDescriptor.assign(120, 1);
        for (int v = 0; v < 4; ++v) node.values.push_back({L"value" + std::to_wstring(v), 1, UndoBytes(64, 2)});
        tree.root.children.push_back(node);
    }
    return tree;
}

}  // namespace

int wmain()
{
    // The value records come first, so the 1,000 timed appends are all value records and no tree
    // is timed there.
    std::vector<UndoRecord> records;
    for (int i = 0; i < valueRecords; ++i) records.push_back(valueRecord(i));
    for (int i = 0; i < treeRecords; ++i) records.push_back(treeRecord());

    // Each round writes the journal to a scratch file and reads its image.
    wchar_t folder[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    const std::wstring path = std::wstring(folder) + L"undo_bench_" + std::to_wstring(GetCurrentProcessId()) + L".undo";

    double bestEncode = 1e9, bestParse = 1e9, bestAppend = 1e9;
    size_t bytes = 0;
    for (int round = 0; round < rounds; ++round) {
        UndoBytes buffer;
        size_t total = 0;
        double start = seconds();
        for (const UndoRecord& record : records) {
            // Resets the buffer to 8 zero bytes before each payload. Its capacity is kept, so most
            // records reuse the same allocation. `total` includes those 8 bytes for every record.
            buffer.assign(8, 0);
            encodeUndoRecordPayload(record, buffer);
            total += buffer.size();
        }
        bestEncode = std::min(bestEncode, seconds() - start);
        bytes = total;

        // Removes the previous round's file so that create starts from an empty journal.
        DeleteFileW(path.c_str());
        UndoJournalWriter writer;
        if (!writer.create(path, UndoJournalHeader(), UndoJournalKey{UndoBytes(32, 0x5A)})) {
            std::printf("cannot create %ls (error %lu)\n", path.c_str(), writer.lastError());
            return 1;
        }
        // The remaining records are appended outside the timing so that the file holds the full
        // set for the parse below.
        start = seconds();
        for (int i = 0; i < fileAppends; ++i) writer.append(records[i]);
        bestAppend = std::min(bestAppend, seconds() - start);
        for (size_t i = fileAppends; i < records.size(); ++i) writer.append(records[i]);
        writer.close();

        // Reading the file is not timed; only parseUndoJournal on the in-memory image is.
        HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        std::vector<uint8_t> image(GetFileSize(file, nullptr));
        DWORD got = 0;
        ReadFile(file, image.data(), static_cast<DWORD>(image.size()), &got, nullptr);
        CloseHandle(file);
        UndoJournalContents contents;
        start = seconds();
        const UndoJournalReadResult result = parseUndoJournal(image, contents);
        bestParse = std::min(bestParse, seconds() - start);
        // A round stops the benchmark unless the journal reads back complete with the same record
        // count.
        if (result.status != UndoJournalStatus::Complete || contents.records.size() != records.size()) {
            std::printf("read back: %ls\n", describeUndoJournalResult(result).c_str());
            return 1;
        }
    }
    DeleteFileW(path.c_str());

    // Encode and parse times are divided by all 11,000 records, while the append time is divided
    // by the 1,000 appends.
    const double count = static_cast<double>(records.size());
    std::printf("records: %d values, %d trees of 50 keys, %.1f MiB encoded\n", valueRecords, treeRecords,
                bytes / 1048576.0);
    std::printf("encode: %8.3f ms  (%.2f us per record)\n", bestEncode * 1e3, bestEncode * 1e6 / count);
    std::printf("parse:  %8.3f ms  (%.2f us per record)\n", bestParse * 1e3, bestParse * 1e6 / count);
    std::printf("append to file, flushed: %8.3f ms for %d  (%.1f us per record)\n", bestAppend * 1e3, fileAppends,
                bestAppend * 1e6 / fileAppends);
    return 0;
}
