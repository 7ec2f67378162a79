// The pieces of the service, task and WMI scans that need no Wine start:
// failure actions, task definitions and their cache records, and the WMI
// scan over a namespace of the test's own (Wine offers no event consumers
// to plant: its root\subscription does not exist).
#include <doctest/doctest.h>

#include "cleaner/composition/DrevanixCleaner.h"
#include "cleaner/scans/ServiceScan.h"
#include "cleaner/scans/TaskDefinition.h"
#include "cleaner/scans/WmiScan.h"
#include "TestSinks.h"
#include "support/LogCapture.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

// Builds a failure-actions blob: a five-word head, then one (type, delay) pair per action, with
// every word written as four little-endian bytes. The head's fourth word is the action count,
// given separately so it can disagree with the pairs. The fifth word, 20, equals the head's length
// in bytes, which is where the pairs start. Two pairs give 9 words, 36 bytes.
std::vector<uint8_t> failureActions(std::initializer_list<std::pair<uint32_t, uint32_t>> actions, uint32_t count)
{
    std::vector<uint32_t> words = {86400, 0, 0, count, 20};
    for (const auto& a : actions) {
        words.push_back(a.first);
        words.push_back(a.second);
    }
    std::vector<uint8_t> bytes;
    // Low byte first: for example, 5000 becomes 88 13 00 00.
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
    return bytes;
}

// Each wchar_t becomes two bytes, low byte first, and only its low 16 bits are kept. With bom set,
// FF FE is put in front.
std::vector<uint8_t> utf16Bytes(const std::wstring& text, bool bom)
{
    std::vector<uint8_t> bytes;
    if (bom) bytes = {0xFF, 0xFE};
    for (wchar_t c : text) {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    return bytes;
}

}  // namespace

// Per the cases, a type-3 action takes the type of the other action in the blob (1 beside a
// restart), or 0 when the other is 0 or there is none. Delays, the head and any trailing byte are
// left untouched, and the return value says whether anything changed.
TEST_CASE("failure actions: run-command actions become the service's other actions, every other byte stays")
{
    struct Case {
        const char* name;
        std::vector<uint8_t> before;
        bool changed;
        std::vector<uint8_t> after;
    };
    // A trailing byte after the pairs must survive the rewrite.
    std::vector<uint8_t> withTail = failureActions({{0, 0}, {3, 5000}}, 2);
    withTail.push_back(0x7F);
    std::vector<uint8_t> tailAfter = failureActions({{0, 0}, {0, 5000}}, 2);
    tailAfter.push_back(0x7F);
    // The "shorter than its head" case is 19 bytes, one less than the 20-byte head, and comes back
    // unchanged and unreported.
    const Case cases[] = {
        {"restarts beside it", failureActions({{1, 60000}, {3, 1000}}, 2), true,
         failureActions({{1, 60000}, {1, 1000}}, 2)},
        {"no action beside it", withTail, true, tailAfter},
        {"run command alone", failureActions({{3, 0}}, 1), true, failureActions({{0, 0}}, 1)},
        {"no run command", failureActions({{1, 1}, {2, 2}}, 2), false, failureActions({{1, 1}, {2, 2}}, 2)},
        // A count past the data: only the actions the data holds are read.
        {"count past the data", failureActions({{3, 7}}, 1000), true, failureActions({{0, 7}}, 1000)},
        {"shorter than its head", std::vector<uint8_t>(19, 3), false, std::vector<uint8_t>(19, 3)},
    };
    for (const Case& c : cases) {
        CAPTURE(c.name);
        std::vector<uint8_t> data = c.before;
        CHECK(withoutRunCommandActions(data) == c.changed);
        CHECK(data == c.after);
    }
    CHECK(isWindowsServiceName(L"spooler"));
    CHECK_FALSE(isWindowsServiceName(L"famsvc"));
}

// Per the expectations, the Exec inside the XML comment is skipped and a prefixed t:Exec counts.
// CDATA is taken as is and joined with decoded text, and the ComHandler action is skipped. An
// empty <Exec/> gives an empty command, and an unclosed Command runs to the end, for four actions
// in all.
TEST_CASE("task definitions: every Exec action, in the file's encoding, references resolved")
{
    const std::wstring xml =
        L"<?xml version=\"1.0\" encoding=\"UTF-16\"?><Task xmlns:t=\"x\"><!-- <Exec><Command>no</Command></Exec> -->"
        L"<Actions><Exec><Command> powershell.exe </Command><Arguments>-c &quot;a&amp;b&quot; &#x41;&#66;"
        L"</Arguments></Exec><t:Exec><t:Command><![CDATA[mshta]]></t:Command>"
        L"<t:Arguments><![CDATA[javascript:<x>]]>&lt;y&gt;</t:Arguments></t:Exec>"
        L"<ComHandler><ClassId>{x}</ClassId></ComHandler><Exec/><Exec><Command>left open";
    // The same text must read alike with and without the FF FE mark.
    for (const auto& bytes : {utf16Bytes(xml, true), utf16Bytes(xml, false)}) {
        const std::vector<TaskExec> actions = taskExecActions(taskFileText(bytes));
        REQUIRE(actions.size() == 4);
        // Command text is trimmed: the spaces around powershell.exe are gone.
        CHECK(actions[0].command == L"powershell.exe");
        // &quot;, &amp; and both numeric forms, hex &#x41; and decimal &#66;, are resolved.
        CHECK(actions[0].arguments == L"-c \"a&b\" AB");
        CHECK(actions[1].command == L"mshta");
        CHECK(actions[1].arguments == L"javascript:<x><y>");
        CHECK(actions[2].command.empty());
        CHECK(actions[3].command == L"left open");
    }
    // UTF-8 with and without its mark; an invalid sequence is a replacement character.
    const std::string utf8 = "<Exec><Command>c\xC3\xA9\xFF</Command></Exec>";
    // The second string adds the UTF-8 byte order mark EF BB BF in front.
    for (const std::string& text : {utf8, "\xEF\xBB\xBF" + utf8}) {
        const std::vector<TaskExec> actions = taskExecActions(taskFileText(std::vector<uint8_t>(text.begin(), text.end())));
        REQUIRE(actions.size() == 1);
        CHECK(actions[0].command == L"c\u00E9\uFFFD");
    }
}

TEST_CASE("task cache records: the length-prefixed strings, nothing read past the data")
{
    // Builds a 4-byte little-endian length followed by the string's UTF-16 bytes. The length
    // counts bytes, twice the characters (Author is 12), and can be set past the body.
    auto text = [](const std::wstring& t, uint32_t length) {
        std::vector<uint8_t> bytes;
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(length >> (8 * i)));
        const std::vector<uint8_t> body = utf16Bytes(t, false);
        bytes.insert(bytes.end(), body.begin(), body.end());
        return bytes;
    };
    // The record is a two-byte start, then three named strings with a six-byte piece between the
    // first two, an empty string and a closing zero pair. Only the three non-empty strings are
    // expected back.
    std::vector<uint8_t> record = {3, 0};
    for (const auto& piece : {text(L"Author", 12), std::vector<uint8_t>{0x66, 0x66, 0, 0, 0, 0}, text(L"mshta", 10),
                              text(L"javascript:close()", 36), text(L"", 0), std::vector<uint8_t>{0, 0}})
        record.insert(record.end(), piece.begin(), piece.end());
    CHECK(actionRecordStrings(record) == std::vector<std::wstring>{L"Author", L"mshta", L"javascript:close()"});
    // A length past the end is no string.
    std::vector<uint8_t> cut = text(L"abc", 400);
    CHECK(actionRecordStrings(cut).empty());
}

namespace {

// A namespace of the test's own: instances by class, what was removed, and
// a failure to give on removal.
struct FakeWmi {
    // Objects by class name, each with its path and properties.
    std::map<std::wstring, std::vector<WmiObject>> classes;
    // Paths removed, in order; the WMI tests compare against this list.
    std::vector<std::wstring> removed;
    // The path whose removal is answered with a failure.
    std::wstring failRemoval;
    // The kind to answer on connecting; anything but Ok makes connectFake fail.
    WmiAnswer::Kind connect = WmiAnswer::Kind::Ok;
};
// Set by runWmiScan for the length of one pass and read by FakeNamespace and connectFake; it is
// nullptr outside a pass.
FakeWmi* fake = nullptr;

class FakeNamespace : public WmiNamespace {
public:
    // operator[] adds an empty list for an unknown class, so any class name answers Ok with no
    // instances. The property list argument is ignored.
    WmiAnswer instances(const std::wstring& className, const std::vector<std::wstring>&,
                        std::vector<WmiObject>& out) override
    {
        out = fake->classes[className];
        return WmiAnswer();
    }
    // The failing path is answered with an error and left in place. Any other path is recorded and
    // erased from every class, so present then reports it gone.
    WmiAnswer remove(const std::wstring& path) override
    {
        if (path == fake->failRemoval) return WmiAnswer::failed(static_cast<long>(0x80041003));
        fake->removed.push_back(path);
        for (auto& entry : fake->classes) {
            auto& list = entry.second;
            list.erase(std::remove_if(list.begin(), list.end(), [&](const WmiObject& o) { return o.path == path; }),
                       list.end());
        }
        return WmiAnswer();
    }
    // there is true if any class still holds an object with exactly that path.
    WmiAnswer present(const std::wstring& path, bool& there) override
    {
        there = false;
        for (const auto& entry : fake->classes)
            for (const WmiObject& o : entry.second) there = there || o.path == path;
        return WmiAnswer();
    }
};

// Only root\subscription opens; any other name answers NoNamespace. A non-Ok connect kind
// overrides either answer with an error code, and a non-Ok answer returns no namespace.
std::unique_ptr<WmiNamespace> connectFake(const std::wstring& name, WmiAnswer& answer)
{
    answer = WmiAnswer();
    if (name != L"root\\subscription") answer.kind = WmiAnswer::Kind::NoNamespace;
    if (fake->connect != WmiAnswer::Kind::Ok) answer = {fake->connect, static_cast<long>(0x80041001)};
    if (!answer.ok()) return nullptr;
    return std::make_unique<FakeNamespace>();
}

WmiObject object(const std::wstring& path, std::vector<std::pair<std::wstring, std::wstring>> properties)
{
    return WmiObject{path, std::move(properties)};
}

// Holds three command-line consumers, two script consumers, four bindings and three filters. Upd,
// Split and Js are the ones the cleaning test removes; Backup and Log stay.
FakeWmi subscriptions()
{
    FakeWmi wmi;
    // The prefix a binding may put before consumer and filter paths. B1 uses it; the others give
    // the bare path.
    const std::wstring ns = L"\\\\.\\root\\subscription:";
    wmi.classes[L"CommandLineEventConsumer"] = {
        object(L"CommandLineEventConsumer.Name=\"Upd\"",
               {{L"CommandLineTemplate", L"mshta javascript:a=new ActiveXObject(\"WScript.Shell\");a.Run(\"calc\")"},
                {L"ExecutablePath", L""}}),
        object(L"CommandLineEventConsumer.Name=\"Backup\"",
               {{L"CommandLineTemplate", L"\"C:\\Tools\\backup.exe\" /now"}, {L"ExecutablePath", L""}}),
        // Split in two: judged joined.
        object(L"CommandLineEventConsumer.Name=\"Split\"",
               {{L"CommandLineTemplate", L"-w hidden -enc SQBFAFgAIAAoAE4AZQB3AC0ATwBiAGoAZQBjAHQAKQA="},
                {L"ExecutablePath", L"powershell.exe"}}),
    };
    wmi.classes[L"ActiveScriptEventConsumer"] = {
        object(L"ActiveScriptEventConsumer.Name=\"Js\"",
               {{L"ScriptText", L"var s=new ActiveXObject(\"WScript.Shell\"); s.Run(\"cmd /c x\");"}}),
        object(L"ActiveScriptEventConsumer.Name=\"Log\"", {{L"ScriptText", L"var fso = 1; // writes a log"}}),
    };
    // B4 names its consumer in lower case, yet it is still removed along with Split. So bindings
    // are matched against consumer paths regardless of case and of the prefix.
    wmi.classes[L"__FilterToConsumerBinding"] = {
        object(L"B1", {{L"Consumer", ns + L"CommandLineEventConsumer.Name=\"Upd\""},
                       {L"Filter", ns + L"__EventFilter.Name=\"Boot\""}}),
        object(L"B2", {{L"Consumer", L"CommandLineEventConsumer.Name=\"Backup\""},
                       {L"Filter", L"__EventFilter.Name=\"Shared\""}}),
        object(L"B3", {{L"Consumer", L"ActiveScriptEventConsumer.Name=\"Js\""},
                       {L"Filter", L"__EventFilter.Name=\"Shared\""}}),
        object(L"B4", {{L"Consumer", L"commandlineeventconsumer.name=\"Split\""},
                       {L"Filter", L"__EventFilter.Name=\"Own\""}}),
    };
    // Shared is used by B2 for the genuine Backup and by B3 for Js, so it is expected to stay.
    wmi.classes[L"__EventFilter"] = {object(L"__EventFilter.Name=\"Boot\"", {}),
                                     object(L"__EventFilter.Name=\"Shared\"", {}),
                                     object(L"__EventFilter.Name=\"Own\"", {})};
    return wmi;
}

// What one pass of the WMI scan over `wmi` left.
struct WmiPass {
    // infected and failed copy the cleaner's findings flags; notRead is its count of places not
    // read.
    bool infected = false;
    bool failed = false;
    size_t notRead = 0;
};

// Points fake at wmi, runs one scan with a new cleaner in the given mode, and clears fake again.
// State in wmi carries over, so a later pass sees what an earlier one removed.
WmiPass runWmiScan(FakeWmi& wmi, FindingExecutor::Mode mode)
{
    fake = &wmi;
    DrevanixCleaner cleaner(testSinks.run, testSinks.system);
    cleaner.context.executor.setMode(mode);
    static_cast<void>(WmiScan(cleaner.context, connectFake).scanWmi());
    fake = nullptr;
    return {cleaner.findings.infectionFound, cleaner.findings.removalFailed, cleaner.records.placesNotRead()};
}

}  // namespace

// Detection finds the threat and removes nothing. Cleaning then removes, for each threat consumer,
// its binding, the consumer and any filter no other binding uses, in the order listed.
TEST_CASE("WMI: the threat's consumers go with their bindings and the filters only they use, each read back")
{
    FakeWmi wmi = subscriptions();
    LogCapture log(testSinks.log);
    CHECK(runWmiScan(wmi, FindingExecutor::Mode::Detection).infected);
    CHECK(wmi.removed.empty());
    const WmiPass cleaning = runWmiScan(wmi, FindingExecutor::Mode::Cleaning);
    CHECK_FALSE(cleaning.failed);
    CHECK(cleaning.notRead == 0);
    const std::vector<std::wstring> expected = {
        L"B1", L"CommandLineEventConsumer.Name=\"Upd\"", L"__EventFilter.Name=\"Boot\"",
        L"B4", L"CommandLineEventConsumer.Name=\"Split\"", L"__EventFilter.Name=\"Own\"",
        // The filter the genuine consumer is bound to stays.
        L"B3", L"ActiveScriptEventConsumer.Name=\"Js\""};
    CHECK(wmi.removed == expected);
}

// B1's removal fails, so the Upd consumer it binds is kept, and the pass reports failure with an
// ERROR naming the binding.
TEST_CASE("WMI: a deletion that fails keeps the consumer and fails the cleaning; a namespace not there holds nothing")
{
    FakeWmi wmi = subscriptions();
    wmi.failRemoval = L"B1";
    LogCapture log(testSinks.log);
    CHECK(runWmiScan(wmi, FindingExecutor::Mode::Cleaning).failed);
    CHECK(std::find(wmi.removed.begin(), wmi.removed.end(), L"CommandLineEventConsumer.Name=\"Upd\"") ==
          wmi.removed.end());
    const std::vector<std::wstring> records = log.records();
    CHECK(std::any_of(records.begin(), records.end(), [](const std::wstring& r) {
        return r.find(L"ERROR: Could not delete infected WMI binding [root\\subscription:B1]") != std::wstring::npos;
    }));
    // Neither kind of connection failure finds anything. An empty FakeWmi is used, since
    // connectFake returns no namespace either way.
    for (WmiAnswer::Kind kind : {WmiAnswer::Kind::NoNamespace, WmiAnswer::Kind::Failed}) {
        FakeWmi none;
        none.connect = kind;
        const WmiPass pass = runWmiScan(none, FindingExecutor::Mode::Detection);
        CHECK_FALSE(pass.infected);
        // Only a namespace that could not be opened is a place not read.
        CHECK((pass.notRead != 0) == (kind == WmiAnswer::Kind::Failed));
    }
}
