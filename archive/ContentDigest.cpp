#include "archive/ContentDigest.h"

#include "base/HandleKinds.h"

#include <windows.h>
#include <wincrypt.h>

#include <cstdint>
#include <cwchar>
#include <vector>

std::wstring md5Hex(const void* data, size_t length)
{
    if (length > 0xFFFFFFFFu) return std::wstring();
    UniqueCryptProvider provider;
    if (!CryptAcquireContextW(provider.receive(), nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        return std::wstring();
    UniqueCryptHash hash;
    if (!CryptCreateHash(provider.get(), CALG_MD5, 0, 0, hash.receive())) return std::wstring();
    if (!CryptHashData(hash.get(), static_cast<const BYTE*>(data), static_cast<DWORD>(length), 0))
        return std::wstring();
    BYTE digest[16];
    DWORD size = sizeof(digest);
    if (!CryptGetHashParam(hash.get(), HP_HASHVAL, digest, &size, 0) || size != sizeof(digest))
        return std::wstring();
    wchar_t text[33];
    for (int i = 0; i < 16; ++i) _snwprintf(text + 2 * i, 3, L"%02X", digest[i]);
    text[32] = 0;
    return std::wstring(text, 32);
}

std::wstring contentDigest(const std::wstring& text)
{
    // The stored bytes: the code units and the terminating zero unit.
    return md5Hex(text.c_str(), (text.size() + 1) * sizeof(wchar_t));
}
