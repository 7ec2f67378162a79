#include "archive/ContentDigest.h"

#include <windows.h>
#include <wincrypt.h>

#include <cstdint>
#include <cwchar>
#include <vector>

namespace {

// Owns a cryptographic provider context.
class CryptoProvider {
public:
    CryptoProvider()
    {
        if (!CryptAcquireContextW(&handle_, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) handle_ = 0;
    }
    ~CryptoProvider()
    {
        if (handle_) CryptReleaseContext(handle_, 0);
    }
    CryptoProvider(const CryptoProvider&) = delete;
    CryptoProvider& operator=(const CryptoProvider&) = delete;
    HCRYPTPROV get() const { return handle_; }

private:
    HCRYPTPROV handle_ = 0;
};

// Owns a hash object.
class CryptoHash {
public:
    CryptoHash(HCRYPTPROV provider, ALG_ID algorithm)
    {
        if (!provider || !CryptCreateHash(provider, algorithm, 0, 0, &handle_)) handle_ = 0;
    }
    ~CryptoHash()
    {
        if (handle_) CryptDestroyHash(handle_);
    }
    CryptoHash(const CryptoHash&) = delete;
    CryptoHash& operator=(const CryptoHash&) = delete;
    HCRYPTHASH get() const { return handle_; }

private:
    HCRYPTHASH handle_ = 0;
};

}  // namespace

std::wstring md5Hex(const void* data, size_t length)
{
    if (length > 0xFFFFFFFFu) return std::wstring();
    CryptoProvider provider;
    CryptoHash hash(provider.get(), CALG_MD5);
    if (!hash.get()) return std::wstring();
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
