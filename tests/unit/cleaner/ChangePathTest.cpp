// The change path on real keys and files: the keeper hears of every item
// before it changes, an item it refuses is not changed (its claims dropped,
// an ERROR record, the report entry failed), and a kept item changes with
// its claims written.
#include "support/LogCapture.h"
#include "TestSinks.h"
#include "support/RegistryScratch.h"
#include "support/TempDir.h"

#include "cleaner/traversal/ChangePath.h"
#include "cleaner/traversal/RegistryTraversal.h"
#include "report/RunReport.h"

#include <doctest/doctest.h>

namespace {

// Answers every item with `accept` and notes what it was asked, checking
// that the item was still there when asked.
class RecordingKeeper : public ChangeKeeper {
public:
    // accept is the answer every keep call gives.
    explicit RecordingKeeper(bool accept) : accept_(accept) {}
    // Notes "value <name>", with "rewritten" when new data is given and "deleted" otherwise. It
    // then queries the value, so presentWhenAsked shows whether the value was still in the key at
    // that moment.
    bool keepValue(NativeRegistryEx& key, const std::wstring&, const std::wstring& valueName,
                   const std::vector<uint8_t>* newData, uint32_t) override
    {
        uint32_t type = 0;
        std::vector<uint8_t> data;
        asked.push_back(L"value " + valueName + (newData ? L" rewritten" : L" deleted"));
        presentWhenAsked = key.queryValue(valueName, type, data).ok();
        return accept_;
    }
    // Notes one entry per group: "values" followed by each value not gone, with its kind.
    // presentWhenAsked restarts at true for each group and becomes false if any listed value
    // cannot be read. A group whose values are all gone still notes a plain "values".
    bool keepValues(NativeRegistryEx& key, const std::wstring&, const ValueChange* values, size_t count) override
    {
        std::wstring group = L"values";
        presentWhenAsked = true;
        for (size_t i = 0; i < count; ++i) {
            uint32_t type = 0;
            std::vector<uint8_t> data;
            if (values[i].gone) continue;  // left out, as the journal's keeper leaves it
            group += L" " + values[i].valueName + (values[i].deleted ? L" deleted" : L" rewritten");
            presentWhenAsked = presentWhenAsked && key.queryValue(values[i].valueName, type, data).ok();
        }
        asked.push_back(group);
        return accept_;
    }
    // Counting the key's subkeys and values succeeds only while the key still exists, and that
    // result is what presentWhenAsked then holds.
    bool keepKeyTree(NativeRegistryEx& key, const std::wstring&) override
    {
        uint32_t subkeys = 0, values = 0;
        asked.push_back(L"tree");
        presentWhenAsked = key.queryKeyCounts(subkeys, values).ok();
        return accept_;
    }
    // Files, directories, pending deletions and processes are noted by kind only; nothing about
    // them is checked.
    bool keepFile(const Folder&, const std::wstring&) override
    {
        asked.push_back(L"file");
        return accept_;
    }
    bool keepDirectory(const Folder&, const std::wstring&) override
    {
        asked.push_back(L"directory");
        return accept_;
    }
    bool keepPendingDeletion(const std::wstring&) override
    {
        asked.push_back(L"pending");
        return accept_;
    }
    bool keepProcess(const std::wstring&, uint32_t, const std::wstring&) override
    {
        asked.push_back(L"process");
        return accept_;
    }

    // One entry per keep call, in the order the change path asked.
    std::vector<std::wstring> asked;
    // Overwritten by every registry call, so it holds the answer of the latest call only.
    bool presentWhenAsked = false;

private:
    bool accept_;
};

// Has a change path with `keeper` change `values` in the scratch key `root`
// (64-bit view).
void changeIn(const scratch::Key& root, ChangeKeeper& keeper, std::vector<ValueChange>& values)
{
    // Opens the scratch key under the machine root in the 64-bit view. The vector is passed by
    // reference, so flags the change path sets on a value, such as gone, are visible to the test
    // afterwards.
    ChangePath changes(testSinks.records, &keeper);
    RegistryKey key;
    REQUIRE(openMachineKey(testSinks.records, key, scanAccess64, root.subpath));
    changes.changeValues(key.key, key.fullPath, key.key.path, values);
}

}  // namespace

// One case accepts and one refuses. Each gets a new scratch key with value "bad" and subkey
// "child\inner", plus a fresh report and capture, so counts start at zero.
TEST_CASE("a change is made only after its keeper kept the item, and claimed only when made")
{
    struct Case {
        bool accept;
        bool claimWritten;
        bool stillThere;
    };
    // accept true means the claims are expected written and the items gone; false means the
    // reverse.
    for (const Case c : {Case{true, true, false}, Case{false, false, true}}) {
        CAPTURE(c.accept);
        scratch::Key root;
        root.set(L"", L"bad", 1, raw::sz(L"x"));
        root.make(L"child\\inner");
        testSinks.report.clear();
        LogCapture log(testSinks.log);
        RecordingKeeper keeper(c.accept);
        ChangePath changes(testSinks.records, &keeper);

        RegistryKey key;
        REQUIRE(openMachineKey(testSinks.records, key, scanAccess64, root.subpath));
        {
            // The finding and the claim are held in this scope, which is handed to deleteValue.
            // The checks below show the claim written only if the keeper kept the value.
            scanlog::ChangeClaims claims(testSinks.records);
            testSinks.records.note(report::RunReport::valueFinding(report::Scan::Autorun, report::Action::Removed,
                                                                   key.fullPath, key.key.access, L"bad", L"x"));
            testSinks.records.claimedInfo(L"Deleted infected value [bad]");
            static_cast<void>(changes.deleteValue(key.key, key.fullPath, key.key.path, L"bad", claims));
        }
        RegistryKey child;
        REQUIRE(openMachineKey(testSinks.records, child, scanAccess64, root.subpath + L"\\child"));
        {
            scanlog::ChangeClaims claims(testSinks.records);
            testSinks.records.claimedInfo(L"Deleted classid [child]");
            // Deleting the tree from child takes child\inner with it, so the has check below
            // covers the whole tree.
            static_cast<void>(changes.deleteTree(child.key, child.fullPath, child.key.path, claims));
        }

        // Both items are asked about in both cases: a refused value does not stop the tree from
        // being asked.
        CHECK(keeper.asked == std::vector<std::wstring>{L"value bad deleted", L"tree"});
        CHECK(keeper.presentWhenAsked);
        uint32_t type = 0;
        raw::Bytes data;
        CHECK((root.read(L"", L"bad", type, data) >= 0) == c.stillThere);
        CHECK(root.has(L"child\\inner") == c.stillThere);
        const std::wstring text = log.text();
        CHECK((text.find(L"INFO: Deleted infected value [bad]") != std::wstring::npos) == c.claimWritten);
        CHECK((text.find(L"INFO: Deleted classid [child]") != std::wstring::npos) == c.claimWritten);
        CHECK((text.find(L"ERROR: Failed to change value [") != std::wstring::npos) == !c.claimWritten);
        CHECK((text.find(L"ERROR: Failed to delete key [") != std::wstring::npos) == !c.claimWritten);
        // A change not tried says why, with no status of the system's.
        CHECK((text.find(L"\\bad]: it could not be kept first, so it was left as it is") != std::wstring::npos) ==
              !c.accept);
        CHECK((text.find(L"\\child]: it could not be kept first, so it was left as it is") != std::wstring::npos) ==
              !c.accept);
        CHECK(text.find(L"(status 0x") == std::wstring::npos);
        // The value's finding is noted once its change was tried; the tree's
        // failed deletion, which no finding named, gets one of its own.
        const auto& findings = testSinks.report.findings();
        // When accepted, there is one finding, the value's, and it succeeded. When refused, the
        // value's finding failed, and a second failed finding with no value name is added for the
        // tree.
        REQUIRE(findings.size() == (c.accept ? 1u : 2u));
        CHECK(findings.front().succeeded == c.accept);
        if (!c.accept) CHECK((!findings.back().succeeded && !findings.back().hasValueName));
    }
}

// Let K = kValuesKeptTogether, so count is K + 2. The first group holds v0 to v(K-1), that is up
// to v(count-3), and the second group holds the remaining v(K) and v(K+1).
TEST_CASE("values decided together are kept in groups before any of them changes")
{
    for (const bool accept : {true, false}) {
        CAPTURE(accept);
        const size_t count = ChangePath::kValuesKeptTogether + 2;
        scratch::Key root;
        std::vector<ValueChange> values(count);
        for (size_t i = 0; i < count; ++i) {
            values[i].valueName = L"v" + std::to_wstring(i);
            values[i].type = 1;
            values[i].data = raw::sz(L"x");
            root.set(L"", values[i].valueName, 1, values[i].data);
            // Each value carries a held claim (second field true) and a plain WARNING (second
            // field false). The change path writes them after its decision.
            values[i].held.records.push_back(scanlog::HeldRecord{L"INFO: Deleted infected value [" + values[i].valueName + L"]", true});
            values[i].held.records.push_back(scanlog::HeldRecord{L"WARNING: seen " + values[i].valueName, false});
        }
        // The last one is rewritten, not deleted.
        values.back().deleted = false;
        // This new data makes the keeper note the value as rewritten, and it is what the registry
        // should hold if the change is accepted.
        values.back().newData = raw::sz(L"kept");
        LogCapture log(testSinks.log);
        RecordingKeeper keeper(accept);
        changeIn(root, keeper, values);

        // One group of the most kept together, then the rest; every value
        // still there when its group was kept.
        const std::wstring last = L"v" + std::to_wstring(count - 3), next = L"v" + std::to_wstring(count - 2),
                           rewritten = L"v" + std::to_wstring(count - 1);
        REQUIRE(keeper.asked.size() == 2);
        CHECK(keeper.asked[0].find(L" " + last + L" deleted") != std::wstring::npos);
        CHECK(keeper.asked[0].find(L" " + next + L" ") == std::wstring::npos);
        // The second group lists exactly the two remaining values, in order, with their kinds.
        CHECK(keeper.asked[1] == L"values " + next + L" deleted " + rewritten + L" rewritten");
        CHECK(keeper.presentWhenAsked);
        uint32_t type = 0;
        raw::Bytes data;
        CHECK((root.read(L"", L"v0", type, data) >= 0) == !accept);
        CHECK((root.read(L"", next, type, data) >= 0) == !accept);
        // The rewritten value exists either way: accepted, it holds "kept"; refused, it keeps its
        // old "x".
        REQUIRE(root.read(L"", rewritten, type, data) >= 0);
        CHECK(data == (accept ? raw::sz(L"kept") : raw::sz(L"x")));
        const std::wstring text = log.text();
        // The decisions' plain records are written either way, the claims
        // only for changes made, in the values' order.
        CHECK(text.find(L"WARNING: seen " + rewritten) != std::wstring::npos);
        CHECK((text.find(L"INFO: Deleted infected value [v0]") != std::wstring::npos) == accept);
        // With acceptance, v0's plain record comes before v1's claim, so each value's records are
        // written together, value by value.
        if (accept) CHECK(text.find(L"WARNING: seen v0") < text.find(L"INFO: Deleted infected value [v1]"));
        CHECK((text.find(L"ERROR: Failed to change value [") != std::wstring::npos) == !accept);
    }
}

// size is half the bound plus 2, so any two values total the bound plus 4 and must go in separate
// groups. For example, with a bound of 100, each value is 52 bytes and two make 104.
TEST_CASE("a group of values holds a bounded amount of data: large values are kept in groups of their own")
{
    scratch::Key root;
    // Each value over half the bound: no two fit into one group.
    const size_t size = ChangePath::kBytesKeptTogether / 2 + 2;
    std::vector<ValueChange> values(3);
    for (size_t i = 0; i < values.size(); ++i) {
        values[i].valueName = L"big" + std::to_wstring(i);
        values[i].type = 3;
        // Each value is filled with its own index byte.
        values[i].data.assign(size, static_cast<uint8_t>(i));
        root.set(L"", values[i].valueName, 3, values[i].data);
    }
    LogCapture log(testSinks.log);
    RecordingKeeper keeper(true);
    changeIn(root, keeper, values);
    // One single-value group per value, in order.
    CHECK(keeper.asked == std::vector<std::wstring>{L"values big0 deleted", L"values big1 deleted",
                                                    L"values big2 deleted"});
    uint32_t type = 0;
    raw::Bytes data;
    // The last group's value is deleted too, so every group went through.
    CHECK(root.read(L"", L"big2", type, data) < 0);
}

TEST_CASE("a value to be rewritten that is gone since its decision is not written again")
{
    scratch::Key root;
    // The value is never written into the key; only "other" is. So "gone" is absent when the
    // change path looks for it.
    std::vector<ValueChange> values(1);
    values[0].valueName = L"gone";
    values[0].type = 7;
    values[0].data = raw::sz(L"a");
    values[0].deleted = false;
    values[0].newData = raw::sz(L"kept");
    values[0].held.records.push_back(scanlog::HeldRecord{L"INFO: Restored infected value [gone]", true});
    LogCapture log(testSinks.log);
    RecordingKeeper keeper(true);
    root.set(L"", L"other", 1, raw::sz(L"x"));
    changeIn(root, keeper, values);
    uint32_t type = 0;
    raw::Bytes data;
    CHECK(root.read(L"", L"gone", type, data) < 0);
    const std::wstring text = log.text();
    const size_t notWriting = text.find(L"ERROR: Not writing value [");
    CHECK(notWriting != std::wstring::npos);
    // Searching again past the first hit shows the ERROR is written once.
    CHECK(text.find(L"ERROR: Not writing value [", notWriting + 1) == std::wstring::npos);
    CHECK(text.find(L"INFO: Restored infected value [gone]") == std::wstring::npos);
    // Its failure names what the registry answered about it, not a keeping.
    CHECK(text.find(L"\\gone] (status 0xC0000034)") != std::wstring::npos);
    CHECK(text.find(L"kept first") == std::wstring::npos);
    // Found gone before its group was kept: the journal holds nothing of it.
    CHECK(values[0].gone);
    // The keeper is still asked, with a group that names no value.
    CHECK(keeper.asked == std::vector<std::wstring>{L"values"});
}

// Each value was decided on "a" but holds "b". Both are expected to keep "b" and be marked gone,
// with their claims dropped and an ERROR saying they changed since they were read, with no status.
TEST_CASE("a value that no longer holds what it was decided on is left as it is, and not kept")
{
    scratch::Key root;
    // Decided on "a"; another process wrote "b" before the group was kept.
    std::vector<ValueChange> values(2);
    for (ValueChange& value : values) {
        value.type = 1;
        value.data = raw::sz(L"a");
    }
    values[0].valueName = L"deleted";
    values[1].valueName = L"rewritten";
    values[1].deleted = false;
    values[1].newData = raw::sz(L"kept");
    for (ValueChange& value : values) {
        // The registry gets "b" while each ValueChange still holds "a" as the data it was decided
        // on.
        root.set(L"", value.valueName, 1, raw::sz(L"b"));
        value.held.records.push_back(scanlog::HeldRecord{L"INFO: Changed " + value.valueName, true});
    }
    LogCapture log(testSinks.log);
    RecordingKeeper keeper(true);
    changeIn(root, keeper, values);
    const std::wstring text = log.text();
    for (const ValueChange& value : values) {
        CAPTURE(value.valueName);
        uint32_t type = 0;
        raw::Bytes data;
        REQUIRE(root.read(L"", value.valueName, type, data) >= 0);
        CHECK(data == raw::sz(L"b"));
        CHECK(value.gone);
        CHECK(text.find(L"INFO: Changed " + value.valueName) == std::wstring::npos);
        CHECK(text.find(L"\\" + value.valueName + L"]: it changed since it was read, so it was left as it is") !=
              std::wstring::npos);
    }
    // No status is given for these failures, unlike the gone value, whose ERROR carries the
    // registry's answer.
    CHECK(text.find(L"status") == std::wstring::npos);
    // The journal was asked to keep neither.
    CHECK(keeper.asked == std::vector<std::wstring>{L"values"});
}

// One TempDir serves both passes. The refusing pass runs first and leaves the file; the accepting
// pass writes it again and expects it removed.
TEST_CASE("a file the keeper refuses stays; a kept one goes")
{
    TempDir dir;
    for (const bool accept : {false, true}) {
        CAPTURE(accept);
        const std::wstring file = dir / L"payload.dvx";
        REQUIRE(TempDir::writeFile(file, "payload"));
        RecordingKeeper keeper(accept);
        ChangePath changes(testSinks.records, &keeper);
        Folder folder;
        LinkMet link;
        // The folder is opened on the temp directory. link is filled by openStart and not checked
        // here.
        REQUIRE(Folder::openStart(dir.path(), folder, link).ok());
        CHECK((changes.removeFile(folder, L"payload.dvx").outcome == RemovalOutcome::Removed) == accept);
        CHECK((GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES) == !accept);
        CHECK(keeper.asked == std::vector<std::wstring>{L"file"});
        // A process is asked for before it is stopped; none is open here, so
        // none is stopped either way.
        HostProcess none;
        // A default HostProcess: stopProcess returns false, yet the keeper was asked about it
        // first, as the next check shows.
        CHECK_FALSE(changes.stopProcess(none, L"dllhost.exe", 42));
        // Each pass has a new keeper, so there are exactly these two entries.
        CHECK(keeper.asked == std::vector<std::wstring>{L"file", L"process"});
    }
}
