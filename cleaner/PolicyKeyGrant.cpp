/*
 * Asks grantKeyAccessToEveryone for the key and writes an INFO record only when it hands back a
 * nonzero unexpected code; the grant's own answer is returned.
 */
#include "cleaner/PolicyKeyGrant.h"

#include "log/Globals.h"
#include "platform/registry/SecurityOverride.h"

bool grantPolicyKeyToEveryone(HKEY root, const std::wstring& subpath)
{
    long unexpected = 0;
    const bool granted = grantKeyAccessToEveryone(root, subpath, unexpected);
    if (unexpected != 0)
        fileLogger << L"[" << logDateTime << L"] - " << L"INFO: " << L"SPTE201 - 0x"
                   << LogHex(static_cast<uint32_t>(unexpected), 8) << L"\r\n";
    return granted;
}
