#include "platform/system/TargetMachine.h"

#include "base/CaseFolding.h"
#include "platform/fs/Folder.h"
#include "platform/registry/NativeRegistry.h"
#include "platform/system/MachineIdentity.h"
#include "platform/system/SystemFacts.h"

#include <windows.h>

#include <cwchar>
#include <utility>

namespace {

const wchar_t machineRoot[] = L"\\Registry\\Machine\\";
const wchar_t currentVersionKey[] = L"Microsoft\\Windows NT\\CurrentVersion";

// "SOFTWARE" or "SOFTWARE\...": `rest` gets what follows it.
bool underRoot(const std::wstring& subpath, const std::wstring& software, std::wstring& rest)
{
    if (subpath.size() < software.size() || asciiUpper(subpath.substr(0, software.size())) != software) return false;
    if (subpath.size() > software.size() && subpath[software.size()] != L'\\') return false;
    rest = subpath.substr(software.size());
    return true;
}

bool underSoftware(const std::wstring& subpath, std::wstring& rest)
{
    return underRoot(subpath, L"SOFTWARE", rest);
}

// The text of a string value up to its first NUL (whole UTF-16 units only);
// empty when it cannot be read or is not a string.
std::wstring stringValue(NativeRegistry& key, const wchar_t* name)
{
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (key.queryValue(name, type, data).failed() || (type != regSz && type != regExpandSz)) return std::wstring();
    std::wstring text;
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        const wchar_t unit = static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
        if (unit == 0) break;
        text.push_back(unit);
    }
    return text;
}

bool dwordValue(NativeRegistry& key, const wchar_t* name, uint32_t& value)
{
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (key.queryValue(name, type, data).failed() || type != 4 || data.size() < 4) return false;
    value = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<uint32_t>(data[3]) << 24);
    return true;
}

bool isDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// The folder that holds `folder` ("D:\Windows" -> "D:"), without a trailing
// backslash; empty when there is none.
std::wstring parentOf(const std::wstring& folder)
{
    const size_t slash = folder.rfind(L'\\');
    return slash == std::wstring::npos ? std::wstring() : folder.substr(0, slash);
}

// A folder's entry as its parent lists it.
bool entryOf(const std::wstring& path, FolderEntry& entry)
{
    const size_t slash = path.rfind(L'\\');
    if (slash == std::wstring::npos || slash + 1 >= path.size()) return false;
    Folder folder;
    LinkMet link;
    if (Folder::openStart(path.substr(0, slash == 2 ? 3 : slash), folder, link).failed()) return false;
    return folder.entry(path.substr(slash + 1), entry).ok();
}

}  // namespace

TargetMachine::TargetMachine(const SystemFacts& facts) : versionClass_(facts.versionClass), wow64_(facts.classesWow64) {}

uint32_t TargetMachine::versionClass() const { return versionClass_; }

bool TargetMachine::wow64() const { return wow64_; }

bool TargetMachine::legacyProfileLayout() const
{
    const uint32_t version = versionClass();
    return version >= 1 && version <= 8;
}

std::wstring TargetMachine::ownWindowsFolder() const { return offline_ ? ownFolder_ : systemWindowsFolder(); }

std::wstring TargetMachine::reachedWindowsFolder() const { return offline_ ? reachedFolder_ : systemWindowsFolder(); }

std::wstring TargetMachine::machineKeyPath(const std::wstring& subpath, uint32_t& access) const
{
    if (!offline_) return machineRoot + subpath;
    const bool view32 = (access & keyWow64_32) != 0;
    access = (access & ~(keyWow64_32 | keyWow64_64)) | keyWow64_64;
    const std::wstring mount = machineRoot + softwareMount_;
    std::wstring rest;
    // SYSTEM: in its own hive when the run mounted it.
    if (!systemMount_.empty() && underRoot(subpath, L"SYSTEM", rest)) return machineRoot + systemMount_ + rest;
    // Outside SOFTWARE: looked for in the mounted hive, where it is not.
    if (!underSoftware(subpath, rest)) return mount + L"\\" + subpath;
    if (!view32 || !wow64_) return mount + rest;
    // The 32-bit view: class keys below Classes\Wow6432Node, every other key
    // below Wow6432Node (whose own Classes is a link to the former, which
    // names a path of the machine it was made on and is never followed).
    const std::wstring classes = L"\\CLASSES";
    if (rest.size() >= classes.size() && asciiUpper(rest.substr(0, classes.size())) == classes &&
        (rest.size() == classes.size() || rest[classes.size()] == L'\\'))
        return mount + rest.substr(0, classes.size()) + L"\\Wow6432Node" + rest.substr(classes.size());
    return mount + L"\\Wow6432Node" + rest;
}

std::wstring TargetMachine::profileListPath() const
{
    uint32_t access = keyWow64_64;
    return machineKeyPath(std::wstring(L"SOFTWARE\\") + currentVersionKey + L"\\ProfileList", access);
}

namespace {

// A drive path in any form Windows accepts, as "X:\a\b" with its "." and
// ".." steps taken (never above the root); empty when it is no drive path.
std::wstring plainDrivePath(std::wstring path)
{
    for (wchar_t& c : path)
        if (c == L'/') c = L'\\';
    for (const wchar_t* prefix : {L"\\\\?\\", L"\\??\\", L"\\\\.\\"}) {
        const std::wstring p = prefix;
        if (path.size() > p.size() && path.compare(0, p.size(), p) == 0) {
            path = path.substr(p.size());
            break;
        }
    }
    if (path.size() < 3 || !isDriveLetter(path[0]) || path[1] != L':' || path[2] != L'\\') return std::wstring();
    std::vector<std::wstring> steps;
    size_t at = 3;
    while (at <= path.size()) {
        size_t end = path.find(L'\\', at);
        if (end == std::wstring::npos) end = path.size();
        const std::wstring step = path.substr(at, end - at);
        if (step == L"..") {
            if (!steps.empty()) steps.pop_back();
        } else if (!step.empty() && step != L".") {
            steps.push_back(step);
        }
        at = end + 1;
    }
    std::wstring plain = path.substr(0, 2);
    for (const std::wstring& step : steps) plain += L"\\" + step;
    return steps.empty() ? plain + L"\\" : plain;
}

}  // namespace

std::wstring TargetMachine::installationRoot() const
{
    if (!offline_) return std::wstring();
    // The installation's own drive is the folder that holds its Windows
    // folder (the Windows folder's path below its drive is the same on both
    // sides: "C:\Windows" reached as "D:\Windows" or "E:\disk\Windows").
    const std::wstring ownBelow = ownFolder_.size() >= 3 ? ownFolder_.substr(2) : std::wstring();  // "\Windows"
    if (ownBelow.empty() || reachedFolder_.size() < ownBelow.size() ||
        asciiUpper(reachedFolder_.substr(reachedFolder_.size() - ownBelow.size())) != asciiUpper(ownBelow))
        return parentOf(reachedFolder_);
    return reachedFolder_.substr(0, reachedFolder_.size() - ownBelow.size());
}

std::wstring TargetMachine::reached(const std::wstring& path) const
{
    if (!offline_) return path;
    if (ownFolder_.size() < 3 || path.size() < 2) return std::wstring();
    const std::wstring plain = plainDrivePath(path);
    if (plain.empty() || asciiUpper(plain.substr(0, 2)) != asciiUpper(ownFolder_.substr(0, 2))) return std::wstring();
    const std::wstring below = plain.size() > 3 ? plain.substr(2) : std::wstring();
    return installationRoot() + below;
}

bool TargetMachine::expandEnvironment(std::wstring& text) const
{
    if (!offline_) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            const DWORD needed = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
            if (needed == 0) return false;
            std::wstring buffer(needed, L'\0');
            const DWORD written = ExpandEnvironmentStringsW(text.c_str(), &buffer[0], needed);
            if (written == 0) return false;
            if (written > needed) continue;
            size_t length = 0;
            while (length < buffer.size() && buffer[length] != 0) ++length;
            buffer.resize(length);
            text.swap(buffer);
            return true;
        }
        return false;
    }
    if (ownFolder_.size() < 2) return true;
    const std::pair<std::wstring, std::wstring> own[] = {
        {L"%SYSTEMROOT%", ownFolder_}, {L"%WINDIR%", ownFolder_}, {L"%SYSTEMDRIVE%", ownFolder_.substr(0, 2)}};
    std::wstring result;
    size_t at = 0;
    while (at < text.size()) {
        bool replaced = false;
        if (text[at] == L'%') {
            for (const auto& variable : own) {
                if (asciiUpper(text.substr(at, variable.first.size())) == variable.first) {
                    result += variable.second;
                    at += variable.first.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) result.push_back(text[at++]);
    }
    text.swap(result);
    return true;
}

std::wstring TargetMachine::machineGuid() const { return offline_ ? machineGuid_ : host::machineGuid(); }

std::wstring TargetMachine::computerName() const { return offline_ ? computerName_ : host::computerName(); }

std::wstring TargetMachine::versionText() const
{
    if (!offline_) {
        const OsVersionInfo info = queryOsVersion();
        return std::to_wstring(info.major) + L"." + std::to_wstring(info.minor) + L"." + std::to_wstring(info.build);
    }
    if (major_ == 0) return std::wstring();
    return std::to_wstring(major_) + L"." + std::to_wstring(minor_) + L"." + std::to_wstring(build_);
}

TargetMachine TargetMachine::offlineInstallation(const std::wstring& reachedFolder, const std::wstring& softwareMount)
{
    TargetMachine machine;
    machine.offline_ = true;
    machine.reachedFolder_ = reachedFolder;
    machine.softwareMount_ = softwareMount;
    const std::wstring mount = machineRoot + softwareMount;

    NativeRegistry current;
    uint8_t productType = 1;
    if (current.open(nullptr, mount + L"\\" + currentVersionKey, keyReadAccess | keyWow64_64).ok()) {
        machine.ownFolder_ = stringValue(current, L"SystemRoot");
        machine.productName_ = stringValue(current, L"ProductName");
        // Windows 10 and later keep "6.3" in CurrentVersion for old
        // programs and their own numbers beside it.
        uint32_t major = 0, minor = 0;
        if (dwordValue(current, L"CurrentMajorVersionNumber", major) &&
            dwordValue(current, L"CurrentMinorVersionNumber", minor)) {
            machine.major_ = major;
            machine.minor_ = minor;
        } else {
            unsigned a = 0, b = 0;
            if (swscanf(stringValue(current, L"CurrentVersion").c_str(), L"%u.%u", &a, &b) == 2) {
                machine.major_ = a;
                machine.minor_ = b;
            }
        }
        machine.build_ = static_cast<uint32_t>(wcstoul(stringValue(current, L"CurrentBuildNumber").c_str(), nullptr, 10));
        // The product type lives in the SYSTEM hive; the SOFTWARE hive names
        // servers in its installation type (6.1 and later) and product name.
        const std::wstring type = asciiUpper(stringValue(current, L"InstallationType"));
        if (type.find(L"SERVER") != std::wstring::npos ||
            asciiUpper(machine.productName_).find(L"SERVER") != std::wstring::npos)
            productType = 3;
    }
    while (!machine.ownFolder_.empty() && machine.ownFolder_.back() == L'\\') machine.ownFolder_.pop_back();
    if (machine.ownFolder_.size() < 3 || machine.ownFolder_[1] != L':' || !isDriveLetter(machine.ownFolder_[0]))
        machine.ownFolder_ = L"C:\\Windows";  // what every installation names it unless told otherwise
    machine.versionClass_ = versionClassOf(machine.major_, machine.minor_, productType);

    // 64-bit: the installation has the folder of its 32-bit system files, or
    // its hive the 32-bit view's keys.
    FolderEntry entry;
    NativeRegistry wow;
    machine.wow64_ = (entryOf(reachedFolder + L"\\SysWOW64", entry) && entry.isDirectory() && !entry.isLink()) ||
                     wow.open(nullptr, mount + L"\\Wow6432Node", keyReadAccess | keyWow64_64).ok();

    NativeRegistry cryptography;
    if (cryptography.open(nullptr, mount + L"\\Microsoft\\Cryptography", keyReadAccess | keyWow64_64).ok())
        machine.machineGuid_ = stringValue(cryptography, L"MachineGuid");
    return machine;
}

TargetMachine TargetMachine::describedOffline(const std::wstring& reachedFolder, const std::wstring& ownFolder,
                                              const std::wstring& softwareMount, uint32_t versionClass, bool wow64)
{
    TargetMachine machine;
    machine.offline_ = true;
    machine.reachedFolder_ = reachedFolder;
    machine.ownFolder_ = ownFolder;
    machine.softwareMount_ = softwareMount;
    machine.versionClass_ = versionClass;
    machine.wow64_ = wow64;
    return machine;
}

bool holdsWindowsInstallation(const std::wstring& folder)
{
    FolderEntry entry;
    return entryOf(folder + L"\\System32\\config\\SOFTWARE", entry) && !entry.isDirectory() && !entry.isLink();
}
