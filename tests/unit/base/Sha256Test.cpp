/*
 * Checks the SHA-256 and HMAC-SHA256 classes against fixed hex answers. Helpers turn text or hex
 * digits into byte vectors, feed them to a Sha256 or HmacSha256 object through update, read the
 * 32-byte result with finish and render it as lowercase hex for comparison. Each SHA-256 message
 * is fed in pieces of several sizes, so buffering across 64-byte blocks is exercised, and further
 * lengths sit around the point where padding needs another block. The last case reuses one HMAC
 * object for two messages and compares the codes with sameCode.
 */
#include <doctest/doctest.h>

#include "base/Sha256.h"

#include <string>
#include <vector>

namespace {

// Each byte becomes two lowercase digits, high nibble first: 0xA5 gives 10 → 'a' and 5 → '5', so
// "a5".
std::string hex(const uint8_t* data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// Copies the characters as bytes, with no terminator, so "abc" gives 3 bytes.
std::vector<uint8_t> bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

std::vector<uint8_t> unhex(const std::string& text)
{
    std::vector<uint8_t> out;
    // Takes two digits at a time, so "0102" gives {0x01, 0x02}; a lone trailing digit is dropped
    // because the loop needs i + 1 < size.
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Feeds the message in chunks of piece bytes, the last one shorter: 130 bytes with piece 64 gives
// updates of 64, 64 and 2. An empty message makes no update call, so finish alone must give the
// empty-input digest. piece must be nonzero, or the loop never advances.
std::string sha256(const std::vector<uint8_t>& message, size_t piece)
{
    Sha256 hash;
    for (size_t at = 0; at < message.size(); at += piece)
        hash.update(message.data() + at, message.size() - at < piece ? message.size() - at : piece);
    uint8_t digest[kSha256Size];
    hash.finish(digest);
    return hex(digest, sizeof digest);
}

std::string hmac(const std::vector<uint8_t>& key, const std::vector<uint8_t>& message)
{
    // The key goes only to the constructor; the message follows in a single update.
    HmacSha256 code(key.data(), key.size());
    code.update(message.data(), message.size());
    uint8_t out[kSha256Size];
    code.finish(out);
    return hex(out, sizeof out);
}

}  // namespace

TEST_CASE("SHA-256 gives the known answers of FIPS 180, whatever pieces the message comes in")
{
    struct Case {
        std::vector<uint8_t> message;
        const char* digest;
    };
    const Case cases[] = {
        {bytes(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {bytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {bytes("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
               "nopqrstu"),
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::vector<uint8_t>(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases)
        for (size_t piece : {size_t(1), size_t(3), size_t(63), size_t(64), size_t(65), size_t(1000000)}) {
            // Byte-by-byte feeding is skipped for the million-byte message; sizes 63, 64 and 65
            // fall just under, on and over a block.
            if (piece == 1 && c.message.size() > 1000) continue;
            CAPTURE(piece);
            CHECK(sha256(c.message, piece) == c.digest);
        }
}

TEST_CASE("SHA-256 pads a message that ends at each length around a block's length field")
{
    // Messages of 55, 56 and 64 bytes end just before, at and after the
    // place where the length must go into a further block.
    CHECK(sha256(std::vector<uint8_t>(55, 'a'), 64) == "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318");
    // With 1 padding byte and 8 length bytes, 55 + 9 = 64 still fits one block, while 56 + 9 = 65
    // needs a second one.
    CHECK(sha256(std::vector<uint8_t>(56, 'a'), 64) == "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a");
    // A full 64-byte block leaves the padding and length wholly to an extra block.
    CHECK(sha256(std::vector<uint8_t>(64, 'a'), 64) == "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb");
}

TEST_CASE("HMAC-SHA256 gives the known answers of RFC 4231")
{
    struct Case {
        std::vector<uint8_t> key;
        std::vector<uint8_t> message;
        const char* code;
    };
    // Keys of 20, 4, 20, 25 and 131 bytes; the 131-byte key is longer than a block, and the last
    // message is longer than a block too.
    const Case cases[] = {
        {std::vector<uint8_t>(20, 0x0b), bytes("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {bytes("Jefe"), bytes("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::vector<uint8_t>(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {std::vector<uint8_t>(131, 0xaa), bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {std::vector<uint8_t>(131, 0xaa),
         bytes("This is a test using a larger than block-size key and a larger than block-size data. The key needs "
               "to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const Case& c : cases) CHECK(hmac(c.key, c.message) == c.code);
}

TEST_CASE("An HMAC object takes one message after another under the same key")
{
    const std::vector<uint8_t> key = bytes("Jefe");
    HmacSha256 code(key.data(), key.size());
    uint8_t first[kSha256Size], second[kSha256Size];
    const std::string message = "what do ya want for nothing?";
    code.update(message.data(), message.size());
    code.finish(first);
    // After finish the same object takes a fresh message, split 10 bytes plus the rest, and must
    // give the same code as before, so finish has to leave it ready for another message under the
    // key.
    code.update(message.data(), 10);
    code.update(message.data() + 10, message.size() - 10);
    code.finish(second);
    CHECK(hex(first, sizeof first) == "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    CHECK(sameCode(first, second, sizeof first));
    // Flipping the low bit of the last byte must make sameCode report a difference.
    second[31] ^= 1;
    CHECK_FALSE(sameCode(first, second, sizeof first));
}
