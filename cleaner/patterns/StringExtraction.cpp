#include "cleaner/patterns/StringExtraction.h"

#include "platform/fs/Folder.h"
#include "platform/streams/RawFile.h"

#include <cstdint>
#include <cstring>
#include <memory>

namespace {

constexpr uint32_t kChunkSize = 256 * 1024;

enum Pass { BytePass = 0, EvenPass = 1, OddPass = 2, PassCount = 3 };

inline bool isPrintable(uint32_t unit) { return unit >= 0x20 && unit <= 0x7E; }

// Feeds the three unit sequences of a byte stream, chunk by chunk, to a
// sink. The sink sees printable units (`append`), the end of a run of at
// least 4 units (`emit`) and the end of a shorter run (`drop`); it can end
// the feed early (`done`). Run lengths are counted here so that long spans
// of non-printable data cost nothing in the sink.
template <class Sink>
class RunFeeder {
public:
    explicit RunFeeder(Sink& sink) : sink_(sink) {}

    void feed(const uint8_t* data, size_t count)
    {
        for (size_t i = 0; i < count; ++i) {
            if (allRunsEmpty()) {
                // Fast path: nothing is open, so a unit can only start a run
                // where a printable byte is; skip zero words and other bytes
                // that cannot start one, keeping the 16-bit pairing intact.
                size_t skip = i;
                while (skip + 4 <= count) {
                    uint32_t word;
                    std::memcpy(&word, data + skip, 4);
                    if (word != 0) break;
                    skip += 4;
                }
                while (skip < count && !isPrintable(data[skip])) ++skip;
                if (skip > i) {
                    // Keep the low byte of an unfinished 16-bit unit: the
                    // last skipped byte may pair with the next one.
                    offset_ += skip - i;
                    pendingLow_ = data[skip - 1];
                    i = skip;
                    if (i >= count) return;
                }
            }
            step(data[i]);
        }
    }

    // Ends the sequences at `size` bytes: the odd sequence gets its closing
    // zero unit when the size is even; open runs are dropped.
    void finish(uint64_t size)
    {
        if (size % 2 == 0) unit(OddPass, 0);
    }

private:
    bool allRunsEmpty() const { return run_[0] == 0 && run_[1] == 0 && run_[2] == 0; }

    void step(uint8_t byte)
    {
        unit(BytePass, byte);
        if (offset_ % 2 == 1) {
            unit(EvenPass, static_cast<uint32_t>(pendingLow_) | (static_cast<uint32_t>(byte) << 8));
        } else if (offset_ >= 2) {
            unit(OddPass, static_cast<uint32_t>(pendingLow_) | (static_cast<uint32_t>(byte) << 8));
        }
        pendingLow_ = byte;
        ++offset_;
    }

    void unit(int pass, uint32_t value)
    {
        if (isPrintable(value)) {
            ++run_[pass];
            sink_.append(pass, static_cast<wchar_t>(value));
        } else if (run_[pass] != 0) {
            if (run_[pass] >= 4)
                sink_.emit(pass);
            else
                sink_.drop(pass);
            run_[pass] = 0;
        }
    }

    Sink& sink_;
    uint64_t offset_ = 0;
    uint8_t pendingLow_ = 0;
    uint64_t run_[PassCount] = {0, 0, 0};
};

// Reads the whole of an open file through the feeder; false on a read
// failure. `read(buffer, count)` answers the bytes read, 0 or less on failure.
template <class Sink, class Read>
bool feedOpenFile(uint64_t size, Read read, Sink& sink)
{
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kChunkSize]);
    RunFeeder<Sink> feeder(sink);
    uint64_t done = 0;
    while (done < size) {
        uint64_t left = size - done;
        uint32_t want = left < kChunkSize ? static_cast<uint32_t>(left) : kChunkSize;
        int32_t got = read(buffer.get(), want);
        if (got <= 0) return false;  // a read error, or the file shrank
        feeder.feed(buffer.get(), static_cast<size_t>(got));
        done += static_cast<uint32_t>(got);
        if (sink.done()) return true;
    }
    feeder.finish(size);
    return true;
}

// Reads the whole file through the feeder; false on an open or read failure.
template <class Sink>
bool feedFile(const std::wstring& path, Sink& sink)
{
    RawFile file(0xFFFFFFFFu, 0xFFFFFFFFu, FileOpenRequest{path.c_str(), FileModeRead});
    if (file.getError() != 0) return false;
    return feedOpenFile(file.size(), [&file](uint8_t* buffer, uint32_t want) { return file.input().read(buffer, want); },
                        sink);
}

// Collects the strings of each sequence separately so that they can be
// handed back in sequence order after one reading of the file.
class CollectingSink {
public:
    void append(int pass, wchar_t unit) { current_[pass].push_back(unit); }
    void emit(int pass)
    {
        found_[pass].push_back(std::move(current_[pass]));
        current_[pass].clear();
    }
    void drop(int pass) { current_[pass].clear(); }
    bool done() const { return false; }

    void moveInto(std::vector<std::wstring>& out)
    {
        for (auto& list : found_)
            for (auto& s : list) out.push_back(std::move(s));
    }

private:
    std::wstring current_[PassCount];
    std::vector<std::wstring> found_[PassCount];
};

// Decides whether a string holds a needle while keeping only the last
// units of the current run of each sequence.
class MatchingSink {
public:
    explicit MatchingSink(const std::vector<std::wstring>& needles)
    {
        for (const std::wstring& n : needles)
            if (!n.empty()) {
                needles_.push_back(n);
                if (n.size() > longest_) longest_ = n.size();
            }
        for (auto& w : window_) w.reserve(2 * longest_ + 1);
    }

    void append(int pass, wchar_t unit)
    {
        if (needles_.empty() || hit_[pass]) return;
        std::wstring& w = window_[pass];
        if (w.size() == 2 * longest_) w.erase(0, longest_);
        w.push_back(unit);
        for (const std::wstring& n : needles_) {
            if (n.size() <= w.size() && n.back() == unit &&
                w.compare(w.size() - n.size(), n.size(), n) == 0) {
                hit_[pass] = true;
                break;
            }
        }
    }
    void emit(int pass)
    {
        if (hit_[pass]) found_ = true;
        drop(pass);
    }
    void drop(int pass)
    {
        hit_[pass] = false;
        window_[pass].clear();
    }
    bool done() const { return found_; }
    bool found() const { return found_; }

private:
    std::vector<std::wstring> needles_;
    size_t longest_ = 0;
    std::wstring window_[PassCount];
    bool hit_[PassCount] = {false, false, false};
    bool found_ = false;
};

}  // namespace

bool extractStrings(const std::wstring& path, std::vector<std::wstring>& strings)
{
    CollectingSink sink;
    if (!feedFile(path, sink)) return false;
    sink.moveInto(strings);
    return true;
}

bool fileStringsContain(ReadableFile& file, const std::vector<std::wstring>& needles, bool& found)
{
    MatchingSink sink(needles);
    if (!feedOpenFile(file.size(), [&file](uint8_t* buffer, uint32_t want) { return file.read(buffer, want); }, sink))
        return false;
    found = sink.found();
    return true;
}

bool fileStringsContain(const std::wstring& path, const std::vector<std::wstring>& needles, bool& found)
{
    MatchingSink sink(needles);
    if (!feedFile(path, sink)) return false;
    found = sink.found();
    return true;
}
