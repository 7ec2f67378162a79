// The value editor (processValueStrings) on real values, and the system
// directory translation of the 32-bit view.
#include "support/RegistryScratch.h"
#include "TestSinks.h"
#include "support/Callbacks.h"

#include "platform/system/SystemFacts.h"
#include "cleaner/traversal/RegistryTraversal.h"
#include "cleaner/traversal/ValueStrings.h"

#include <map>
#include <utility>
#include "cleaner/traversal/ChangePath.h"

namespace {
// The walks change the scratch keys directly: no undo journal here.
ChangePath& changes = testSinks.changes;
}  // namespace

using scratch::W;

namespace {

// A scripted value-string callback: what to answer for which text, and what
// it was shown.
struct Script {
    // The replacement is used only when the verdict is Modified; any text without an entry is
    // answered with Keep.
    std::map<std::wstring, std::pair<VisitResult, std::wstring>> answers;  // text -> answer, replacement
    std::vector<std::wstring> seen;
    // In the 32-bit view this can differ from the text shown, because the shown text may be
    // redirected.
    std::vector<std::wstring> stored;  // the strings as the value stores them
    std::vector<std::wstring> valueNames;
    std::vector<std::wstring> firstTags;

    // Every call is recorded before answering, so seen also lists strings that were kept. The text
    // is overwritten only for Modified, so the empty replacement in removeIt is never applied.
    static VisitResult callback(RegistryKey& key, const std::wstring& valueName, std::wstring& text,
                                const std::wstring& stored, void* context)
    {
        auto* self = static_cast<Script*>(context);
        self->seen.push_back(text);
        self->stored.push_back(stored);
        self->valueNames.push_back(valueName);
        self->firstTags.push_back(key.tag);
        auto answer = self->answers.find(text);
        if (answer == self->answers.end()) return Keep;
        if (answer->second.first == Modified) text = answer->second.second;
        return answer->second.first;
    }
};

raw::Bytes units(const std::wstring& text) { return raw::utf16(text); }

// a is taken by value, so the caller's bytes are never changed.
raw::Bytes join(raw::Bytes a, const raw::Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::pair<VisitResult, std::wstring> removeIt{Remove, L""};
std::pair<VisitResult, std::wstring> modifyTo(const std::wstring& text) { return {Modified, text}; }

}  // namespace

TEST_CASE("processValueStrings rewrites only what the callback removed or modified")
{
    struct Case {
        const char* label;
        uint32_t type;
        raw::Bytes data;
        std::map<std::wstring, std::pair<VisitResult, std::wstring>> answers;
        VisitResult result;
        std::vector<std::wstring> seen;
        bool deleted;
        raw::Bytes after;  // when not deleted
    };
    const raw::Bytes cjk = scratch::bytes({0x2D, 0x4E});  // U+4E2D without a terminator
    // Worked example for "odd length, unterminated, modified": the bytes 'a',0,'b' split into one
    // string "a" and a lone tail byte 'b' at offset 2. Rewriting "a" to "zz" writes z,0,z,0,0,0
    // and then keeps 'b'.
    const Case cases[] = {
        {"multi-string loses its second of three", regMultiSz, units(W(L"a\0b\0c\0\0")), {{L"b", removeIt}},
         Remove, {L"a", L"b", L"c"}, false, units(W(L"a\0c\0\0"))},
        {"single string removed: value deleted", regSz, units(W(L"abc\0")), {{L"abc", removeIt}}, Remove, {L"abc"},
         true, {}},
        {"every visited string removed: deleted though bytes follow", regMultiSz, units(W(L"a\0\0junk\0")),
         {{L"a", removeIt}}, Remove, {L"a"}, true, {}},
        {"empty data: not handed over", regSz, {}, {}, NotProcessed, {}, false, {}},
        {"first byte zero: not handed over", regSz, scratch::bytes({0, 0x41, 'b', 0, 0, 0}), {}, NotProcessed, {},
         false, scratch::bytes({0, 0x41, 'b', 0, 0, 0})},
        {"all kept: nothing written", regMultiSz, units(W(L"a\0b\0\0")), {}, Keep, {L"a", L"b"}, false,
         units(W(L"a\0b\0\0"))},
        {"callback's own NotProcessed keeps the string", regMultiSz, units(W(L"a\0b\0\0")),
         {{L"a", {NotProcessed, L""}}, {L"b", removeIt}}, Remove, {L"a", L"b"}, false, units(W(L"a\0\0"))},
        {"modified string written with its NUL", regSz, units(W(L"abc\0")), {{L"abc", modifyTo(L"xyz1")}},
         Modified, {L"abc"}, false, units(W(L"xyz1\0"))},
        {"modified and removed: Remove", regMultiSz, units(W(L"a\0b\0\0")),
         {{L"a", modifyTo(L"A2")}, {L"b", removeIt}}, Remove, {L"a", L"b"}, false, units(W(L"A2\0\0"))},
        {"bytes from the first empty string on are kept", regMultiSz, units(W(L"a\0b\0\0x\0\0")),
         {{L"b", removeIt}}, Remove, {L"a", L"b"}, false, units(W(L"a\0\0x\0\0"))},
        {"unterminated last string kept exactly", regMultiSz, units(W(L"a\0bc")), {{L"a", removeIt}}, Remove,
         {L"a", L"bc"}, false, units(W(L"bc"))},
        {"unterminated non-ASCII last string keeps its high byte", regMultiSz, join(units(W(L"a\0")), cjk),
         {{L"a", removeIt}}, Remove, {L"a", L"\x4E2D"}, false, cjk},
        {"odd length: the lone last byte is kept", regSz, join(units(W(L"a\0b\0")), scratch::bytes({0x41})),
         {{L"a", removeIt}}, Remove, {L"a", L"b"}, false, join(units(W(L"b\0")), scratch::bytes({0x41}))},
        {"odd length, unterminated, modified", regSz, scratch::bytes({'a', 0, 'b'}), {{L"a", modifyTo(L"zz")}},
         Modified, {L"a"}, false, scratch::bytes({'z', 0, 'z', 0, 0, 0, 'b'})},
        {"other types keep their type", regBinary, units(W(L"abc\0def\0")), {{L"def", removeIt}}, Remove,
         {L"abc", L"def"}, false, units(W(L"abc\0"))},
    };
    // Each case gets a fresh scratch key. The sibling value "other" is checked at the end to prove
    // that only "v" was touched.
    for (const Case& c : cases) {
        CAPTURE(c.label);
        scratch::Key root;
        root.set(L"", L"other", regSz, raw::sz(L"untouched"));
        root.set(L"", L"v", c.type, c.data);
        RegistryKey key;
        REQUIRE(openMachineKey(testSinks.records, key, scanAccess64, root.subpath));
        Script script;
        script.answers = c.answers;
        // Across the table, a removal outweighs a modification, and a callback's own NotProcessed
        // only keeps its string. NotProcessed is returned overall only when no string was handed
        // over.
        CHECK(processValueStrings(changes, key, L"v", withContext(Script::callback, &script)) == c.result);
        CHECK(script.seen == c.seen);
        uint32_t type = 0;
        raw::Bytes data;
        long status = root.read(L"", L"v", type, data);
        // When every visited string is removed, the value itself must be gone, not left empty.
        if (c.deleted) {
            CHECK(status == raw::notFound);
        } else {
            REQUIRE(status == 0);
            CHECK(type == c.type);
            CHECK(data == c.after);
        }
        CHECK(root.read(L"", L"other", type, data) == 0);
        CHECK(data == raw::sz(L"untouched"));
    }
}

TEST_CASE("processValueStrings refuses what it cannot process")
{
    scratch::Key root;
    root.make(L"empty");
    root.set(L"full", L"v", regSz, raw::sz(L"x"));
    Script script;

    RegistryKey empty;
    REQUIRE(openMachineKey(testSinks.records, empty, scanAccess64, root.subpath + L"\\empty"));
    // The first two calls hit a key that has no values at all, once with the empty (default) value
    // name.
    CHECK(processValueStrings(changes, empty, L"", withContext(Script::callback, &script)) == NotProcessed);  // no values at all
    CHECK(processValueStrings(changes, empty, L"v", withContext(Script::callback, &script)) == NotProcessed);

    RegistryKey full;
    REQUIRE(openMachineKey(testSinks.records, full, scanAccess64, root.subpath + L"\\full"));
    // A key that can be read but lacks the named value answers Keep, not NotProcessed.
    CHECK(processValueStrings(changes, full, L"absent", withContext(Script::callback, &script)) == Keep);  // unreadable value
    CHECK(processValueStrings(changes, full, L"v", nullptr) == NotProcessed);
    // Clearing opened alone makes the key count as unopened.
    full.opened = false;
    CHECK(processValueStrings(changes, full, L"v", withContext(Script::callback, &script)) == NotProcessed);
    // None of the refused calls may reach the callback.
    CHECK(script.seen.empty());

    RegistryKey missing;
    CHECK_FALSE(openMachineKey(testSinks.records, missing, scanAccess64, root.subpath + L"\\absent"));
    CHECK_FALSE(missing.opened);
    CHECK(processValueStrings(changes, missing, L"v", withContext(Script::callback, &script)) == NotProcessed);
}

TEST_CASE("32-bit view on WoW64: the callback sees redirected paths, kept strings go back as read")
{
    wchar_t buffer[MAX_PATH];
    // The native system directory as the API spells it; its length bounds the substr below.
    const std::wstring system(buffer, GetSystemDirectoryW(buffer, MAX_PATH));
    std::wstring probe = system + L"\\x";
    const SystemFacts facts = querySystemFacts();
    // Redirecting a probe path yields this machine's WoW64 directory. Redirection requires equal
    // lengths (see the check near the end of the redirectSystemPath case), so the first
    // system.size() characters are exactly that directory.
    REQUIRE(redirectSystemPath(probe, facts.systemDirectory, facts.wow64SystemDirectory));  // the real directories of this WoW64 process
    const std::wstring wow64 = probe.substr(0, system.size());
    REQUIRE(wow64 != system);

    // kept.exe sits under an upper-cased system path. In the 32-bit view the callback sees it
    // redirected, so the prefix match ignores case.
    std::wstring upper = system;
    for (wchar_t& c : upper) c = towupper(c);
    // hosts lies under drivers\etc, which redirection leaves alone, so both views show it exactly
    // as stored.
    const std::wstring evil = system + L"\\evil.exe", kept = upper + L"\\kept.exe",
                       hosts = system + L"\\drivers\\etc\\hosts";
    const raw::Bytes data = units(evil + L'\0' + kept + L'\0' + hosts + L'\0' + L'\0');

    // testSinks is shared by the whole program, so its system facts are saved here and restored
    // after the loop. registryWow64 switches on translation for 32-bit keys.
    const SystemFacts saved = testSinks.records.system;
    testSinks.records.system = facts;
    testSinks.records.system.registryWow64 = true;
    for (uint32_t access : {scanAccess32, scanAccess64}) {
        CAPTURE(access);
        scratch::Key root(access == scanAccess32 ? scratch::view32 : scratch::view64);
        root.set(L"", L"v", regMultiSz, data);
        RegistryKey key;
        REQUIRE(openMachineKey(testSinks.records, key, access, root.subpath));
        Script script;
        // The removal answer must be keyed by the text the callback actually sees, which is
        // redirected only in the 32-bit view.
        const std::wstring shownEvil = access == scanAccess32 ? wow64 + L"\\evil.exe" : evil;
        script.answers[shownEvil] = removeIt;
        CHECK(processValueStrings(changes, key, L"v", withContext(Script::callback, &script)) == Remove);
        if (access == scanAccess32)
            CHECK(script.seen == std::vector<std::wstring>{shownEvil, wow64 + L"\\kept.exe", hosts});
        else
            CHECK(script.seen == std::vector<std::wstring>{evil, kept, hosts});
        // What the quarantine keeps is the string as stored, in either view.
        CHECK(script.stored == std::vector<std::wstring>{evil, kept, hosts});
        uint32_t type = 0;
        raw::Bytes after;
        REQUIRE(root.read(L"", L"v", type, after) == 0);
        // Kept strings are written back as read, with the upper-case native prefix, never in their
        // redirected form.
        CHECK(after == units(kept + L'\0' + hosts + L'\0' + L'\0'));
    }
    testSinks.records.system = saved;
}

TEST_CASE("redirectSystemPath")
{
    // The matching rules, as the cases show: the prefix may occur anywhere in the text and in any
    // case, and the output takes the WoW64 spelling. The prefix must be followed by '\' or '/' and
    // a further name. drivers\etc, catroot, catroot2, DriverStore, LogFiles and spool are exempt
    // only as whole names, so "etcetera" and "catroot3" are still redirected.
    const std::wstring system = L"C:\\Windows\\System32", wow64 = L"C:\\Windows\\SysWOW64";
    struct Case {
        const wchar_t* in;
        const wchar_t* out;  // null: unchanged
    } cases[] = {
        {L"C:\\Windows\\System32\\evil.exe", L"C:\\Windows\\SysWOW64\\evil.exe"},
        {L"rundll32 c:\\windows\\SYSTEM32\\x.dll,Run", L"rundll32 C:\\Windows\\SysWOW64\\x.dll,Run"},
        {L"C:\\Windows\\System32\\drivers\\etc\\hosts", nullptr},
        {L"C:\\Windows\\System32\\DRIVERS\\ETC", nullptr},
        {L"C:\\Windows\\System32\\drivers\\etcetera", L"C:\\Windows\\SysWOW64\\drivers\\etcetera"},
        {L"C:\\Windows\\System32\\drivers\\x.sys", L"C:\\Windows\\SysWOW64\\drivers\\x.sys"},
        {L"C:\\Windows\\System32\\catroot2\\x", nullptr},
        {L"C:\\Windows\\System32\\CatRoot", nullptr},
        {L"C:\\Windows\\System32\\catroot3\\x", L"C:\\Windows\\SysWOW64\\catroot3\\x"},
        {L"C:\\Windows\\System32\\DriverStore\\FileRepository", nullptr},
        {L"C:\\Windows\\System32\\LogFiles\\a.log", nullptr},
        {L"C:\\Windows\\System32\\spool\\drivers", nullptr},
        {L"C:\\Windows\\System32\\spoolsv.exe", L"C:\\Windows\\SysWOW64\\spoolsv.exe"},
        {L"C:\\Windows\\System32/evil.exe", L"C:\\Windows\\SysWOW64/evil.exe"},
        {L"C:\\Windows\\System32\\", nullptr},
        {L"C:\\Windows\\System32", nullptr},
        {L"C:\\Windows\\System32x\\evil.exe", nullptr},
        {L"C:\\Windows\\System\\evil.exe", nullptr},
        {L"", nullptr},
    };
    for (const Case& c : cases) {
        CAPTURE(std::wstring(c.in));
        std::wstring text = c.in;
        // The return value is true exactly when the text was changed.
        CHECK(redirectSystemPath(text, system, wow64) == (c.out != nullptr));
        CHECK(text == (c.out ? c.out : c.in));
    }
    std::wstring text = L"C:\\Windows\\System32\\a";
    // The replacement is one character shorter, so nothing is rewritten.
    CHECK_FALSE(redirectSystemPath(text, system, L"C:\\Windows\\SysWOW6"));  // lengths differ
    CHECK_FALSE(redirectSystemPath(text, L"", L""));
}

TEST_CASE("splitting value data never reads past it and rebuilding keeps unvisited bytes")
{
    struct Case {
        const char* label;
        raw::Bytes data;
        size_t strings;
        size_t tailOffset;
    } cases[] = {
        {"empty", {}, 0, 0},
        {"one lone byte", scratch::bytes({0x41}), 0, 0},
        {"terminated", units(W(L"ab\0")), 1, 6},
        {"unterminated", units(W(L"ab")), 1, 4},
        {"odd", scratch::bytes({'a', 0, 'b'}), 1, 2},
        {"multi", units(W(L"a\0b\0\0z")), 2, 8},
        {"leading empty", units(W(L"\0a\0")), 0, 0},
    };
    for (const Case& c : cases) {
        CAPTURE(c.label);
        ValueStringLayout layout = splitValueStrings(c.data);
        CHECK(layout.strings.size() == c.strings);
        // tailOffset is the byte offset where unvisited bytes begin. For "a\0b\0\0z" the strings
        // "a\0" and "b\0" take 4 bytes each, so the tail starts at 8. A leading empty string gives
        // no strings and offset 0.
        CHECK(layout.tailOffset == c.tailOffset);
        // Default-constructed decisions must leave the data byte-for-byte the same, including any
        // odd trailing byte.
        CHECK(rebuildValueData(c.data, layout, std::vector<ValueStringDecision>(layout.strings.size())) == c.data);
    }
}
