// regfix: plants registry fixtures and snapshots registry subtrees inside a
// Wine prefix. Tests drive it through tests/e2e/reglib.py.
//
//   regfix.exe SCRIPT          run the commands of a UTF-8 script file
//   regfix.exe -c CMD ARGS...  run commands given as arguments; a lone ";"
//                              separates commands
//
// A command is a line of whitespace-separated tokens ('#' starts a comment
// line). Every string token (path, name, text) is either
//   -            the empty string
//   u:HEX        UTF-16LE bytes in hex (spaces, embedded NULs, any character)
//   anything     the token itself (UTF-8)
// Data tokens are hex bytes ("-" = no bytes). Types are numbers (decimal or
// 0x...) or REG_NONE, REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD,
// REG_MULTI_SZ, REG_QWORD. Paths are full native paths
// (\Registry\Machine\..., \Registry\User\<SID>\...).
//
//   view 32|64|none              registry view bit for the following commands
//   key PATH                     create PATH, one level at a time
//   set PATH NAME TYPE DATA      create PATH if needed, write the value
//   fill PATH NAME TYPE DATA N   the same with DATA repeated N times
//   delvalue PATH NAME           delete one value (a missing one is fine)
//   deltree PATH                 delete PATH with its subtree (missing is
//                                fine; locked keys are taken over first)
//   denyall PATH                 replace PATH's access list by one entry that
//                                denies everything to Everyone
//   sddl PATH SDDL               set PATH's owner, group (when given) and
//                                access list from SDDL (any owner may be set)
//   user SID PROFILEDIR          create \Registry\User\SID\Software and the
//                                ProfileList\SID key (64-bit view) with
//                                ProfileImagePath (REG_EXPAND_SZ) = PROFILEDIR
//   volatile PATH                create PATH (its parents if needed) with
//                                its last step volatile
//   volatility PATH FILE         write "volatile" or "persistent" to FILE:
//                                whether PATH takes a persistent subkey (a
//                                probe subkey is deleted again)
//   link PATH TARGET             create PATH (its parents if needed) as a
//                                symbolic link to the native path TARGET
//   save PATH FILE               write PATH's subtree as a hive file (RegSaveKeyW,
//                                \Registry\Machine\... or \Registry\User\...)
//   load NAME FILE               mount the hive file at \Registry\User\NAME
//   unload NAME                  unload \Registry\User\NAME
//   subkeys PATH FILE            write the names of PATH's subkeys, one per
//                                line as UTF-16LE hex
//   dump PATH FILE               write a snapshot of PATH's subtree to FILE;
//                                links below PATH are listed as keys with
//                                their SymbolicLinkValue, never followed;
//                                the cleaner's own store of its undo journal
//                                key (\Registry\Machine\Software\DrevanixCleaner,
//                                which the first cleaning makes) is left out
//                                below PATH, but dumped as PATH itself
//
// Snapshot file (UTF-8, one record per line, paths relative to PATH as
// UTF-16LE hex, "-" for PATH itself, names and data in hex):
//   regfix-dump 1
//   missing                          PATH does not exist (nothing follows)
//   key RELPATH                      a key; the records below belong to it
//   denied RELPATH STATUS            a key that could not be opened to read
//   owner SID                        its owner ("-" when unreadable)
//   sddl TEXT                        owner and access list as SDDL ("-" when
//                                    unreadable); also after "denied" when the
//                                    key's security can be read
//   ace KIND FLAGS MASK SID          one access entry (A allow, D deny, ?N
//                                    other), flags and mask in hex
//   nodacl                           no access list (everyone may do all)
//   value NAME TYPE DATA             one value
//
// Every failing command prints "regfix: <command>: status 0x..." to stderr
// and ends the program with exit code 1; success is exit code 0.
// Key opens and value reads go straight to the native services
// (tests/registry/RawRegistry.h, not through the cleaner's registry layer),
// so a snapshot does not depend on the code it checks. Only deltree of a
// locked key borrows the platform's take-over.
#include "platform/security/Privileges.h"
#include "platform/registry/HiveMount.h"
#include "registry/RawRegistry.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <sstream>
#include <string>
#include <vector>

namespace {

using raw::Bytes;

uint32_t viewBit = 0;

struct Failure {
    std::string what;
    long status;
};

[[noreturn]] void fail(const std::string& what, long status) { throw Failure{what, status}; }

void check(long status, const std::string& what)
{
    if (status < 0) fail(what, status);
}

// ---- tokens ----------------------------------------------------------------------

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Bytes parseHex(const std::string& text)
{
    Bytes bytes;
    if (text == "-") return bytes;
    if (text.size() % 2 != 0) fail("odd hex length: " + text.substr(0, 40), 0);
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = hexDigit(text[i]), low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0) fail("bad hex: " + text.substr(0, 40), 0);
        bytes.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return bytes;
}

std::string toHex(const void* data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    std::string text;
    text.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 15]);
    }
    return text.empty() ? "-" : text;
}

std::string toHex(const std::wstring& text) { return toHex(text.data(), text.size() * sizeof(wchar_t)); }

std::string narrow(const std::wstring& text)
{
    int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(length, '\0');
    if (length > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], length, nullptr, nullptr);
    return out;
}

std::wstring parseText(const std::string& token)
{
    if (token == "-") return std::wstring();
    if (token.compare(0, 2, "u:") == 0) {
        Bytes bytes = parseHex(token.substr(2));
        std::wstring text(bytes.size() / 2, L'\0');
        for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<wchar_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        return text;
    }
    int length = MultiByteToWideChar(CP_UTF8, 0, token.data(), static_cast<int>(token.size()), nullptr, 0);
    std::wstring text(length, L'\0');
    if (length > 0) MultiByteToWideChar(CP_UTF8, 0, token.data(), static_cast<int>(token.size()), &text[0], length);
    return text;
}

uint32_t parseType(const std::string& token)
{
    static const struct {
        const char* name;
        uint32_t type;
    } names[] = {{"REG_NONE", 0},  {"REG_SZ", 1},       {"REG_EXPAND_SZ", 2}, {"REG_BINARY", 3},
                 {"REG_DWORD", 4}, {"REG_MULTI_SZ", 7}, {"REG_QWORD", 11}};
    for (const auto& entry : names)
        if (token == entry.name) return entry.type;
    return static_cast<uint32_t>(std::strtoul(token.c_str(), nullptr, 0));
}

std::string hex32(unsigned long value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08lx", value);
    return text;
}

// ---- commands ----------------------------------------------------------------------

void deleteValue(const std::wstring& path, const std::wstring& name)
{
    raw::Key key;
    long status = raw::open(key, nullptr, path, raw::keyRead | KEY_SET_VALUE | viewBit);
    if (status == raw::notFound) return;
    check(status, "open " + narrow(path));
    UNICODE_STRING valueName = raw::counted(name);
    status = ZwDeleteValueKey(key.handle, &valueName);
    if (status != raw::notFound) check(status, "delvalue " + toHex(name));
}

void plantUser(const std::wstring& sid, const std::wstring& profileDirectory)
{
    raw::Key hive;
    check(raw::createPath(hive, L"\\Registry\\User\\" + sid + L"\\Software", viewBit), "create user hive");
    const std::wstring list =
        L"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + sid;
    // The profile list lives in the 64-bit view (the bit is ignored on
    // 32-bit systems).
    check(raw::setValue(list, L"ProfileImagePath", REG_EXPAND_SZ, raw::sz(profileDirectory), 0x100),
          "ProfileList entry");
}

// ---- snapshot --------------------------------------------------------------------

std::string sddlLine(HANDLE key)
{
    const std::wstring sddl = raw::sddlOfHandle(key);
    return "sddl " + (sddl.empty() ? std::string("-") : narrow(sddl)) + "\n";
}

void dumpSecurity(HANDLE key, std::string& out)
{
    raw::Security security = raw::securityOf(key);
    out += "owner " + (security.owner.empty() ? std::string("-") : narrow(security.owner)) + "\n";
    out += sddlLine(key);
    if (!security.read) return;
    if (!security.hasDacl) {
        out += "nodacl\n";
        return;
    }
    for (const raw::Ace& ace : security.aces) {
        std::string kind = ace.type == ACCESS_ALLOWED_ACE_TYPE ? "A"
                           : ace.type == ACCESS_DENIED_ACE_TYPE ? "D"
                                                               : "?" + std::to_string(ace.type);
        char flags[8];
        std::snprintf(flags, sizeof flags, "%02x", ace.flags);
        out += "ace " + kind + " " + flags + " " + hex32(ace.mask) + " " +
               (ace.sid.empty() ? std::string("-") : narrow(ace.sid)) + "\n";
    }
}

// The dump's root, to know each key's full name.
std::wstring dumpRoot;

bool isCleanerStore(const std::wstring& relative)
{
    const std::wstring store = L"\\REGISTRY\\MACHINE\\SOFTWARE\\DREVANIXCLEANER";
    std::wstring full = dumpRoot + L"\\" + relative;
    for (wchar_t& c : full) c = static_cast<wchar_t>(towupper(c));
    return viewBit != KEY_WOW64_32KEY && full == store;
}

void dumpKey(HANDLE parent, const std::wstring& name, const std::wstring& relative, std::string& out)
{
    raw::Key key;
    const std::string rel = relative.empty() ? "-" : toHex(relative);
    long status = raw::open(key, parent, name, raw::keyRead | viewBit, false, parent != nullptr ? raw::openLink : 0);
    if (status < 0) {
        out += "denied " + rel + " " + hex32(static_cast<unsigned long>(status)) + "\n";
        raw::Key security;
        if (raw::open(security, parent, name, READ_CONTROL | viewBit, false, parent != nullptr ? raw::openLink : 0) >= 0)
            out += sddlLine(security.handle);
        return;
    }
    out += "key " + rel + "\n";
    dumpSecurity(key.handle, out);
    for (const raw::Value& value : raw::values(key.handle))
        out += "value " + toHex(value.name) + " " + std::to_string(value.type) + " " +
               toHex(value.data.data(), value.data.size()) + "\n";
    for (const std::wstring& child : raw::subkeys(key.handle)) {
        const std::wstring below = relative.empty() ? child : relative + L"\\" + child;
        if (!isCleanerStore(below)) dumpKey(key.handle, child, below, out);
    }
}

void plantLink(const std::wstring& path, const std::wstring& target)
{
    const size_t slash = path.rfind(L'\\');
    raw::Key parent;
    check(raw::createPath(parent, path.substr(0, slash), viewBit), "create link parent");
    raw::Key link;
    check(raw::open(link, parent.handle, path.substr(slash + 1), raw::allAccess | viewBit, true, 0,
                    raw::createLinkOption),
          "create link");
    const std::wstring valueName = L"SymbolicLinkValue";
    UNICODE_STRING name = raw::counted(valueName);
    std::vector<wchar_t> data(target.begin(), target.end());
    check(ZwSetValueKey(link.handle, &name, 0, 6, data.data(), static_cast<ULONG>(data.size() * sizeof(wchar_t))),
          "set link target");
}

void saveHive(const std::wstring& path, const std::wstring& file)
{
    const std::wstring machine = L"\\Registry\\Machine\\", users = L"\\Registry\\User\\";
    HKEY root = nullptr;
    std::wstring sub;
    if (_wcsnicmp(path.c_str(), machine.c_str(), machine.size()) == 0) {
        root = HKEY_LOCAL_MACHINE;
        sub = path.substr(machine.size());
    } else if (_wcsnicmp(path.c_str(), users.c_str(), users.size()) == 0) {
        root = HKEY_USERS;
        sub = path.substr(users.size());
    } else {
        fail("save: not a machine or user path", 0);
    }
    switchOwnPrivilege(L"SeBackupPrivilege", true);
    HKEY key = nullptr;
    LONG error = RegOpenKeyExW(root, sub.c_str(), 0, KEY_READ | viewBit, &key);
    if (error == ERROR_SUCCESS) {
        DeleteFileW(file.c_str());
        error = RegSaveKeyW(key, file.c_str(), nullptr);
        RegCloseKey(key);
    }
    switchOwnPrivilege(L"SeBackupPrivilege", false);
    if (error != ERROR_SUCCESS) fail("save " + narrow(path), static_cast<unsigned long>(error));
}

void listSubkeys(const std::wstring& path, const std::wstring& file)
{
    raw::Key key;
    check(raw::open(key, nullptr, path, raw::keyRead | viewBit), "subkeys");
    std::string out;
    for (const std::wstring& name : raw::subkeys(key.handle)) out += toHex(name) + "\n";
    FILE* f = _wfopen(file.c_str(), L"wb");
    if (!f) fail("cannot write " + narrow(file), 0);
    std::fwrite(out.data(), 1, out.size(), f);
    std::fclose(f);
}

void dump(const std::wstring& path, const std::wstring& file)
{
    std::string out = "regfix-dump 1\n";
    dumpRoot = path;
    raw::Key probe;
    if (raw::open(probe, nullptr, path, READ_CONTROL | viewBit) == raw::notFound) out += "missing\n";
    else dumpKey(nullptr, path, std::wstring(), out);
    FILE* f = _wfopen(file.c_str(), L"wb");
    if (!f) fail("cannot write " + narrow(file), 0);
    std::fwrite(out.data(), 1, out.size(), f);
    std::fclose(f);
}

// ---- driver ------------------------------------------------------------------------

void need(const std::vector<std::string>& tokens, size_t count)
{
    if (tokens.size() != count + 1) fail("'" + tokens[0] + "' takes " + std::to_string(count) + " arguments", 0);
}

void run(const std::vector<std::string>& t)
{
    const std::string& c = t[0];
    if (c == "view") {
        need(t, 1);
        viewBit = t[1] == "32" ? 0x200 : t[1] == "64" ? 0x100 : 0;
    } else if (c == "save") {
        need(t, 2);
        saveHive(parseText(t[1]), parseText(t[2]));
    } else if (c == "load") {
        need(t, 2);
        const long error = loadUserHive(parseText(t[1]), parseText(t[2])).code();
        if (error != 0) fail("load " + t[1], static_cast<unsigned long>(error));
    } else if (c == "unload") {
        need(t, 1);
        const long error = unloadUserHive(parseText(t[1])).code();
        if (error != 0) fail("unload " + t[1], static_cast<unsigned long>(error));
    } else if (c == "subkeys") {
        need(t, 2);
        listSubkeys(parseText(t[1]), parseText(t[2]));
    } else if (c == "link") {
        need(t, 2);
        plantLink(parseText(t[1]), parseText(t[2]));
    } else if (c == "volatile") {
        need(t, 1);
        check(raw::createVolatile(parseText(t[1]), viewBit), "volatile " + t[1]);
    } else if (c == "volatility") {
        need(t, 2);
        bool isVolatile = false;
        check(raw::volatility(parseText(t[1]), viewBit, isVolatile), "volatility " + t[1]);
        FILE* f = _wfopen(parseText(t[2]).c_str(), L"wb");
        if (!f) fail("cannot write " + t[2], 0);
        std::fputs(isVolatile ? "volatile\n" : "persistent\n", f);
        std::fclose(f);
    } else if (c == "key") {
        need(t, 1);
        raw::Key key;
        check(raw::createPath(key, parseText(t[1]), viewBit), "create " + t[1]);
    } else if (c == "set") {
        need(t, 4);
        check(raw::setValue(parseText(t[1]), parseText(t[2]), parseType(t[3]), parseHex(t[4]), viewBit), "set " + t[1]);
    } else if (c == "fill") {
        need(t, 5);
        Bytes unit = parseHex(t[4]), data;
        unsigned long count = std::strtoul(t[5].c_str(), nullptr, 0);
        data.reserve(unit.size() * count);
        for (unsigned long i = 0; i < count; ++i) data.insert(data.end(), unit.begin(), unit.end());
        check(raw::setValue(parseText(t[1]), parseText(t[2]), parseType(t[3]), data, viewBit), "fill " + t[1]);
    } else if (c == "delvalue") {
        need(t, 2);
        deleteValue(parseText(t[1]), parseText(t[2]));
    } else if (c == "deltree") {
        need(t, 1);
        check(raw::deleteTree(parseText(t[1]), viewBit), "deltree " + t[1]);
    } else if (c == "denyall") {
        need(t, 1);
        check(raw::denyAll(parseText(t[1]), viewBit), "denyall " + t[1]);
    } else if (c == "sddl") {
        need(t, 2);
        check(raw::setSddl(parseText(t[1]), parseText(t[2]), viewBit), "sddl " + t[1]);
    } else if (c == "user") {
        need(t, 2);
        plantUser(parseText(t[1]), parseText(t[2]));
    } else if (c == "dump") {
        need(t, 2);
        dump(parseText(t[1]), parseText(t[2]));
    } else {
        fail("unknown command '" + c + "'", 0);
    }
}

std::vector<std::vector<std::string>> commandsFromArguments(int argc, wchar_t** argv)
{
    std::vector<std::vector<std::string>> commands(1);
    for (int i = 2; i < argc; ++i) {
        if (std::wcscmp(argv[i], L";") == 0) commands.emplace_back();
        else commands.back().push_back(narrow(argv[i]));
    }
    return commands;
}

std::vector<std::vector<std::string>> commandsFromFile(const wchar_t* path)
{
    std::vector<std::vector<std::string>> commands;
    FILE* f = _wfopen(path, L"rb");
    if (!f) fail("cannot read " + narrow(path), 0);
    std::string text;
    char chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, got);
    std::fclose(f);
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> tokens;
        std::string word;
        while (words >> word) tokens.push_back(word);
        if (!tokens.empty() && tokens[0][0] != '#') commands.push_back(tokens);
    }
    return commands;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: regfix SCRIPT | regfix -c COMMAND ARGS... [; COMMAND ARGS...]\n");
        return 2;
    }
    std::vector<std::string> current;
    try {
        auto commands = std::wcscmp(argv[1], L"-c") == 0 ? commandsFromArguments(argc, argv) : commandsFromFile(argv[1]);
        for (const auto& command : commands) {
            if (command.empty()) continue;
            current = command;
            run(command);
        }
    } catch (const Failure& failure) {
        std::fprintf(stderr, "regfix: %s%s%s: status 0x%08lx\n", current.empty() ? "" : current[0].c_str(),
                     current.empty() ? "" : ": ", failure.what.c_str(), static_cast<unsigned long>(failure.status));
        return 1;
    }
    return 0;
}
