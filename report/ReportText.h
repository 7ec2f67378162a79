#pragma once
// Text as the machine-readable report carries it: registry names and data
// are UTF-16 that nobody checked (embedded NULs, lone surrogates, megabytes
// of it), the report is UTF-8 JSON. A text is cut to a bounded length when it
// is noted and converted when the report is written; nothing of the kept
// part is lost (units that are not valid UTF-16 travel as hex as well).
#include <cstddef>
#include <cstdint>
#include <string>

namespace report {

// The most UTF-16 units of one text that the report keeps.
constexpr size_t kTextLimit = 4096;

struct Text {
    std::wstring text;         // the kept units: the whole text, or its first units when truncated
    uint64_t length = 0;       // UTF-16 units of the whole text
    bool truncated = false;    // `text` is a prefix of the whole text
    std::wstring archiveEntry; // when truncated: the quarantine entry that holds the whole text (may be empty)
};

// The text cut to at most `limit` units. A cut never separates the two
// halves of a surrogate pair (the high half goes as well), so a valid text
// stays valid. `archiveEntry` is kept only when the text was cut.
Text boundedText(const std::wstring& whole, const std::wstring& archiveEntry = std::wstring(),
                 size_t limit = kTextLimit);

// UTF-8 of UTF-16 text. Embedded NULs are kept. A surrogate that is not half
// of a pair becomes U+FFFD; the answer is then false (the text is not valid
// UTF-16), otherwise true.
bool toUtf8(const std::wstring& text, std::string& utf8);

// The UTF-16LE bytes of the text as lower-case hex, two digits per byte,
// low byte first ("A" is "4100").
std::string utf16Hex(const std::wstring& text);

// Printable ASCII for one-line output: characters 0x21 to 0x7E except '%'
// stay, everything else becomes the percent-encoded bytes of its UTF-8
// ("%20" for a space, "%D0%9E" for U+041E; a lone surrogate gives "%EF%BF%BD").
std::string percentEncoded(const std::wstring& text);

}  // namespace report
