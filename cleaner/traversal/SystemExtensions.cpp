/*
 * Decides whether a file extension belongs to the system and not the threat. A name passes when it
 * is on a built-in list, compared after ASCII lowercasing, or when the cleaned machine has a
 * SOFTWARE\Classes\<extension> key in either the 64-bit or the 32-bit registry view.
 * isSystemExtension first rejects malformed names, then tries the list, then opens the key in each
 * view, stopping at the first hit.
 */
#include "cleaner/traversal/SystemExtensions.h"

#include "cleaner/traversal/RegistryTraversal.h"
#include "base/CaseFolding.h"
#include "platform/registry/NativeRegistry.h"

namespace {

// Every entry is lowercase with its leading dot, because isWellKnownExtension compares them
// against the lowercased input.
const wchar_t* const wellKnownExtensions[] = {
    // programs and libraries
    L".exe", L".com", L".scr", L".pif", L".dll", L".sys", L".ocx", L".cpl", L".msi", L".msp", L".drv",
    // shortcuts and shell files
    L".lnk", L".url", L".ini", L".inf", L".reg", L".cat", L".log", L".tmp", L".dat",
    // scripts
    L".bat", L".cmd", L".js", L".jse", L".vbs", L".vbe", L".wsf", L".wsh", L".ps1", L".hta", L".sct",
    // text and documents
    L".txt", L".rtf", L".doc", L".docx", L".xls", L".xlsx", L".ppt", L".pptx", L".pdf", L".odt", L".csv",
    L".xml", L".htm", L".html", L".mht", L".chm", L".hlp", L".wri",
    // images, sound and video
    L".bmp", L".gif", L".jpg", L".jpeg", L".png", L".ico", L".tif", L".tiff", L".wav", L".mp3", L".mp4",
    L".avi", L".wmv", L".wma",
    // archives
    L".zip", L".cab", L".rar", L".7z", L".iso",
};

// The same access value, with its view bits, goes to both machineKeyPath and open. Any failure to
// open counts as not defined, whether the key is missing or access is refused.
bool machineDefines(const TargetMachine& machine, const std::wstring& extension, uint32_t view)
{
    NativeRegistry key;
    uint32_t access = keyReadAccess | view;
    const std::wstring path = machine.machineKeyPath(L"SOFTWARE\\Classes\\" + extension, access);
    return key.open(nullptr, path, access).ok();
}

}  // namespace

bool isWellKnownExtension(const std::wstring& extension)
{
    const std::wstring lower = asciiLower(extension);
    for (const wchar_t* known : wellKnownExtensions)
        if (lower == known) return true;
    return false;
}

bool isSystemExtension(const TargetMachine& machine, const std::wstring& extension)
{
    // Needs a dot and at least one character after it, so "" and "." are rejected before any
    // registry access.
    if (extension.size() < 2 || extension[0] != L'.') return false;
    // A name with a backslash would name a key below the extension's.
    if (extension.find(L'\\') != std::wstring::npos) return false;
    return isWellKnownExtension(extension) || machineDefines(machine, extension, keyWow64_64) ||
           machineDefines(machine, extension, keyWow64_32);
}
