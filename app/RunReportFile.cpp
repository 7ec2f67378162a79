/*
 * Turns a run's collected facts into the JSON report, writes it to a file and builds the one-line
 * summary printed at the end. collectRunFacts fills the host and account parts from the system.
 * reportJson then reads the whole RunReport into ordered JSON, so keys appear in the order they
 * are set. writeReportFile writes that text, or leaves the file empty when it cannot write all of
 * it. summaryLine reads the same report for its result, counts and exit code, and adds the
 * percent-encoded report name, cut so the line stays below kSummaryLimit characters.
 */
#include "app/RunReportFile.h"

#include "app/BuildIdentity.h"

#include "platform/security/Identities.h"

#include "base/CaseFolding.h"
#include "base/DynamicFunctions.h"
#include "base/HandleKinds.h"
#include "base/Version.h"
#include "app/StartupScreen.h"
#include "cleaner/profiles/ProfileHives.h"
#include "platform/system/SystemFacts.h"
#include "platform/streams/RawFile.h"

#include <nlohmann/json.hpp>

#include <windows.h>

#include <cstdio>
#include <memory>
#include <new>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

// Used both as the report's tool name and as the first word of the summary line.
const char kToolName[] = "DrevanixCleaner";
const char kToolVersion[] = DREVANIX_VERSION_STRING;
// The summary must stay below this many characters.
constexpr size_t kSummaryLimit = 2048;

// The answer of report::toUtf8 is dropped here: unlike textObject and key_hex, no hex copy is
// added when the text holds units UTF-8 cannot carry.
std::string utf8Of(const std::wstring& text)
{
    std::string utf8;
    report::toUtf8(text, utf8);
    return utf8;
}

// A text that may be missing: null when empty.
Json optionalText(const std::wstring& text) { return text.empty() ? Json(nullptr) : Json(utf8Of(text)); }

// A text that may have been shortened: its converted text, its length field, whether it was cut,
// and the archive entry, which is null unless the text was truncated.
Json textObject(const report::Text& text)
{
    std::string utf8;
    const bool valid = report::toUtf8(text.text, utf8);
    Json object;
    object["text"] = utf8;
    object["length"] = text.length;
    object["truncated"] = text.truncated;
    // Units that UTF-8 cannot carry (lone surrogates) were replaced in
    // "text": the exact units go along as hex.
    if (!valid) object["hex"] = report::utf16Hex(text.text);
    object["archive_entry"] = text.truncated ? optionalText(text.archiveEntry) : Json(nullptr);
    return object;
}

// "HKLM" for the machine hive, "HKU\<hive name>" for a user hive (an
// offline profile's by its SID), null when the key path names neither.
Json hiveOf(const std::wstring& key)
{
    const std::wstring machine = L"\\Registry\\Machine";
    const std::wstring users = L"\\Registry\\User\\";
    // The machine prefix must end the path or be followed by a backslash, so a key named
    // \Registry\MachineX is not taken as HKLM; case is ignored for ASCII only.
    if (asciiStartsWithIgnoringCase(key, machine) && (key.size() == machine.size() || key[machine.size()] == L'\\'))
        return "HKLM";
    if (asciiStartsWithIgnoringCase(key, users) && key.size() > users.size()) {
        const size_t end = key.find(L'\\', users.size());
        // An offline profile's hive is named by its user's SID, not by the
        // run's mount name.
        return "HKU\\" + utf8Of(userHiveName(
                               key.substr(users.size(), end == std::wstring::npos ? end : end - users.size())));
    }
    return nullptr;
}

Json findingObject(const report::Finding& finding)
{
    Json object;
    object["scan"] = report::scanName(finding.scan);
    object["hive"] = finding.key.empty() ? Json(nullptr) : hiveOf(finding.key);
    // Any view other than 32 or 64, for instance 0, is written as null.
    object["view"] = finding.view == 32 ? Json("32") : finding.view == 64 ? Json("64") : Json(nullptr);
    if (finding.key.empty()) {
        object["key"] = nullptr;
    } else {
        std::string key;
        const bool valid = report::toUtf8(finding.key, key);
        object["key"] = key;
        // key_hex appears only when the key held units UTF-8 cannot carry; "key" then holds the
        // replaced text.
        if (!valid) object["key_hex"] = report::utf16Hex(finding.key);
    }
    object["value_name"] = finding.hasValueName ? textObject(finding.valueName) : Json(nullptr);
    object["value_type"] = finding.hasValueType ? Json(finding.valueType) : Json(nullptr);
    object["data"] = finding.hasData ? textObject(finding.data) : Json(nullptr);
    object["action"] = report::actionName(finding.action);
    object["succeeded"] = finding.succeeded;
    object["archive_entry"] = optionalText(finding.archiveEntry);
    std::string place;
    // Unlike the other fields, place is left out rather than written as null when it is empty or
    // cannot be converted to UTF-8.
    if (!finding.place.empty() && report::toUtf8(finding.place, place)) object["place"] = place;
    return object;
}

std::string statusText(uint32_t status)
{
    char text[16];
    // An eight-digit uppercase hex text: 5 gives "0x00000005", and its 10 characters plus
    // terminator fit the 16 bytes.
    snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
    return text;
}

// The string form of a SID, empty when it cannot be converted.
std::wstring sidText(PSID sid)
{
    LPWSTR text = nullptr;
    // The string from ConvertSidToStringSidW is copied, then released with LocalFree as that
    // function requires.
    if (!dyn::ConvertSidToStringSidW(sid, &text) || !text) return std::wstring();
    std::wstring result = text;
    LocalFree(text);
    return result;
}

// DOMAIN\name of a SID, empty when the system cannot name it.
std::wstring accountNameOf(PSID sid)
{
    wchar_t name[256] = {0}, domain[256] = {0};
    DWORD nameLength = 256, domainLength = 256;
    SID_NAME_USE use;
    // Both buffers hold 256 characters; a name or domain that does not fit makes the lookup fail,
    // giving an empty result.
    if (!dyn::LookupAccountSidW(nullptr, sid, name, &nameLength, domain, &domainLength, &use)) return std::wstring();
    name[255] = 0;
    domain[255] = 0;
    // A SID without a domain, with domain empty, is written as the bare name.
    return domain[0] ? std::wstring(domain) + L"\\" + name : std::wstring(name);
}

void collectAccount(report::AccountFacts& account)
{
    // An empty buffer from tokenUserOf leaves the account's SID and name unset, so the report
    // writes both as null.
    std::vector<uint8_t> buffer = tokenUserOf(GetCurrentProcess());
    if (buffer.empty()) return;
    // The SID points inside buffer, which must stay alive for both conversions below.
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    account.sid = sidText(sid);
    account.name = accountNameOf(sid);
}

}  // namespace

void collectRunFacts(report::RunReport& report)
{
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {0};
    DWORD length = MAX_COMPUTERNAME_LENGTH + 1;
    // On success length is the name's character count without the terminator; on failure the host
    // name stays empty.
    if (GetComputerNameW(name, &length)) report.host.name.assign(name, length);
    report.host.machineGuid = machineGuid();
    const OsVersionInfo version = queryOsVersion();
    report.host.osMajor = version.major;
    report.host.osMinor = version.minor;
    report.host.osBuild = version.build;
    report.host.productType = version.productType;
    report.host.wow64 = isWow64();
    collectAccount(report.account);
}

std::string utcNow()
{
    SYSTEMTIME now;
    GetSystemTime(&now);
    char text[32];
    // UTC time to the second as YYYY-MM-DDThh:mm:ssZ.
    snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", now.wYear, now.wMonth, now.wDay, now.wHour,
             now.wMinute, now.wSecond);
    return text;
}

std::string reportJson(const report::RunReport& report)
{
    Json root;
    // The order of the assignments below fixes the order of keys in the file, since ordered_json
    // keeps insertion order.
    root["schema_version"] = kReportSchemaVersion;
    root["tool"] = {{"name", kToolName}, {"version", kToolVersion}};
    // The commit is null rather than buildCommit's text when the build does not know it.
    root["build"] = {{"commit", buildCommitKnown() ? Json(buildCommit()) : Json(nullptr)}};

    Json os;
    os["major"] = report.host.osMajor;
    os["minor"] = report.host.osMinor;
    os["build"] = report.host.osBuild;
    os["product_type"] = report.host.productType;
    os["wow64"] = report.host.wow64;
    Json host;
    host["name"] = optionalText(report.host.name);
    host["machine_guid"] = optionalText(report.host.machineGuid);
    host["os"] = os;
    root["host"] = host;

    root["account"] = {{"name", optionalText(report.account.name)}, {"sid", optionalText(report.account.sid)}};

    Json run;
    run["started_utc"] = report.startedUtc;
    run["ended_utc"] = report.endedUtc;
    Json switches = Json::array();
    for (const std::wstring& argument : report.switches) switches.push_back(utf8Of(argument));
    run["switches"] = switches;
    Json modes;
    modes["silent"] = report.modes.silent;
    modes["forced"] = report.modes.forced;
    modes["debug"] = report.modes.debug;
    modes["list_only"] = report.modes.listOnly;
    modes["leave_restart"] = report.modes.leaveRestart;
    modes["undo"] = report.modes.undo;
    run["modes"] = modes;
    // Repeats modes.undo as one word, "undo" or "clean".
    run["mode"] = report.modes.undo ? "undo" : "clean";
    run["undo_journal"] = optionalText(report.undoJournal);
    Json notKept = Json::array();
    for (const std::wstring& path : report.undoFilesNotKept) notKept.push_back(utf8Of(path));
    run["undo_files_not_kept"] = notKept;
    Json links = Json::array();
    for (const report::LinkNotFollowed& link : report.linksNotFollowed)
        links.push_back({{"path", utf8Of(link.path)}, {"target", optionalText(link.target)}});
    run["links_not_followed"] = links;
    Json target;
    // Both kinds write the same keys; an offline target's facts come from report.target, a live
    // one's from the host facts collected for this machine.
    if (report.target.offline) {
        target["kind"] = "offline";
        target["windows_folder"] = optionalText(report.target.windowsFolder);
        target["computer_name"] = optionalText(report.target.computerName);
        target["machine_guid"] = optionalText(report.target.machineGuid);
        target["version"] = optionalText(report.target.version);
        target["product_name"] = optionalText(report.target.productName);
        target["wow64"] = report.target.wow64;
    } else {
        // The machine the program ran on, as "host" describes it.
        target["kind"] = "live";
        target["windows_folder"] = optionalText(systemWindowsFolder());
        target["computer_name"] = optionalText(report.host.name);
        target["machine_guid"] = optionalText(report.host.machineGuid);
        // Joined as major.minor.build: 5, 2 and 100 give "5.2.100".
        target["version"] = optionalText(std::to_wstring(report.host.osMajor) + L"." +
                                         std::to_wstring(report.host.osMinor) + L"." +
                                         std::to_wstring(report.host.osBuild));
        target["product_name"] = nullptr;
        target["wow64"] = report.host.wow64;
    }
    run["target"] = target;
    run["log_file"] = utf8Of(report.logFile);
    run["archive_file"] = utf8Of(report.archiveFile);
    root["run"] = run;
    // The undo counts appear only in an undo run; a cleaning run's report has no "undo" key at
    // all.
    if (report.modes.undo) {
        const report::UndoCounts& undo = report.undo;
        root["undo"] = {{"records", undo.records},     {"restored", undo.restored},
                        {"in_place", undo.inPlace},    {"conflicts", undo.conflicts},
                        {"failed", undo.failed},       {"not_restorable", undo.notRestorable}};
    }

    Json profiles = Json::array();
    for (const report::Profile& profile : report.profiles) {
        Json item;
        item["sid"] = utf8Of(profile.sid);
        item["profile_path"] = optionalText(profile.profilePath);
        item["state"] = report::profileStateName(profile.state);
        item["reason"] = optionalText(profile.reason);
        profiles.push_back(item);
    }
    root["profiles"] = profiles;

    Json findings = Json::array();
    // findings and came_back share the object shape built by findingObject.
    for (const report::Finding& finding : report.findings()) findings.push_back(findingObject(finding));
    root["findings"] = findings;

    Json processes = Json::array();
    for (const report::StoppedProcess& process : report.processes()) {
        Json item;
        item["name"] = utf8Of(process.name);
        item["pid"] = process.pid;
        item["parent_pid"] = process.parentPid;
        item["terminated"] = process.terminated;
        item["reason"] = report::stopReasonName(process.reason);
        item["command_line"] = optionalText(process.commandLine);
        item["command_line_cut"] = process.commandLineCut;
        processes.push_back(item);
    }
    root["processes_stopped"] = processes;
    // refusal is left out, not written as null, when it is empty.
    if (!report.refusal.empty()) root["refusal"] = utf8Of(report.refusal);

    Json cameBack = Json::array();
    for (const report::Finding& finding : report.cameBack()) cameBack.push_back(findingObject(finding));
    root["came_back"] = cameBack;

    Json unreadable = Json::array();
    for (const report::UnreadableKey& key : report.unreadableKeys()) {
        Json item;
        item["key"] = utf8Of(key.key);
        item["status"] = statusText(key.status);
        unreadable.push_back(item);
    }
    root["unreadable_keys"] = unreadable;

    Json notRead = Json::array();
    for (const report::PlaceNotRead& place : report.placesNotRead()) {
        Json item;
        item["kind"] = report::placeKindName(place.kind);
        item["place"] = utf8Of(place.place);
        item["sid"] = optionalText(place.sid);
        item["reason"] = utf8Of(place.reason);
        notRead.push_back(item);
    }
    root["places_not_read"] = notRead;

    Json security = Json::array();
    for (const report::KeySecurityChange& change : report.keySecurity()) {
        Json item;
        item["key"] = utf8Of(change.key);
        item["action"] = report::keySecurityActionName(change.action);
        // Json() is null, so an empty before-state is written as null.
        item["owner_before"] = change.ownerBefore.empty() ? Json() : Json(utf8Of(change.ownerBefore));
        item["access_list_before"] =
            change.accessListBefore.empty() ? Json() : Json(utf8Of(change.accessListBefore));
        item["succeeded"] = change.succeeded;
        // status is null on success and a hex text only on failure.
        item["status"] = change.succeeded ? Json() : Json(statusText(change.status));
        security.push_back(item);
    }
    root["key_security"] = security;

    const report::Counts counts = report.counts();
    root["restart_needed"] = report.restartNeeded;
    root["result"] = report::resultName(report.result);
    root["exit_code"] = report.exitCode;
    root["counts"] = {{"findings", counts.findings}, {"removed", counts.removed}, {"failed", counts.failed}};

    // Indented by two spaces, with a trailing newline.
    return root.dump(2) + "\n";
}

bool writeReportFile(const std::wstring& path, const report::RunReport& report, unsigned long* error)
{
    // Starts at 0 so the catch blocks below fill it only when no file error was recorded first.
    if (error) *error = 0;
    bool opened = false;
    try {
        const std::string text = reportJson(report);
        RawFile file(0xFFFFFFFFu, 0xFFFFFFFFu, FileOpenRequest{path.c_str(), FileModeCreate});
        // Nothing was created here, so opened stays false and the file is not recreated below.
        if (file.getError() != 0) {
            if (error) *error = file.systemError();
            return false;
        }
        opened = true;
        // Written in pieces: one write call carries at most 2^31 - 1 bytes.
        constexpr size_t kPiece = 1 << 20;
        // Pieces of 1 MiB: a 2.5 MiB text goes as two full pieces and one of 0.5 MiB; a short
        // write records the error and stops the loop.
        for (size_t at = 0; at < text.size(); at += kPiece) {
            const uint32_t count = static_cast<uint32_t>(text.size() - at < kPiece ? text.size() - at : kPiece);
            if (file.output().write(text.data() + at, count) != static_cast<int32_t>(count)) {
                if (error) *error = file.systemError();
                break;
            }
        }
        // Success is judged by the file's error state after the writes, not by the loop finishing.
        if (file.getError() == 0) return true;
    } catch (const std::bad_alloc&) {
        // Fills error only when nothing was recorded yet, keeping the first cause.
        if (error && *error == 0) *error = ERROR_NOT_ENOUGH_MEMORY;
    } catch (const std::exception&) {
        // The report could not be put into text (a string no encoder takes).
        if (error && *error == 0) *error = ERROR_INVALID_DATA;
    }
    // No part of a report stays: the file is emptied again (created anew),
    // so that no reader takes a cut report for the run's.
    if (opened) RawFile emptied(0xFFFFFFFFu, 0xFFFFFFFFu, FileOpenRequest{path.c_str(), FileModeCreate});
    return false;
}

std::string summaryLine(const report::RunReport& report, const std::wstring& reportName)
{
    const report::Counts counts = report.counts();
    char head[256];
    // head holds the fixed fields and ends at "report="; snprintf stops it at 255 characters, well
    // below kSummaryLimit, so room below stays positive.
    snprintf(head, sizeof head, "%s result=%s findings=%llu removed=%llu failed=%llu restart=%s exit=%d report=",
             kToolName, report::resultName(report.result), static_cast<unsigned long long>(counts.findings),
             static_cast<unsigned long long>(counts.removed), static_cast<unsigned long long>(counts.failed),
             report.restartNeeded ? "yes" : "no", report.exitCode);
    std::string line = head;
    // An empty report name is written as "none"; any other name is percent-encoded by
    // report::percentEncoded.
    std::string name = reportName.empty() ? std::string("none") : report::percentEncoded(reportName);
    // room is what is left of kSummaryLimit - 1 characters after head, so the whole line is at
    // most 2047 characters long.
    const size_t room = kSummaryLimit - 1 - line.size();
    if (name.size() > room) {
        // A cut inside "%XY" drops the partial escape.
        size_t cut = room;
        // Looks back one and two characters for a '%': with room 10 and name "abcdefgh%41…",
        // name[9] is '4' and name[8] is '%', so cut becomes 8 and "abcdefgh" is kept.
        for (size_t back = 1; back <= 2 && back <= cut; ++back) {
            if (name[cut - back] == '%') {
                cut -= back;
                break;
            }
        }
        name.resize(cut);
    }
    return line + name;
}
