// What the run report holds of the scan callbacks' findings once the
// traversal noted them: full key paths for children, value types, rewritten
// values, and removals the registry refused.
#include "support/RegistryScratch.h"
#include "TestSinks.h"
#include "support/Callbacks.h"
#include "support/LogCapture.h"

#include "cleaner/traversal/RegistryTraversal.h"
#include "report/RunReport.h"

#include <algorithm>
#include <map>
#include "cleaner/traversal/ChangePath.h"

namespace {
// The walks change the scratch keys directly: no undo journal here.
ChangePath& changes = testSinks.changes;
}  // namespace

using report::Action;
using report::Scan;

namespace {

// Notes every key whose name holds "-remove" as removed and answers Remove.
VisitResult removeMarkedKeys(RegistryKey& child, const std::wstring&, const std::wstring& name, void*)
{
    if (name.find(L"-remove") == std::wstring::npos) return Keep;
    testSinks.records.note(report::RunReport::keyFinding(Scan::UserClsid, Action::Removed, child.fullPath,
                                                         child.key.access));
    return Remove;
}

// Notes every string "bad" as removed (or found, with a null context).
VisitResult removeBadStrings(RegistryKey& key, const std::wstring& valueName, std::wstring& text, const std::wstring&,
                             void* context)
{
    if (text != L"bad") return Keep;
    const Action action = context ? Action::Removed : Action::Found;
    testSinks.records.note(
        report::RunReport::valueFinding(Scan::Autorun, action, key.fullPath, key.key.access, valueName, text));
    return context ? Remove : Keep;
}

std::vector<std::pair<std::wstring, bool>> keyOutcomes()
{
    std::vector<std::pair<std::wstring, bool>> out;
    for (const report::Finding& f : testSinks.report.findings()) out.emplace_back(f.key, f.succeeded);
    return out;
}

}  // namespace

TEST_CASE("a subkey whose deletion fails is reported failed, the others done")
{
    scratch::Key root;
    root.make(L"a-remove\\inner");
    root.make(L"b-remove\\inner\\deep");
    root.lock(L"b-remove\\inner\\deep");
    scratch::RefuseTakeOvers refuse(testSinks.records.takeOvers, {L"deep"});
    testSinks.report.clear();

    RegistryKey key;
    REQUIRE(openMachineKey(testSinks.records, key, scanAccess64, root.subpath));
    LogCapture log(testSinks.log);
    CHECK(forEachSubkey(changes, key, withContext(removeMarkedKeys, nullptr)) == NotProcessed);
    const std::vector<std::pair<std::wstring, bool>> expected = {{root / L"a-remove", true},
                                                                 {root / L"b-remove", false}};
    CHECK(keyOutcomes() == expected);
    CHECK(testSinks.report.findings()[1].view == 64);
    CHECK(testSinks.report.counts().failed == 1);
    testSinks.report.clear();
}

TEST_CASE("values: full paths of child keys, types, rewritten multi-strings")
{
    scratch::Key root;
    root.set(L"", L"single", regSz, raw::sz(L"bad"));
    root.set(L"", L"multi", regMultiSz, raw::utf16(std::wstring(L"good\0bad\0\0", 10)));
    root.set(L"child", L"", regExpandSz, raw::sz(L"bad"));
    testSinks.report.clear();

    // Detection: found, with types.
    RegistryKey key;
    REQUIRE(openMachineKey(testSinks.records, key, scanAccess64, root.subpath));
    forEachValue(changes, key, withContext(removeBadStrings, nullptr));
    forEachSubkeyDefaultValue(changes, key, L"", withContext(removeBadStrings, nullptr));
    const auto& found = testSinks.report.findings();
    REQUIRE(found.size() == 3);
    CHECK(found[2].key == root / L"child");  // the child was opened by its name alone
    CHECK(found[2].view == 64);
    for (const report::Finding& f : found) CHECK(f.action == Action::Found);
    std::vector<uint32_t> types;
    for (const report::Finding& f : found) types.push_back(f.hasValueType ? f.valueType : 99);
    std::vector<uint32_t> expectedTypes = {regSz, regMultiSz, regExpandSz};
    std::sort(types.begin(), types.end());
    std::sort(expectedTypes.begin(), expectedTypes.end());
    CHECK(types == expectedTypes);

    // Cleaning: the single string's value goes, the multi-string is rewritten.
    testSinks.report.clear();
    int cleaning = 1;
    forEachValue(changes, key, withContext(removeBadStrings, &cleaning));
    std::map<std::wstring, Action> actions;
    for (const report::Finding& f : testSinks.report.findings()) actions[f.valueName.text] = f.action;
    CHECK(actions == std::map<std::wstring, Action>{{L"single", Action::Removed}, {L"multi", Action::Rewritten}});
    CHECK(testSinks.report.counts().removed == 2);
    CHECK(testSinks.report.counts().failed == 0);
    testSinks.report.clear();
}
