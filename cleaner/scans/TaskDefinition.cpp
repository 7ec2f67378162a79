/*
 * Turns a task definition's raw bytes into text, pulls the Exec actions out of that text, and
 * lists the length-prefixed strings of a registry Actions record. taskFileText picks a decoder
 * from the byte-order mark or from the shape of the first bytes. taskExecActions then walks the
 * decoded text once with a small tokenizer. It keeps only the character data of Command and
 * Arguments inside an Exec element, resolving references through resolveReferences.
 * actionRecordStrings works on its own, directly on the record's bytes.
 */
#include "cleaner/scans/TaskDefinition.h"

#include <cwchar>

namespace {

// Only the four white-space characters XML defines; a non-breaking space and other Unicode spaces
// are kept.
bool isXmlSpace(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

std::wstring trimmedXml(const std::wstring& text)
{
    size_t begin = 0, end = text.size();
    while (begin < end && isXmlSpace(text[begin])) ++begin;
    while (end > begin && isXmlSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// Appends one code point as UTF-16. NUL, values above U+10FFFF and lone surrogate values all
// become U+FFFD. A code point of U+10000 or more is split into a surrogate pair: for example,
// 0x1F600 minus 0x10000 is 0xF600, giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
void appendCodePoint(std::wstring& out, uint32_t code)
{
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        out += L'\xFFFD';
    } else if (code >= 0x10000) {
        code -= 0x10000;
        out += static_cast<wchar_t>(0xD800 + (code >> 10));
        out += static_cast<wchar_t>(0xDC00 + (code & 0x3FF));
    } else {
        out += static_cast<wchar_t>(code);
    }
}

// Callers pass `from` no larger than the size, so the reserve below cannot wrap. A NUL byte takes
// the ASCII path and comes out as U+FFFD through appendCodePoint.
std::wstring utf8Text(const std::vector<uint8_t>& bytes, size_t from)
{
    std::wstring out;
    out.reserve(bytes.size() - from);
    size_t i = from;
    while (i < bytes.size()) {
        const uint8_t lead = bytes[i];
        size_t extra = 0;
        uint32_t code = lead;
        // The lead byte gives the count of continuation bytes and the lead's own payload bits.
        // 0xC0 and 0xC1 fall to the stray-byte branch, because they could only start overlong
        // two-byte forms.
        if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            code = lead & 0x07;
        } else if (lead >= 0xE0) {
            extra = lead <= 0xEF ? 2 : 0;
            code = lead & 0x0F;
        } else if (lead >= 0xC2) {
            extra = 1;
            code = lead & 0x1F;
        } else if (lead >= 0x80) {
            out += L'\xFFFD';
            ++i;
            continue;
        }
        // 0xF5 to 0xFF can never start a sequence, so they are replaced one byte at a time.
        if (lead >= 0xF5 || (lead >= 0x80 && extra == 0)) {
            out += L'\xFFFD';
            ++i;
            continue;
        }
        size_t taken = 1;
        bool valid = true;
        // Stops at the first byte that is missing or not of the form 10xxxxxx.
        for (; taken <= extra; ++taken) {
            if (i + taken >= bytes.size() || (bytes[i + taken] & 0xC0) != 0x80) {
                valid = false;
                break;
            }
            code = (code << 6) | (bytes[i + taken] & 0x3F);
        }
        // Rejects overlong three- and four-byte forms. The index moves past the lead and the
        // continuation bytes that were accepted, so the byte that broke the sequence is read again
        // as a new start. For example, E2 41 gives U+FFFD and then 'A'.
        if (!valid || (extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000)) {
            out += L'\xFFFD';
            i += valid ? taken : taken;
            continue;
        }
        appendCodePoint(out, code);
        i += taken;
    }
    return out;
}

// Pairs bytes from `from`; the loop condition drops a trailing odd byte. Surrogates are copied as
// they stand, unchecked.
std::wstring utf16Text(const std::vector<uint8_t>& bytes, size_t from, bool bigEndian)
{
    std::wstring out;
    out.reserve((bytes.size() - from) / 2);
    for (size_t i = from; i + 1 < bytes.size(); i += 2)
        out += static_cast<wchar_t>(bigEndian ? (bytes[i] << 8) | bytes[i + 1] : bytes[i] | (bytes[i + 1] << 8));
    return out;
}

// Resolves the character and entity references of XML character data.
std::wstring resolveReferences(const std::wstring& text)
{
    std::wstring out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != L'&') {
            out += text[i];
            continue;
        }
        const size_t end = text.find(L';', i + 1);
        if (end == std::wstring::npos || end - i > 12) {
            out += text[i];
            continue;
        }
        const std::wstring name = text.substr(i + 1, end - i - 1);
        wchar_t named = 0;
        if (name == L"lt") named = L'<';
        else if (name == L"gt") named = L'>';
        else if (name == L"amp") named = L'&';
        else if (name == L"quot") named = L'"';
        else if (name == L"apos") named = L'\'';
        if (named != 0) {
            out += named;
            i = end;
            continue;
        }
        // Numeric references must be digits alone up to the ';'. The value is passed through
        // appendCodePoint, so "&#0;" or an out-of-range number yields U+FFFD.
        if (name.size() >= 2 && name[0] == L'#') {
            const bool hex = name[1] == L'x' || name[1] == L'X';
            const std::wstring digits = name.substr(hex ? 2 : 1);
            wchar_t* stop = nullptr;
            const unsigned long code = std::wcstoul(digits.c_str(), &stop, hex ? 16 : 10);
            if (!digits.empty() && stop != nullptr && *stop == 0) {
                appendCodePoint(out, static_cast<uint32_t>(code));
                i = end;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// The local name of a tag's name (after its namespace prefix).
std::wstring localName(const std::wstring& name)
{
    const size_t colon = name.rfind(L':');
    return colon == std::wstring::npos ? name : name.substr(colon + 1);
}

}  // namespace

// The checks run in order. A BOM wins, and a UTF-16 BOM is tested before the UTF-8 one. Without a
// BOM, a zero second byte (as in '<' stored as 3C 00) is taken as little-endian UTF-16. Anything
// else is read as UTF-8.
std::wstring taskFileText(const std::vector<uint8_t>& bytes)
{
    if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) return utf16Text(bytes, 2, false);
    if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) return utf16Text(bytes, 2, true);
    if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) return utf8Text(bytes, 3);
    if (bytes.size() >= 2 && bytes[1] == 0) return utf16Text(bytes, 0, false);
    return utf8Text(bytes, 0);
}

// `text` holds unresolved character data and `raw` the resolved result. flushText moves text into
// raw before each CDATA section, so the order holds. For example,
// <Command>a&amp;<![CDATA[&x]]>b</Command> yields "a&&xb": the CDATA's '&' is not treated as a
// reference. Character data is collected only while `field` points at a member of `current`.
std::vector<TaskExec> taskExecActions(const std::wstring& xml)
{
    std::vector<TaskExec> actions;
    bool inExec = false;
    TaskExec current;
    std::wstring* field = nullptr;  // the Command or Arguments being read
    std::wstring text;              // its character data so far, references unresolved
    std::wstring raw;               // its CDATA so far, resolved: kept apart in order
    auto flushText = [&]() {
        raw += resolveReferences(text);
        text.clear();
    };
    size_t i = 0;
    while (i < xml.size()) {
        if (xml[i] != L'<') {
            const size_t next = xml.find(L'<', i);
            const size_t end = next == std::wstring::npos ? xml.size() : next;
            if (field != nullptr) text.append(xml, i, end - i);
            i = end;
            continue;
        }
        // Comments are skipped whole before the generic "<!" case below, because "-->" rather than
        // '>' ends them. An unterminated comment swallows the rest of the text.
        if (xml.compare(i, 4, L"<!--") == 0) {
            const size_t end = xml.find(L"-->", i + 4);
            i = end == std::wstring::npos ? xml.size() : end + 3;
            continue;
        }
        if (xml.compare(i, 9, L"<![CDATA[") == 0) {
            const size_t end = xml.find(L"]]>", i + 9);
            const size_t stop = end == std::wstring::npos ? xml.size() : end;
            if (field != nullptr) {
                flushText();
                raw.append(xml, i + 9, stop - i - 9);
            }
            i = end == std::wstring::npos ? xml.size() : end + 3;
            continue;
        }
        // Processing instructions and declarations such as DOCTYPE are skipped up to their first
        // '>'.
        if (xml.compare(i, 2, L"<?") == 0 || xml.compare(i, 2, L"<!") == 0) {
            const size_t end = xml.find(L'>', i + 2);
            i = end == std::wstring::npos ? xml.size() : end + 1;
            continue;
        }
        // A tag: its name, then up to its end (quoted attribute values may hold '>').
        const bool closing = i + 1 < xml.size() && xml[i + 1] == L'/';
        size_t at = i + (closing ? 2 : 1);
        const size_t nameStart = at;
        while (at < xml.size() && !isXmlSpace(xml[at]) && xml[at] != L'>' && xml[at] != L'/') ++at;
        const std::wstring name = localName(xml.substr(nameStart, at - nameStart));
        wchar_t quote = 0;
        while (at < xml.size() && (quote != 0 || xml[at] != L'>')) {
            if (quote != 0 && xml[at] == quote) quote = 0;
            else if (quote == 0 && (xml[at] == L'"' || xml[at] == L'\'')) quote = xml[at];
            ++at;
        }
        // At this point `at` is the position of '>', so a '/' just before it marks a self-closing
        // tag.
        const bool selfClosing = !closing && at > i && at - 1 < xml.size() && xml[at - 1] == L'/';
        i = at < xml.size() ? at + 1 : xml.size();
        // A new Exec while one is still open first saves the open one, so an unclosed Exec still
        // counts. A self-closing <Exec/> yields an empty action.
        if (!closing && name == L"Exec") {
            if (inExec) actions.push_back(current);
            inExec = !selfClosing;
            current = TaskExec();
            if (selfClosing) actions.push_back(current);
            field = nullptr;
            continue;
        }
        if (closing && name == L"Exec" && inExec) {
            if (field != nullptr) {
                flushText();
                *field = trimmedXml(raw);
                field = nullptr;
            }
            actions.push_back(current);
            inExec = false;
            continue;
        }
        if (!inExec) continue;
        // Only the first Command or Arguments is taken while a field is open. Tags met inside a
        // field are passed over, but their text keeps being collected into it.
        if (!closing && !selfClosing && field == nullptr && (name == L"Command" || name == L"Arguments")) {
            field = name == L"Command" ? &current.command : &current.arguments;
            text.clear();
            raw.clear();
            continue;
        }
        // The closing tag must match the open field; any other closing tag leaves the field open.
        if (closing && field != nullptr &&
            ((name == L"Command" && field == &current.command) || (name == L"Arguments" && field == &current.arguments))) {
            flushText();
            *field = trimmedXml(raw);
            field = nullptr;
        }
    }
    // Text that ends inside an Exec still produces its action, with any open field completed from
    // what was read.
    if (inExec) {
        if (field != nullptr) {
            flushText();
            *field = trimmedXml(raw);
        }
        actions.push_back(current);
    }
    return actions;
}

// Walks the record at even offsets: `at` starts at 0 and moves by 2 or by 4 plus an even length,
// so a string at an odd offset is never found. A little-endian 32-bit length is taken as a string
// only if it is even, is at least 2, fits in the rest of the record, and its text has no control
// character other than tab. Otherwise the walk steps 2 bytes and retries.
std::vector<std::wstring> actionRecordStrings(const std::vector<uint8_t>& record)
{
    std::vector<std::wstring> strings;
    size_t at = 0;
    while (at + 4 <= record.size()) {
        const uint32_t length = record[at] | (record[at + 1] << 8) | (record[at + 2] << 16) |
                                (static_cast<uint32_t>(record[at + 3]) << 24);
        const size_t start = at + 4;
        bool taken = false;
        // `start` is at most the size by the loop condition, so the subtraction cannot wrap.
        if (length >= 2 && length % 2 == 0 && length <= record.size() - start) {
            std::wstring text;
            text.reserve(length / 2);
            bool printable = true;
            for (size_t i = start; i < start + length; i += 2) {
                const wchar_t c = static_cast<wchar_t>(record[i] | (record[i + 1] << 8));
                // A terminating NUL may close the string.
                if (c == 0 && i + 2 == start + length) break;
                if (c < 0x20 && c != L'\t') {
                    printable = false;
                    break;
                }
                text += c;
            }
            // A length of 2 holding only the NUL gives empty text and is skipped like a
            // non-string.
            if (printable && !text.empty()) {
                strings.push_back(std::move(text));
                at = start + length;
                taken = true;
            }
        }
        if (!taken) at += 2;
    }
    return strings;
}
