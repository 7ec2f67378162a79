// The profile directories of the loaded user hives (from the profile list
// of the machine hive), and path templates expanded for each of them.
#include "cleaner/profiles/ProfileList.h"
#include "cleaner/traversal/RegistryFailures.h"
#include "cleaner/traversal/ScanRecords.h"
#include "cleaner/traversal/ValueStrings.h"
#include "cleaner/traversal/RegistryTraversal.h"
#include "cleaner/profiles/ProfileHives.h"
#include "cleaner/profiles/UserProfiles.h"
#include "platform/registry/NativeRegistryEx.h"

namespace {

const wchar_t kProfileList[] = L"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\";

}  // namespace

bool loadProfiles(scanlog::Records& records, std::vector<std::wstring>& into)
{
    return loadProfiles(TargetMachine(records.system), records, into);
}

bool loadProfiles(const TargetMachine& machine, scanlog::Records& records, std::vector<std::wstring>& into)
{
    into.clear();
    for (const std::wstring& hive : loadedUserHives(machine, records)) {
        // A user's own hive (its SID) or an offline profile this run mounted
        // (a name of its own holding the SID).
        std::wstring sid;
        if (!userOfHive(hive, sid)) continue;
        const std::wstring path = machine.offline() ? machine.profileListPath() + L"\\" + sid : kProfileList + sid;
        NativeRegistryEx key(&records.takeOvers);
        const RegistryResult opened = key.open(nullptr, path, machine.offline() ? keyReadAccess | keyWow64_64 : keyAllAccess);
        if (opened.notFound()) {
            records.warning(L"Could not open " + path);
            continue;
        }
        if (opened.failed()) {
            // The profile's folders are not known, so none of them is looked at.
            registryfailures::keyUnreadable(records, path, opened);
            continue;
        }
        uint32_t type = 0;
        std::vector<uint8_t> data;
        std::wstring profile;
        if (key.queryValue(L"ProfileImagePath", type, data).ok()) profile = textUpToNul(data);
        // An empty directory would turn every template into a path from the
        // root of the current drive; it counts as unreadable.
        if (profile.empty()) {
            records.warning(L"Could not read ProfileImagePath for " + path);
            continue;
        }
        // An offline installation names its own drive, as it was when it
        // ran: the folder is reached where that drive is now.
        if (machine.offline() && !machine.expandEnvironment(profile)) continue;
        // One outside the installation was named when its hive was to be
        // mounted, and is not looked at.
        const std::wstring reached = machine.reached(profile);
        if (reached.empty()) continue;
        into.push_back(reached);
    }
    return !into.empty();
}
bool ProfileList::load() { return !directories_.empty() || loadProfiles(machine_, records_, directories_); }

bool ProfileList::expand(const std::vector<std::wstring>& templates, std::set<std::wstring>& into)
{
    if (!load()) return false;
    const bool legacy = machine_.legacyProfileLayout();
    bool complete = true;
    for (const std::wstring& pathTemplate : templates) {
        for (const std::wstring& profile : directories_) {
            std::wstring path;
            if (!expandTemplate(pathTemplate, profile, legacy, path)) {
                // A template that cannot be expanded for this profile is left
                // out; the other profiles and templates still count.
                complete = false;
                continue;
            }
            into.insert(path);
        }
    }
    return complete;
}

bool ProfileList::folders(const std::vector<std::wstring>& templates, std::map<std::wstring, ProfileFolder>& into)
{
    if (!load()) return false;
    const bool legacy = machine_.legacyProfileLayout();
    bool complete = true;
    for (const std::wstring& pathTemplate : templates) {
        for (const std::wstring& profile : directories_) {
            std::wstring base, path;
            if (!expandTemplate(L"%USERPROFILE%", profile, legacy, base) ||
                !expandTemplate(pathTemplate, profile, legacy, path)) {
                complete = false;
                continue;
            }
            while (base.size() > 3 && base.back() == L'\\') base.pop_back();
            if (path.size() <= base.size() + 1 || path.compare(0, base.size(), base) != 0 || path[base.size()] != L'\\')
                continue;
            into.emplace(path, ProfileFolder{base, path.substr(base.size() + 1)});
        }
    }
    return complete;
}
