// The visitors of the registry traversal over scratch keys in every loaded
// user hive and in both registry views.
#include "support/RegistryScratch.h"
#include "TestSinks.h"
#include "support/Callbacks.h"
#include "support/LogCapture.h"

#include "cleaner/traversal/RegistryTraversal.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include "cleaner/traversal/ChangePath.h"

namespace {
// The walks change the scratch keys directly: no undo journal here.
ChangePath& changes = testSinks.changes;
}  // namespace

using scratch::W;

namespace {

// User hives are reached by this native prefix plus the hive name, e.g. "\Registry\User\.Default".
const std::wstring userRoot = L"\\Registry\\User\\";

// Shared as the callback context: each callback appends what it saw, in visit order, and answers
// from the three steering fields.
struct Visits {
    std::vector<std::wstring> paths;       // key paths (or parent path + "\" + name)
    std::vector<std::wstring> valueNames;  // value callbacks
    std::vector<std::wstring> texts;
    // onValue records the key's tag here; onKeyCheck records the key's own path instead, so the
    // two can be compared.
    std::vector<std::wstring> tags;        // the key's tag at each visit
    std::vector<uint32_t> accesses;
    std::set<std::wstring> removeTexts;     // value strings to remove
    std::map<std::wstring, std::wstring> modify;  // value string -> replacement
    // Empty removes nothing; onSubkey matches it against the subkey's name, onKeyCheck against the
    // full key path.
    std::wstring removeKeysContaining;      // key/subkey callbacks remove matching paths
};

std::wstring joinedTags(const RegistryKey& key)
{
    return key.tag;
}

// Records the visit, then answers Remove if the text is listed for removal (checked first, so it
// wins over a replacement), Modified after rewriting text in place, or Keep.
VisitResult onValue(RegistryKey& key, const std::wstring& valueName, std::wstring& text, const std::wstring&,
                    void* context)
{
    auto* v = static_cast<Visits*>(context);
    v->paths.push_back(key.key.path);
    v->valueNames.push_back(valueName);
    v->texts.push_back(text);
    v->tags.push_back(joinedTags(key));
    v->accesses.push_back(key.key.access);
    if (v->removeTexts.count(text)) return Remove;
    auto it = v->modify.find(text);
    if (it != v->modify.end()) {
        text = it->second;
        return Modified;
    }
    return Keep;
}

// Records parent path plus name, so the expected paths are full native paths; the traversal must
// hand over a child that is already opened.
VisitResult onSubkey(RegistryKey& child, const std::wstring& parentPath, const std::wstring& name, void* context)
{
    auto* v = static_cast<Visits*>(context);
    CHECK(child.opened);
    v->paths.push_back(parentPath + L"\\" + name);
    v->accesses.push_back(child.key.access);
    const bool remove = !v->removeKeysContaining.empty() && name.find(v->removeKeysContaining) != std::wstring::npos;
    return remove ? Remove : Keep;
}

VisitResult onKeyCheck(RegistryKey& key, const std::wstring& keyPath, void* context)
{
    auto* v = static_cast<Visits*>(context);
    v->paths.push_back(keyPath);
    v->tags.push_back(key.key.path);
    const bool remove = !v->removeKeysContaining.empty() && keyPath.find(v->removeKeysContaining) != std::wstring::npos;
    return remove ? Remove : Keep;
}

// Visits across hives come in no fixed order, so results and expectations are compared sorted.
template <typename T>
std::vector<T> sorted(std::vector<T> items)
{
    std::sort(items.begin(), items.end());
    return items;
}

// The same scratch subpath in the two standing user hives and two planted
// ones: an extra user, and a "_Classes" hive that must never be visited.
struct AllHives {
    // A unique name per test keeps its keys apart from every other test's.
    std::wstring subpath = L"Software\\" + scratch::uniqueName(L"DrevanixUnit");
    std::wstring extraSid = L"S-1-5-21-7-7-7-" + std::to_wstring(GetCurrentProcessId());
    scratch::UserHive extra{extraSid};
    scratch::UserHive classes{extraSid + L"_Classes"};
    std::vector<std::unique_ptr<scratch::Key>> keys;  // .Default, 1000, extra, _Classes

    AllHives()
    {
        // View 0 is used for the user hives; the "_Classes" key gets the same contents as the
        // others so a visit to it would show up.
        for (const std::wstring& sid : {std::wstring(L".Default"), scratch::defaultUserSid, extraSid,
                                        extraSid + L"_Classes"})
            keys.emplace_back(new scratch::Key(0, userRoot + sid, subpath));
    }
    // Full native path of the key in hive 0 to 3; index 3 is never expected in a visit.
    std::wstring pathIn(size_t hive) const { return keys[hive]->path; }
};

}  // namespace

TEST_CASE("the loaded user hives: every SID and .Default, never a _Classes hive")
{
    const std::wstring sid = L"S-1-5-21-8-8-8-" + std::to_wstring(GetCurrentProcessId());
    scratch::UserHive extra(sid);
    scratch::UserHive classes(sid + L"_Classes");
    std::vector<std::wstring> hives = loadedUserHives(testSinks.records);
    CAPTURE(hives.size());
    // A count of one, not just presence: a hive listed twice would be walked twice.
    CHECK(std::count(hives.begin(), hives.end(), L".Default") == 1);
    CHECK(std::count(hives.begin(), hives.end(), scratch::defaultUserSid) == 1);
    CHECK(std::count(hives.begin(), hives.end(), sid) == 1);
    for (const std::wstring& hive : hives) CHECK(hive.find(L"_Classes") == std::wstring::npos);
}

TEST_CASE("user visitors reach the key in every loaded hive with the access unchanged")
{
    AllHives hives;
    for (auto& key : hives.keys) {
        key->set(L"", L"v", regSz, raw::sz(L"text"));
        key->make(L"child");
    }
    // The "_Classes" key also got "v" and "child" but must not appear, so only the first three
    // paths are expected.
    const std::vector<std::wstring> expected = sorted(
        std::vector<std::wstring>{hives.pathIn(0), hives.pathIn(1), hives.pathIn(2)});

    Visits values;
    forEachUserValue(changes, scanAccess32, hives.subpath, withContext(onValue, &values));
    CHECK(sorted(values.paths) == expected);
    // Comparing whole vectors also demands exactly three visits, each with the access that was
    // passed in.
    CHECK(values.accesses == std::vector<uint32_t>(3, scanAccess32));

    Visits subkeys;
    forEachUserSubkey(changes, scanAccess64, hives.subpath, withContext(onSubkey, &subkeys));
    CHECK(sorted(subkeys.paths) == sorted(std::vector<std::wstring>{
                                       hives.pathIn(0) + L"\\child", hives.pathIn(1) + L"\\child",
                                       hives.pathIn(2) + L"\\child"}));
    CHECK(subkeys.accesses == std::vector<uint32_t>(3, scanAccess64));

    Visits nothing;
    // An absent subpath produces no callback at all.
    forEachUserValue(changes, scanAccess32, hives.subpath + L"\\absent", withContext(onValue, &nothing));
    CHECK(nothing.paths.empty());
}

TEST_CASE("machine visitors see each registry view separately")
{
    const std::wstring subpath = L"Software\\" + scratch::uniqueName(L"DrevanixUnit");
    scratch::Key in32(scratch::view32, scratch::machineRoot, subpath);
    scratch::Key in64(scratch::view64, scratch::machineRoot, subpath);
    in32.set(L"", L"only32", regSz, raw::sz(L"a"));
    in32.make(L"sub32");
    in64.set(L"", L"only64", regSz, raw::sz(L"b"));
    in64.make(L"sub64");

    Visits v32, v64;
    forEachMachineValue(changes, scanAccess32, subpath, withContext(onValue, &v32));
    forEachMachineValue(changes, scanAccess64, subpath, withContext(onValue, &v64));
    CHECK(v32.valueNames == std::vector<std::wstring>{L"only32"});
    CHECK(v64.valueNames == std::vector<std::wstring>{L"only64"});

    Visits s32, s64;
    // Keep when every child is visited and kept; the scratch keys of one view must not show
    // through the other.
    CHECK(forEachMachineSubkey(changes, scanAccess32, subpath, withContext(onSubkey, &s32)) == Keep);
    CHECK(forEachMachineSubkey(changes, scanAccess64, subpath, withContext(onSubkey, &s64)) == Keep);
    CHECK(s32.paths == std::vector<std::wstring>{L"\\Registry\\Machine\\" + subpath + L"\\sub32"});
    CHECK(s64.paths == std::vector<std::wstring>{L"\\Registry\\Machine\\" + subpath + L"\\sub64"});

    Visits none;
    // A missing key, and a null callback, each answer NotProcessed without visiting.
    CHECK(forEachMachineSubkey(changes, scanAccess64, subpath + L"\\absent", withContext(onSubkey, &none)) == NotProcessed);
    CHECK(forEachMachineSubkey(changes, scanAccess64, subpath, nullptr) == NotProcessed);
}

TEST_CASE("forEachSubkey: Remove deletes trees; a deletion that fails stops the visit of the siblings")
{
    scratch::Key root;
    root.make(L"a-remove\\inner");
    root.make(L"b-remove\\inner\\deep");
    root.make(L"c-remove");
    root.make(L"d-keep");
    // Locking "deep" and refusing its take-over makes the tree of "b-remove" impossible to delete.
    root.lock(L"b-remove\\inner\\deep");
    root.make(L"e-locked-keep");
    root.lock(L"e-locked-keep");
    // Held in a unique_ptr so the refusal can be lifted halfway through the test.
    auto refuse = std::make_unique<scratch::RefuseTakeOvers>(testSinks.records.takeOvers, std::vector<std::wstring>{L"deep"});

    RegistryKey key;
    REQUIRE(openMachineKey(testSinks.records, key, scanAccess64, root.subpath));
    Visits visits;
    visits.removeKeysContaining = L"-remove";
    LogCapture log(testSinks.log);
    // Visits run a, b and stop: c-remove is neither visited nor deleted, d and e are not reached,
    // and the walk answers NotProcessed.
    CHECK(forEachSubkey(changes, key, withContext(onSubkey, &visits)) == NotProcessed);
    // The failed deletion is said, with the key and the status.
    CHECK(log.text().find(L"ERROR: Failed to delete key [" + (root / L"b-remove") + L"] (status 0xC0000022)") !=
          std::wstring::npos);
    CHECK(visits.paths == std::vector<std::wstring>{root / L"a-remove", root / L"b-remove"});
    CHECK_FALSE(root.has(L"a-remove"));
    CHECK(root.has(L"b-remove"));
    CHECK(root.has(L"c-remove"));

    // Without failing deletions every subkey is visited, locked ones after
    // their take-over.
    refuse.reset();
    // Removing b directly lets the second walk start at c-remove with nothing refused.
    raw::deleteTree(root / L"b-remove", root.view);
    Visits again;
    again.removeKeysContaining = L"-remove";
    // With every removal succeeding the walk answers Keep, although c-remove was deleted.
    CHECK(forEachSubkey(changes, key, withContext(onSubkey, &again)) == Keep);
    CHECK(again.paths == std::vector<std::wstring>{root / L"c-remove", root / L"d-keep", root / L"e-locked-keep"});
    CHECK_FALSE(root.has(L"c-remove"));
    CHECK(root.has(L"d-keep"));
}

TEST_CASE("forEachValue visits names with embedded NULs and edits exactly the value addressed")
{
    scratch::Key root;
    const std::wstring names[] = {W(L"v"), W(L"v\0"), W(L"v\0x"), W(L"")};
    const std::wstring texts[] = {L"one", L"two", L"three", L"default"};
    for (int i = 0; i < 4; ++i) root.set(L"", names[i], regSz, raw::sz(texts[i]));

    RegistryKey key;
    REQUIRE(openMachineKey(testSinks.records, key, scanAccess64, root.subpath));
    Visits visits;
    visits.removeTexts = {L"two"};
    visits.modify[L"three"] = L"THREE";
    // Both edits succeed, so the walk answers Keep.
    CHECK(forEachValue(changes, key, withContext(onValue, &visits)) == Keep);
    REQUIRE(visits.valueNames.size() == 4);
    for (size_t i = 0; i < 4; ++i) {
        // Each visited name is looked up among the planted ones, so order does not matter but
        // every text must belong to its own name.
        const size_t at = std::find(names, names + 4, visits.valueNames[i]) - names;
        REQUIRE(at < 4);
        CHECK(visits.texts[i] == texts[at]);
    }
    uint32_t type = 0;
    raw::Bytes data;
    // Only the second name is gone and only the third rewritten: similar names are not confused
    // with each other.
    CHECK(root.read(L"", names[0], type, data) == 0);
    CHECK(data == raw::sz(L"one"));
    CHECK(root.read(L"", names[1], type, data) == raw::notFound);
    CHECK(root.read(L"", names[2], type, data) == 0);
    CHECK(data == raw::sz(L"THREE"));
    CHECK(root.read(L"", names[3], type, data) == 0);
    CHECK(data == raw::sz(L"default"));

    // A null callback, and a key marked not opened, each answer NotProcessed.
    CHECK(forEachValue(changes, key, nullptr) == NotProcessed);
    key.opened = false;
    CHECK(forEachValue(changes, key, withContext(onValue, &visits)) == NotProcessed);
}

TEST_CASE("forEachValue reads the values that do not come with its listing: a large one, and those past what it holds")
{
    scratch::Key root;
    // Over 64 KiB of answer: listed by its name alone.
    const std::wstring large(40000, L'L');
    // 70 values of about 62 KiB hold more than the listing keeps with data:
    // whichever come last are listed by their names alone.
    std::map<std::wstring, std::wstring> planted = {{L"large", large}, {L"tail", L"bad"}};
    // The index suffix makes every text distinct, so removeTexts maps back to exactly one value.
    for (int i = 0; i < 70; ++i) planted[L"f" + std::to_wstring(i)] = std::wstring(31000, static_cast<wchar_t>(L'a' + i % 26)) + std::to_wstring(i);
    for (const auto& [name, text] : planted) root.set(L"", name, regSz, raw::sz(text));

    RegistryKey key;
    REQUIRE(openMachineKey(testSinks.records, key, scanAccess64, root.subpath));
    Visits visits;
    // Every other value goes, the large one and the small one among them.
    std::set<std::wstring> removed = {L"large", L"tail"};
    // The odd-numbered fillers, 35 of them, plus "large" and "tail": 37 removals out of 72 values.
    for (int i = 1; i < 70; i += 2) removed.insert(L"f" + std::to_wstring(i));
    for (const std::wstring& name : removed) visits.removeTexts.insert(planted[name]);
    CHECK(forEachValue(changes, key, withContext(onValue, &visits)) == Keep);

    // Each of the 72 values is visited once with its full text, including those listed by name
    // alone.
    REQUIRE(visits.valueNames.size() == planted.size());
    for (size_t i = 0; i < visits.valueNames.size(); ++i) {
        CAPTURE(visits.valueNames[i]);
        CHECK(visits.texts[i] == planted[visits.valueNames[i]]);
    }
    for (const auto& [name, text] : planted) {
        CAPTURE(name);
        uint32_t type = 0;
        raw::Bytes data;
        if (removed.count(name)) {
            CHECK(root.read(L"", name, type, data) == raw::notFound);
        } else {
            REQUIRE(root.read(L"", name, type, data) == 0);
            CHECK(data == raw::sz(text));
        }
    }
}

TEST_CASE("forEachUserDefaultValue tags the key and answers the strongest result of all hives")
{
    AllHives hives;
    // Hive 2 gets no default value and is not reported, so only two texts are seen; hive 3 is the
    // "_Classes" key.
    hives.keys[0]->set(L"", L"", regSz, raw::sz(L"bad"));
    hives.keys[1]->set(L"", L"", regSz, raw::sz(L"mod"));
    hives.keys[3]->set(L"", L"", regSz, raw::sz(L"bad"));  // _Classes: never visited

    Visits keepAll;
    // The tag passed in is set on the key of each hive visited.
    CHECK(forEachUserDefaultValue(changes, scanAccess64, hives.subpath, withContext(onValue, &keepAll), L"tag") == Keep);
    CHECK(sorted(keepAll.texts) == std::vector<std::wstring>{L"bad", L"mod"});
    CHECK(keepAll.tags == std::vector<std::wstring>(2, L"tag"));

    Visits modifyOnly;
    modifyOnly.modify[L"mod"] = L"mod2";
    // Only hive 1 changes, so the result is Modified; its value is now "mod2", which the next pass
    // looks for.
    CHECK(forEachUserDefaultValue(changes, scanAccess64, hives.subpath, withContext(onValue, &modifyOnly), L"tag") == Modified);

    Visits both;
    both.removeTexts = {L"bad"};
    both.modify[L"mod2"] = L"mod3";
    // Remove in hive 0 and Modified in hive 1 combine to Remove, so Remove outranks Modified,
    // which outranks Keep.
    CHECK(forEachUserDefaultValue(changes, scanAccess64, hives.subpath, withContext(onValue, &both), L"tag") == Remove);
    uint32_t type = 0;
    raw::Bytes data;
    CHECK(hives.keys[0]->read(L"", L"", type, data) == raw::notFound);
    CHECK(hives.keys[1]->read(L"", L"", type, data) == 0);
    CHECK(data == raw::sz(L"mod3"));
    CHECK(hives.keys[3]->read(L"", L"", type, data) == 0);
    CHECK(data == raw::sz(L"bad"));
}

TEST_CASE("forEachUserKeyCheck hands over the full path and deletes the trees it is told to")
{
    AllHives hives;
    for (auto& key : hives.keys) key->make(L"below\\deeper");

    Visits visits;
    // Matched against full key paths, so only the key in the defaultUserSid hive qualifies.
    visits.removeKeysContaining = scratch::defaultUserSid;
    forEachUserKeyCheck(changes, scanAccess64, hives.subpath, withContext(onKeyCheck, &visits));
    CHECK(sorted(visits.paths) ==
          sorted(std::vector<std::wstring>{hives.pathIn(0), hives.pathIn(1), hives.pathIn(2)}));
    // Both vectors are filled in the same call, so equal order shows the path given equals
    // key.key.path.
    CHECK(visits.paths == visits.tags);  // the path handed over is the key's own
    CHECK(hives.keys[0]->has(L""));
    // The whole tree goes, key included, while the same tree in hive 2 is untouched.
    CHECK_FALSE(hives.keys[1]->has(L""));
    CHECK(hives.keys[2]->has(L"below\\deeper"));
}

TEST_CASE("forEachSubkeyDefaultValue copies the tag and deletes removed subkeys")
{
    scratch::Key root;
    root.set(L"x-bad", L"", regSz, raw::sz(L"bad"));
    root.set(L"y-good", L"", regSz, raw::sz(L"good"));
    root.make(L"z-empty");

    RegistryKey key;
    REQUIRE(openMachineKey(testSinks.records, key, scanAccess64, root.subpath));
    key.tag = L"t0";
    Visits visits;
    visits.removeTexts = {L"bad"};
    CHECK(forEachSubkeyDefaultValue(changes, key, L"", withContext(onValue, &visits)) == Keep);
    // z-empty has no default value and is not visited; the visits come in name order.
    CHECK(visits.texts == std::vector<std::wstring>{L"bad", L"good"});
    CHECK(visits.tags == std::vector<std::wstring>(2, L"t0"));
    // The child is opened by its bare name, so its recorded path is the subkey name only.
    CHECK(visits.paths == std::vector<std::wstring>{L"x-bad", L"y-good"});
    // Remove from the value callback deletes the whole subkey, not just its default value.
    CHECK_FALSE(root.has(L"x-bad"));
    CHECK(root.has(L"y-good"));
    CHECK(root.has(L"z-empty"));

    // A subkey whose tree cannot be deleted ends the walk.
    root.set(L"a-bad", L"", regSz, raw::sz(L"bad"));
    root.make(L"a-bad\\locked");
    root.lock(L"a-bad\\locked");
    scratch::RefuseTakeOvers refuse(testSinks.records.takeOvers, {L"locked"});
    root.set(L"b-bad", L"", regSz, raw::sz(L"bad"));
    Visits stopped;
    stopped.removeTexts = {L"bad"};
    LogCapture log(testSinks.log);
    // a-bad comes first and cannot be deleted, so the walk stops before b-bad with NotProcessed
    // and an ERROR record.
    CHECK(forEachSubkeyDefaultValue(changes, key, L"", withContext(onValue, &stopped)) == NotProcessed);
    CHECK(log.text().find(L"ERROR: Failed to delete key [") != std::wstring::npos);
    CHECK(stopped.paths == std::vector<std::wstring>{L"a-bad"});
    CHECK(root.has(L"b-bad"));
}

TEST_CASE("forEachUserClassDefault checks the default value of every user class key")
{
    const std::wstring extension = L"." + scratch::uniqueName(L"drevanixunit");
    const std::wstring marker = L"bad" + extension;
    // A class key in the defaultUserSid hive under a unique extension, so the visit is found among
    // any other class keys.
    scratch::Key userClass(0, userRoot + scratch::defaultUserSid, L"SOFTWARE\\Classes\\" + extension);
    userClass.set(L"", L"", regSz, raw::sz(marker));

    Visits visits;
    visits.removeTexts = {marker};
    forEachUserClassDefault(changes, scanAccess64, L"classname", withContext(onValue, &visits));
    const size_t at = std::find(visits.texts.begin(), visits.texts.end(), marker) - visits.texts.begin();
    REQUIRE(at < visits.texts.size());
    CHECK(visits.tags[at] == L"classname");
    // The recorded path is the class name alone, and Remove deletes the class key.
    CHECK(visits.paths[at] == extension);
    CHECK_FALSE(userClass.has(L""));
}

TEST_CASE("a walked key whose subkeys or values cannot be listed is an ERROR record and a place not read")
{
    // Wine checks the handle's rights on every listing: a key opened
    // without KEY_ENUMERATE_SUB_KEYS (8) cannot list its subkeys, one
    // without KEY_QUERY_VALUE (1) its values.
    struct Case {
        const char* what;
        uint32_t access;
        bool subkeys;
    };
    // Each case opens the key with one of the two listing rights left out, combined with the
    // 64-bit view.
    const Case cases[] = {{"subkeys", 0x20001 | scratch::view64, true}, {"values", 0x20008 | scratch::view64, false}};
    for (const Case& c : cases) {
        CAPTURE(c.what);
        scratch::Key root;
        root.make(L"child");
        root.set(L"", L"v", regSz, raw::sz(L"text"));
        // Fresh Records and ChangePath per case so the places-not-read count starts at zero.
        scanlog::Records records(testSinks.log, testSinks.report);
        ChangePath walk(records);
        RegistryKey key;
        REQUIRE(openMachineKey(records, key, c.access, root.subpath));
        LogCapture log(testSinks.log);
        Visits visits;
        if (c.subkeys)
            CHECK(forEachSubkey(walk, key, withContext(onSubkey, &visits)) == Keep);
        else
            CHECK(forEachValue(walk, key, withContext(onValue, &visits)) == Keep);
        // The listing fails before any callback, yet the walk still answers Keep.
        CHECK(visits.paths.empty());
        CHECK(log.text().find(L"ERROR: Could not list key [" + root.path + L"] (status 0xC0000022)") !=
              std::wstring::npos);
        // One place not read is counted in the records and added to the report, naming the key and
        // the status.
        CHECK(records.placesNotRead() == 1);
        REQUIRE_FALSE(testSinks.report.placesNotRead().empty());
        const report::PlaceNotRead& place = testSinks.report.placesNotRead().back();
        CHECK(place.kind == report::PlaceKind::Key);
        CHECK(place.place == root.path);
        CHECK(place.reason == L"status 0xC0000022");
    }

    // A key that lists completely, and a key that is not there, are no
    // places not read.
    scratch::Key root;
    root.make(L"child");
    scanlog::Records records(testSinks.log, testSinks.report);
    ChangePath walk(records);
    RegistryKey key;
    REQUIRE(openMachineKey(records, key, scanAccess64, root.subpath));
    Visits visits;
    CHECK(forEachSubkey(walk, key, withContext(onSubkey, &visits)) == Keep);
    CHECK(forEachValue(walk, key, withContext(onValue, &visits)) == Keep);
    RegistryKey missing;
    // Opening an absent key fails without counting a place not read.
    CHECK_FALSE(openMachineKey(records, missing, scanAccess64, root.subpath + L"\\absent"));
    CHECK(records.placesNotRead() == 0);
    // Clears the shared report so later tests do not see these places.
    testSinks.report.clear();
}
