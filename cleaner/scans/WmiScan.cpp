// Permanent WMI event subscriptions of the threat (see WmiScan.h).
#include "cleaner/scans/WmiScan.h"

#include "base/CaseFolding.h"
#include "cleaner/scans/FamilyCommand.h"
#include "cleaner/scans/StartupFolderScan.h"
#include "cleaner/traversal/RegistryTraversal.h"
#include "cleaner/traversal/ScanRecords.h"
#include "cleaner/traversal/ValueStrings.h"
#include "platform/registry/NativeRegistry.h"
#include "platform/fs/Folder.h"
#include "report/RunReport.h"

#include <cstdio>
#include <set>

using report::Scan;

namespace {

// Place names set as the current place while consumers are listed and reported; each family
// Consumer carries one as its place.
const wchar_t kCommandPlace[] = L"WMI CommandLineEventConsumer";
const wchar_t kScriptPlace[] = L"WMI ActiveScriptEventConsumer";
const wchar_t kArchivePrefix[] = L"wmi_cmd";
// Only these two namespaces are opened on the running Windows; a namespace that does not exist is
// recorded as holding nothing.
const wchar_t* const kNamespaces[] = {L"root\\subscription", L"root\\default"};
// Repository strings: the shortest judged, the longest kept whole, and the
// bytes read at a time.
constexpr size_t kMinString = 16, kMaxString = 32768, kChunk = 1 << 20;
// Words one of which a string must hold to be judged at all.
const wchar_t* const kHostWords[] = {L"mshta", L"rundll32", L"powershell", L"pwsh", L"cmd", L"wscript", L"cscript",
                                     L"wscript.shell"};

// Formats a WMI answer code as "0x" and eight upper-case hex digits, going through unsigned long
// so a negative code prints as its bit pattern; for example 5 gives "0x00000005".
std::wstring hexCode(long code)
{
    wchar_t text[16];
    swprintf(text, 16, L"0x%08lX", static_cast<unsigned long>(code));
    return text;
}

// Expects text already lower-cased by the caller; the words are matched as substrings anywhere, so
// "cmd" also matches inside "command". A cheap test that keeps most repository strings away from
// isFamilyScript.
bool mentionsHost(const std::wstring& lower)
{
    for (const wchar_t* word : kHostWords)
        if (lower.find(word) != std::wstring::npos) return true;
    return false;
}

// The printable strings of a byte stream, as ANSI and as UTF-16LE at both
// byte alignments, handed to `found` as they end (a string longer than
// kMaxString is handed on in pieces of that length).
class StringRuns {
public:
    // offset_ and previous_ last across calls, so a chunk boundary neither breaks a string nor
    // shifts the UTF-16 alignment. Each byte from the second on closes the unit that began one
    // byte earlier, and that unit goes to wide_[0] when it began at an even offset and to wide_[1]
    // when odd. For example, bytes 'A', 0 at offsets 0 and 1 add L'A' to wide_[0].
    template <typename Found>
    void feed(const uint8_t* bytes, size_t count, Found&& found)
    {
        for (size_t i = 0; i < count; ++i, ++offset_) {
            const uint8_t b = bytes[i];
            extend(ansi_, b >= 0x20 && b < 0x7F, static_cast<wchar_t>(b), found);
            if (offset_ != 0) {
                // The unit that starts at the byte before this one.
                const wchar_t unit = static_cast<wchar_t>(previous_ | (b << 8));
                extend(wide_[(offset_ - 1) & 1], (unit >= 0x20 && unit != 0x7F && unit < 0xD800) || unit == L'\t',
                       unit, found);
            }
            previous_ = b;
        }
    }
    // Must follow the last feed: without it, the runs still open at the end of the stream are
    // never handed on.
    template <typename Found>
    void finish(Found&& found)
    {
        flush(ansi_, found);
        flush(wide_[0], found);
        flush(wide_[1], found);
    }

private:
    // A byte or unit that is not printable ends the run. A run reaching kMaxString is handed on
    // and restarted, so a text spanning that cut is judged as two pieces.
    template <typename Found>
    static void extend(std::wstring& run, bool printable, wchar_t unit, Found&& found)
    {
        if (!printable) return flush(run, found);
        run += unit;
        if (run.size() == kMaxString) flush(run, found);
    }
    // Runs shorter than kMinString are dropped without being judged; the run is cleared either
    // way.
    template <typename Found>
    static void flush(std::wstring& run, Found&& found)
    {
        if (run.size() >= kMinString) found(run);
        run.clear();
    }
    std::wstring ansi_;
    std::wstring wide_[2];
    // The byte before the current one, the low half of the next UTF-16 unit.
    uint8_t previous_ = 0;
    // Bytes fed so far over all calls; it decides which wide run a unit belongs to.
    uint64_t offset_ = 0;
};

}  // namespace

// The lower-cased copy serves only the WScript.Shell test, which needs both the object name and
// ".run" or ".exec". Otherwise the original text goes to familyCommandPart, with xswKeyNames
// handed on so its key names gather in the caller's set.
bool isFamilyScript(ScanContext& context, const std::wstring& script, XswKeyNames& xswKeyNames)
{
    const std::wstring lower = asciiLower(script);
    if (lower.find(L"wscript.shell") != std::wstring::npos &&
        (lower.find(L".run") != std::wstring::npos || lower.find(L".exec") != std::wstring::npos))
        return true;
    return familyCommandPart(context, script, xswKeyNames) != std::wstring::npos;
}

// A quote toggles the quoted state, so a colon inside a key value does not end the namespace. For
// example, \\.\root\subscription:X.Name="a:b" gives x.name="a:b". A path with no unquoted colon is
// lower-cased whole.
std::wstring wmiObjectKey(const std::wstring& path)
{
    // The namespace part ends at the first colon outside quotes.
    bool quoted = false;
    size_t start = 0;
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] == L'"') quoted = !quoted;
        if (!quoted && path[i] == L':') {
            start = i + 1;
            break;
        }
    }
    return asciiLower(path.substr(start));
}

// Only a string or expandable string setting is used; it is expanded for the scanned machine and
// then mapped to a path this run can reach. Without a usable setting, the default folder below the
// Windows folder is used, and the result is empty when no Windows folder is reached.
std::wstring WmiScan::repositoryFolder()
{
    // Where WMI keeps its repository, as its own setting names it.
    RegistryKey cimom;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (openMachineKey(machine, records, cimom, scanAccess64, L"SOFTWARE\\Microsoft\\WBEM\\CIMOM") &&
        cimom.key.queryValue(L"Repository Directory", type, data).ok() && (type == regSz || type == regExpandSz)) {
        std::wstring folder = textUpToNul(data);
        if (machine.expandEnvironment(folder)) {
            folder = machine.reached(folder);
            if (!folder.empty()) return folder;
        }
    }
    const std::wstring windows = machine.reachedWindowsFolder();
    return windows.empty() ? std::wstring() : windows + L"\\System32\\wbem\\Repository";
}

// Only the local WMI connector checks the repository folder first, and only a repository that is
// absent ends the scan. Otherwise an offline machine gets its repository files read, and a running
// one gets its namespaces queried. xswKeyNames_ is moved out, so this is meant to be called once.
XswKeyNames WmiScan::scanWmi()
{
    records.report().setCurrentPlace(kCommandPlace);
    const std::wstring repository = repositoryFolder();
    Folder folder;
    LinkMet link;
    // Permanent event consumers live in WMI's repository: a machine
    // without one has none (the service is not asked: loading it is slow
    // where it keeps nothing).
    // (A namespace a test gives stands on its own.)
    const bool localService = connector_ == connectLocalWmi;
    if (localService && !repository.empty() && Folder::openStart(repository, folder, link).notFound()) {
        records.info(L"WMI keeps no repository (" + repository + L"): there is no permanent event consumer");
    } else if (machine.offline()) {
        scanRepository(repository);
    } else {
        for (const wchar_t* name : kNamespaces) scanNamespace(name);
    }
    records.report().setCurrentPlace(std::wstring());
    return std::move(xswKeyNames_);
}

void WmiScan::scanNamespace(const std::wstring& name)
{
    records.report().setCurrentPlace(kCommandPlace);
    records.info(L"Processing WMI namespace " + name + L" (" + kCommandPlace + L", " + kScriptPlace + L")...");
    WmiAnswer answer;
    // A null namespace comes with answer telling why: a missing namespace is only noted, and any
    // other failure is an error and a place not read.
    const std::unique_ptr<WmiNamespace> space = connector_(name, answer);
    if (!space) {
        if (answer.kind == WmiAnswer::Kind::NoNamespace) {
            records.info(L"WMI namespace " + name + L" does not exist: it holds no event consumer");
            return;
        }
        records.error(L"Could not open WMI namespace " + name + L" (" + hexCode(answer.code) + L")");
        records.placeNotRead(report::PlaceKind::Key, L"WMI " + name, hexCode(answer.code));
        return;
    }
    auto notRead = [&](const std::wstring& what, const WmiAnswer& failed) {
        records.error(L"Could not list " + what + L" of WMI namespace " + name + L" (" + hexCode(failed.code) + L")");
        records.placeNotRead(report::PlaceKind::Key, L"WMI " + name, hexCode(failed.code));
    };
    std::vector<Consumer> family;
    std::vector<WmiObject> commands, scripts;
    WmiAnswer listed =
        space->instances(L"CommandLineEventConsumer", {L"CommandLineTemplate", L"ExecutablePath"}, commands);
    if (!listed.ok()) notRead(L"the CommandLineEventConsumer instances", listed);
    for (const WmiObject& consumer : commands) {
        const std::wstring line = consumer.property(L"CommandLineTemplate");
        const std::wstring program = consumer.property(L"ExecutablePath");
        // The template alone, program joined with template, then the program alone; the first that
        // holds the threat's command is the one shown and archived, and the loop stops there.
        for (const std::wstring& text : {line, joinedCommand(program, line), program}) {
            if (text.empty() || familyCommandPart(context, text, xswKeyNames_) == std::wstring::npos) continue;
            family.push_back({consumer.path, kCommandPlace, text});
            break;
        }
    }
    listed = space->instances(L"ActiveScriptEventConsumer", {L"ScriptText", L"ScriptFileName"}, scripts);
    if (!listed.ok()) notRead(L"the ActiveScriptEventConsumer instances", listed);
    for (const WmiObject& consumer : scripts) {
        const std::wstring script = consumer.property(L"ScriptText");
        if (!script.empty() && isFamilyScript(context, script, xswKeyNames_))
            family.push_back({consumer.path, kScriptPlace, script});
    }
    // Bindings are listed only when some consumer is the threat's.
    if (family.empty()) return;

    std::vector<WmiObject> bindings;
    listed = space->instances(L"__FilterToConsumerBinding", {L"Consumer", L"Filter"}, bindings);
    if (!listed.ok()) notRead(L"the __FilterToConsumerBinding instances", listed);
    // A filter that is also bound to a consumer outside the family is genuine and is never
    // deleted, even when family consumers share it.
    std::set<std::wstring> familyKeys, genuineFilters;
    for (const Consumer& consumer : family) familyKeys.insert(wmiObjectKey(consumer.path));
    for (const WmiObject& binding : bindings)
        if (familyKeys.count(wmiObjectKey(binding.property(L"Consumer"))) == 0)
            genuineFilters.insert(wmiObjectKey(binding.property(L"Filter")));

    const bool cleaning = executor.mode() == FindingExecutor::Mode::Cleaning;
    for (const Consumer& consumer : family) {
        records.report().setCurrentPlace(consumer.place);
        const std::wstring shown = name + L":" + consumer.path;
        const std::wstring said = L" (" + consumer.place + L"): '" + consumer.shown + L"'";
        // Outside cleaning, each family consumer is only reported.
        if (!cleaning) {
            executor.reportFile(Scan::AutostartPlaces, L"Found infected WMI event consumer [" + shown + L"]" + said,
                                L"WMI " + shown);
            continue;
        }
        // listed now holds the binding listing: without it, deleting the consumer could leave
        // bindings that point at nothing, so the consumer is kept and the cleaning fails.
        if (!listed.ok()) {
            records.error(L"Keeping WMI event consumer [" + shown + L"]: its bindings could not be listed");
            findings.removalFailed = true;
            continue;
        }
        // The consumer's command or script goes to the archive before anything is deleted; a
        // failed copy does not stop the deletion.
        static_cast<void>(findings.copyToArchive(kArchivePrefix, consumer.shown));
        std::vector<std::wstring> filters;
        bool bindingsGone = true;
        for (const WmiObject& binding : bindings) {
            if (wmiObjectKey(binding.property(L"Consumer")) != wmiObjectKey(consumer.path)) continue;
            // removeObject is called before the && so every binding of the consumer is tried even
            // after one fails.
            bindingsGone = removeObject(*space, name, L"binding", binding.path) && bindingsGone;
            const std::wstring filter = binding.property(L"Filter");
            if (!filter.empty() && genuineFilters.count(wmiObjectKey(filter)) == 0) filters.push_back(filter);
        }
        // A consumer goes once nothing is bound to it any more.
        if (!bindingsGone || !removeObject(*space, name, L"event consumer", consumer.path)) continue;
        for (const std::wstring& filter : filters) {
            // The filter as the binding names it, without its namespace.
            const size_t colon = filter.find(L':');
            const std::wstring path =
                colon != std::wstring::npos && filter.compare(0, 2, L"\\\\") == 0 ? filter.substr(colon + 1) : filter;
            static_cast<void>(removeObject(*space, name, L"event filter", path));
        }
    }
}

// gone holds only when the removal succeeded and a read-back then finds the object absent. A
// failed removal skips the read-back, so the record shows the removal's code, and a removal that
// succeeded on an object still present reads "it is still there".
bool WmiScan::removeObject(WmiNamespace& space, const std::wstring& name, const std::wstring& what,
                           const std::wstring& path)
{
    const std::wstring shown = L"WMI " + name + L":" + path;
    WmiAnswer answer = space.remove(path);
    bool there = true;
    if (answer.ok()) answer = space.present(path, there);
    const bool gone = answer.ok() && !there;
    const std::wstring record =
        gone ? L"Deleted infected WMI " + what + L" [" + name + L":" + path + L"]"
             : L"Could not delete infected WMI " + what + L" [" + name + L":" + path + L"] (" +
                   (answer.ok() ? std::wstring(L"it is still there") : hexCode(answer.code)) + L")";
    findings.removedFile(Scan::AutostartPlaces, shown, gone, record);
    if (!gone) findings.removalFailed = true;
    return gone;
}

void WmiScan::scanRepository(const std::wstring& repository)
{
    // An empty repository path means no Windows folder was reached: nothing is read.
    if (repository.empty()) return;
    records.info(L"Processing folder " + repository + L" (" + kCommandPlace + L", " + kScriptPlace + L")...");
    scanRepositoryFile(repository, L"OBJECTS.DATA");
    scanRepositoryFile(repository + L"\\FS", L"OBJECTS.DATA");
}

// A link in place of the folder is named and not followed. A missing folder or file is not a place
// not read, since it holds nothing.
void WmiScan::scanRepositoryFile(const std::wstring& folderPath, const std::wstring& name)
{
    Folder folder;
    LinkMet link;
    FileResult opened = Folder::openPath(folderPath, folder, link);
    if (opened.isLink()) {
        StartupFolderScan::linkNotFollowed(records, link);
        return;
    }
    if (opened.notFound()) return;
    ReadableFile file;
    // The file is opened only in a folder that opened; any other folder failure falls through to
    // notRead below.
    if (opened.ok()) opened = folder.openForRead(name, file);
    if (opened.notFound()) return;
    const std::wstring path = folderPath + L"\\" + name;
    auto notRead = [&](const std::wstring& reason) {
        records.error(L"Could not read the WMI repository file " + path + L" (" + reason + L")");
        records.placeNotRead(report::PlaceKind::Folder, path, reason);
    };
    if (opened.failed()) return notRead(opened.text());
    bool consumerClass = false;
    std::vector<std::wstring> found;
    // consumerClass is set by any string anywhere in the file. At most 64 texts are kept, and only
    // those naming a host program are judged.
    auto judge = [&](const std::wstring& text) {
        const std::wstring lower = asciiLower(text);
        if (lower.find(L"commandlineeventconsumer") != std::wstring::npos ||
            lower.find(L"activescripteventconsumer") != std::wstring::npos)
            consumerClass = true;
        if (found.size() < 64 && mentionsHost(lower) && isFamilyScript(context, text, xswKeyNames_))
            found.push_back(text);
    };
    StringRuns runs;
    std::vector<uint8_t> buffer(kChunk);
    for (;;) {
        const int32_t read = file.read(buffer.data(), static_cast<uint32_t>(buffer.size()));
        // A failed read discards what was found so far: the file becomes a place not read and
        // nothing from it is reported.
        if (read < 0) return notRead(L"a read failed");
        if (read == 0) break;
        runs.feed(buffer.data(), static_cast<size_t>(read), judge);
    }
    runs.finish(judge);
    // Threat commands in a file that names no event consumer class are not reported.
    if (!consumerClass) return;
    for (const std::wstring& text : found) {
        // Offline, WMI objects are only reported: the repository is WMI's own to change.
        executor.reportFile(Scan::AutostartPlaces,
                            L"Found infected WMI event consumer data in " + path + L" (" + kCommandPlace + L"): '" +
                                text + L"'",
                            path);
        // Cleaning offline cannot remove these, so each text found is an error and the cleaning
        // fails.
        if (executor.mode() == FindingExecutor::Mode::Cleaning) {
            records.error(L"Keeping the threat's WMI event consumer in " + path +
                          L": WMI objects of an installation that is not running are not changed; clean it while "
                          L"it runs: '" + text + L"'");
            findings.removalFailed = true;
        }
    }
}
