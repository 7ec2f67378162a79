/*
 * Converts the report's UTF-16 texts. boundedText cuts a text at a limit without splitting a
 * surrogate pair, toUtf8 encodes units to UTF-8 and replaces lone surrogates, utf16Hex spells the
 * raw units as little-endian hex, and percentEncoded builds on toUtf8 to give a one-line ASCII
 * form. All of them share the surrogate tests and a single UTF-8 encoder.
 */
#include "report/ReportText.h"

namespace report {

namespace {

bool isHighSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Chooses one to four bytes by range; U+041E (below 0x800) gives 0xC0|0x10 = 0xD0 and 0x80|0x1E =
// 0x9E.
void appendCodePoint(uint32_t cp, std::string& out)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

const char kHexDigits[] = "0123456789abcdef";

}  // namespace

Text boundedText(const std::wstring& whole, const std::wstring& archiveEntry, size_t limit)
{
    Text result;
    // The whole length is recorded even when the text is kept unchanged.
    result.length = whole.size();
    if (whole.size() <= limit) {
        result.text = whole;
        return result;
    }
    size_t keep = limit;
    // Cutting between the halves of a pair would leave a lone high surrogate
    // that the stored text never had.
    if (keep > 0 && isHighSurrogate(whole[keep - 1]) && isLowSurrogate(whole[keep])) --keep;
    result.text.assign(whole, 0, keep);
    result.truncated = true;
    result.archiveEntry = archiveEntry;
    return result;
}

bool toUtf8(const std::wstring& text, std::string& utf8)
{
    utf8.clear();
    utf8.reserve(text.size());
    bool valid = true;
    for (size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (isHighSurrogate(c) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
            // For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            const uint32_t cp = 0x10000 + ((static_cast<uint32_t>(c) - 0xD800) << 10) +
                                (static_cast<uint32_t>(text[i + 1]) - 0xDC00);
            appendCodePoint(cp, utf8);
            ++i;
        } else if (isHighSurrogate(c) || isLowSurrogate(c)) {
            appendCodePoint(0xFFFD, utf8);
            valid = false;
        } else {
            appendCodePoint(static_cast<uint16_t>(c), utf8);
        }
    }
    return valid;
}

std::string utf16Hex(const std::wstring& text)
{
    std::string hex;
    hex.reserve(text.size() * 4);
    for (wchar_t c : text) {
        const uint16_t unit = static_cast<uint16_t>(c);
        const uint8_t bytes[2] = {static_cast<uint8_t>(unit & 0xFF), static_cast<uint8_t>(unit >> 8)};
        for (uint8_t b : bytes) {
            hex += kHexDigits[b >> 4];
            hex += kHexDigits[b & 0xF];
        }
    }
    return hex;
}

std::string percentEncoded(const std::wstring& text)
{
    std::string utf8;
    // The validity answer is not needed here: a lone surrogate has already become U+FFFD, which
    // encodes as EF BF BD.
    toUtf8(text, utf8);
    static const char upper[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : utf8) {
        // '%' itself is escaped so the output decodes without ambiguity; a space, control bytes,
        // 0x7F and every byte of a multi-byte sequence become upper-case %XX.
        if (b > 0x20 && b < 0x7F && b != '%') {
            out += static_cast<char>(b);
        } else {
            out += '%';
            out += upper[b >> 4];
            out += upper[b & 0xF];
        }
    }
    return out;
}

}  // namespace report
