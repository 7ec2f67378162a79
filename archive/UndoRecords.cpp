/*
 * Turns undo records and the journal header into payload bytes and back. Encoding visits the
 * record's variant alternative, and each encodeBody writes its fields with a ByteWriter in a fixed
 * order. Decoding maps the type number to the alternative at index type − 1 and reads the same
 * fields back in the same order with a ByteReader. Along the way it refuses out-of-range flags,
 * kinds and views, counts that the remaining bytes cannot hold, and payloads with bytes left over.
 * The format version changes only the key tree node layout, which gains a volatile flag from
 * version 2.
 */
#include "archive/UndoRecords.h"

#include "archive/ByteCodec.h"

namespace {

// The fewest bytes a value of a tree node and a tree node take: empty texts
// and blobs are still counted.
constexpr size_t kSmallestNodeValue = 4 + 4 + 4;              // name, type, data
// Name, class and security descriptor lengths (4 each), the link flag (1), the link target length
// (4), then the value and child counts (4 each) come to 25 bytes. Version 2 makes it 26, so 1000
// children need at least 26000 bytes left.
constexpr size_t kSmallestNode = 4 + 4 + 4 + 1 + 4 + 4 + 4;  // name .. child count, version 1
// What version 2 adds to a node: the volatile flag.
constexpr size_t kVolatileFlag = 1;

// Only these three view constants pass, whether writing or reading.
bool validView(uint32_t view) { return view == kUndoViewNative || view == kUndoView64 || view == kUndoView32; }
// Any kind number above MountedProfile's is refused.
bool validKind(uint8_t kind) { return kind <= static_cast<uint8_t>(UndoHiveKind::MountedProfile); }

// Written in place of fields that do not apply, such as the link target of a key that is not a
// link. The decoder requires such fields to be empty.
const std::wstring kNoText;
const UndoBytes kNoBytes;

// ---- encoding ------------------------------------------------------------------

bool encodeLocation(ByteWriter& w, const UndoKeyLocation& key)
{
    // The checks come before the first write, so a bad location adds nothing for this body.
    const uint8_t kind = static_cast<uint8_t>(key.hive.kind);
    if (!validKind(kind) || !validView(key.view)) return false;
    w.u8(kind);
    w.text(key.hive.mountName);
    w.text(key.hive.sid);
    w.text(key.hive.hiveFile);
    w.text(key.hive.classesHiveFile);
    w.u32(key.view);
    w.text(key.keyPath);
    return true;
}

void encodeTimes(ByteWriter& w, const UndoFileTimes& times)
{
    w.u64(times.creation);
    w.u64(times.lastAccess);
    w.u64(times.lastWrite);
}

// The root comes in at depth 1 and a node deeper than kUndoMaxTreeDepth fails. The decoder refuses
// children at that depth, so both sides accept trees of exactly that depth.
bool encodeNode(ByteWriter& w, const UndoKeyNode& node, unsigned depth)
{
    if (depth > kUndoMaxTreeDepth) return false;
    w.text(node.name);
    w.text(node.className);
    w.blob(node.securityDescriptor);
    w.u8(node.isLink ? 1 : 0);
    w.text(node.isLink ? node.linkTarget : kNoText);
    // The volatile flag is always written, so the output has the version 2 node layout.
    w.u8(node.isVolatile ? 1 : 0);
    w.u32(static_cast<uint32_t>(node.values.size()));
    for (const UndoNodeValue& value : node.values) {
        w.text(value.name);
        w.u32(value.type);
        w.blob(value.data);
    }
    w.u32(static_cast<uint32_t>(node.children.size()));
    for (const UndoKeyNode& child : node.children)
        if (!encodeNode(w, child, depth + 1)) return false;
    return true;
}

bool encodeBody(ByteWriter& w, const UndoValue& r)
{
    if (!encodeLocation(w, r.key)) return false;
    w.text(r.valueName);
    w.u32(r.type);
    w.blob(r.data);
    w.u8(r.afterDeleted ? 1 : 0);
    // A deleted value gets type 0 and empty data here, which is exactly what the decoder's check
    // on afterDeleted demands.
    w.u32(r.afterDeleted ? 0 : r.afterType);
    w.blob(r.afterDeleted ? UndoBytes() : r.afterData);
    return true;
}

bool encodeBody(ByteWriter& w, const UndoKeyTree& r) { return encodeLocation(w, r.key) && encodeNode(w, r.root, 1); }

bool encodeBody(ByteWriter& w, const UndoKeySecurity& r)
{
    if (!encodeLocation(w, r.key)) return false;
    w.blob(r.securityDescriptor);
    return true;
}

// The size is always written, while the content blob is empty unless contentKept is set.
bool encodeBody(ByteWriter& w, const UndoFile& r)
{
    w.text(r.path);
    w.u8(r.contentKept ? 1 : 0);
    w.u32(r.attributes);
    encodeTimes(w, r.times);
    w.u64(r.size);
    w.blob(r.contentKept ? r.content : kNoBytes);
    return true;
}

bool encodeBody(ByteWriter& w, const UndoDirectory& r)
{
    w.text(r.path);
    w.u32(r.attributes);
    encodeTimes(w, r.times);
    return true;
}

bool encodeBody(ByteWriter& w, const UndoPendingDeletion& r)
{
    w.text(r.source);
    w.text(r.target);
    return true;
}

bool encodeBody(ByteWriter& w, const UndoProcess& r)
{
    w.text(r.imagePath);
    w.u32(r.pid);
    w.text(r.commandLine);
    return true;
}

bool encodeBody(ByteWriter& w, const UndoItemSecurity& r)
{
    w.text(r.path);
    w.blob(r.securityDescriptor);
    w.u32(static_cast<uint32_t>(r.streams.size()));
    for (const UndoStream& stream : r.streams) {
        w.text(stream.name);
        w.blob(stream.content);
    }
    return true;
}

// ---- decoding ------------------------------------------------------------------
// Each returns the reader's state: false once any field did not fit or was
// refused.

bool decodeFlag(ByteReader& r, bool& out)
{
    // Only 0 and 1 are valid; any other byte marks the reader as failed.
    const uint8_t value = r.u8();
    if (value > 1) r.fail();
    out = value == 1;
    return r.ok();
}

bool decodeLocation(ByteReader& r, UndoKeyLocation& key)
{
    const uint8_t kind = r.u8();
    if (!validKind(kind)) r.fail();
    key.hive.kind = static_cast<UndoHiveKind>(kind);
    r.text(key.hive.mountName);
    r.text(key.hive.sid);
    r.text(key.hive.hiveFile);
    r.text(key.hive.classesHiveFile);
    key.view = r.u32();
    if (!validView(key.view)) r.fail();
    r.text(key.keyPath);
    return r.ok();
}

void decodeTimes(ByteReader& r, UndoFileTimes& times)
{
    times.creation = r.u64();
    times.lastAccess = r.u64();
    times.lastWrite = r.u64();
}

// Items are added one by one as they are read, never reserved from a count:
// a count only says how many may follow, and every item read has taken its
// own bytes, so what is held stays in proportion to the payload.
bool decodeNode(ByteReader& r, UndoKeyNode& node, unsigned depth, uint32_t version)
{
    r.text(node.name);
    r.text(node.className);
    r.blob(node.securityDescriptor);
    if (!decodeFlag(r, node.isLink)) return false;
    r.text(node.linkTarget);
    // A target on a key that is not a link is refused, matching the empty text the encoder writes
    // there.
    if (!node.isLink && !node.linkTarget.empty()) r.fail();
    // Version 1 knew no volatile keys.
    if (version >= 2 && !decodeFlag(r, node.isVolatile)) return false;

    const uint32_t valueCount = r.u32();
    // A count that cannot fit in the remaining bytes at 12 bytes per value is refused before the
    // loop. For example, 0xFFFFFFFF values with 100 bytes left fails here.
    if (!r.fits(valueCount, kSmallestNodeValue)) return false;
    for (uint32_t i = 0; i < valueCount; ++i) {
        node.values.emplace_back();
        UndoNodeValue& value = node.values.back();
        r.text(value.name);
        value.type = r.u32();
        r.blob(value.data);
        // Reading stops at the first value that did not fit.
        if (!r.ok()) return false;
    }

    const uint32_t childCount = r.u32();
    // Children are checked the same way against the smallest node's size for this version.
    if (!r.fits(childCount, kSmallestNode + (version >= 2 ? kVolatileFlag : 0))) return false;
    // The bound is checked before a deeper level is entered, so hostile
    // nesting never runs the recursion past it.
    if (childCount > 0 && depth >= kUndoMaxTreeDepth) {
        r.fail();
        return false;
    }
    for (uint32_t i = 0; i < childCount; ++i) {
        node.children.emplace_back();
        if (!decodeNode(r, node.children.back(), depth + 1, version)) return false;
    }
    return r.ok();
}

bool decodeBody(ByteReader& r, UndoValue& out)
{
    // The result is not checked here because the final r.ok() reports any failure from the
    // location onward.
    decodeLocation(r, out.key);
    r.text(out.valueName);
    out.type = r.u32();
    r.blob(out.data);
    decodeFlag(r, out.afterDeleted);
    out.afterType = r.u32();
    r.blob(out.afterData);
    // A deleted value leaves nothing behind.
    if (out.afterDeleted && (out.afterType != 0 || !out.afterData.empty())) r.fail();
    return r.ok();
}

// Only this body takes the version, because only the node layout differs between versions.
bool decodeBody(ByteReader& r, UndoKeyTree& out, uint32_t version)
{
    return decodeLocation(r, out.key) && decodeNode(r, out.root, 1, version);
}

bool decodeBody(ByteReader& r, UndoKeySecurity& out)
{
    decodeLocation(r, out.key);
    r.blob(out.securityDescriptor);
    return r.ok();
}

bool decodeBody(ByteReader& r, UndoFile& out)
{
    r.text(out.path);
    decodeFlag(r, out.contentKept);
    out.attributes = r.u32();
    decodeTimes(r, out.times);
    out.size = r.u64();
    r.blob(out.content);
    // Content without contentKept is refused, as the encoder never writes any.
    if (!out.contentKept && !out.content.empty()) r.fail();
    return r.ok();
}

bool decodeBody(ByteReader& r, UndoDirectory& out)
{
    r.text(out.path);
    out.attributes = r.u32();
    decodeTimes(r, out.times);
    return r.ok();
}

bool decodeBody(ByteReader& r, UndoPendingDeletion& out)
{
    r.text(out.source);
    r.text(out.target);
    return r.ok();
}

bool decodeBody(ByteReader& r, UndoProcess& out)
{
    r.text(out.imagePath);
    out.pid = r.u32();
    r.text(out.commandLine);
    return r.ok();
}

bool decodeBody(ByteReader& r, UndoItemSecurity& out)
{
    r.text(out.path);
    r.blob(out.securityDescriptor);
    const uint32_t count = r.u32();
    // Each stream takes at least its two counts: a count beyond what is left
    // is damage, and the list grows one stream at a time.
    if (count > r.left() / 8) r.fail();
    for (uint32_t i = 0; r.ok() && i < count; ++i) {
        UndoStream stream;
        r.text(stream.name);
        r.blob(stream.content);
        if (r.ok()) out.streams.push_back(std::move(stream));
    }
    return r.ok();
}

// The records whose layout is the same in every version.
template <typename Body>
bool decodeBody(ByteReader& r, Body& out, uint32_t)
{
    return decodeBody(r, out);
}

// The alternative at `Index` (type number Index + 1), read from the whole
// span as format `version` lays it out.
template <size_t Index>
bool decodeAs(ByteReader& r, UndoRecord& out, uint32_t version)
{
    // emplace replaces whatever out held with a fresh alternative. atEnd makes trailing bytes
    // after the body a failure, so the whole span must be consumed.
    return decodeBody(r, out.emplace<Index>(), version) && r.atEnd();
}

}  // namespace

// These assertions tie the switch below to the variant order: type number N decodes into
// alternative N − 1.
static_assert(std::variant_size_v<UndoRecord> == 8, "one alternative per record type");
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<size_t>(UndoRecordType::ItemSecurity) - 1, UndoRecord>,
                             UndoItemSecurity>,
              "alternatives in the order of their type numbers");

// Bytes are appended to whatever out already holds. The limit applies only to the bytes this call
// added, measured from start.
bool encodeUndoRecordPayload(const UndoRecord& record, UndoBytes& out)
{
    const size_t start = out.size();
    ByteWriter w(out);
    const bool encoded = std::visit([&](const auto& body) { return encodeBody(w, body); }, record);
    return encoded && out.size() - start <= kUndoMaxPayload;
}

bool decodeUndoRecordPayload(uint32_t type, const uint8_t* data, size_t size, UndoRecord& out, uint32_t version)
{
    // Versions outside the readable range are refused before any byte is read.
    if (version < kUndoOldestFormatVersion || version > kUndoFormatVersion) return false;
    ByteReader r(data, size);
    switch (static_cast<UndoRecordType>(type)) {
    case UndoRecordType::Value: return decodeAs<0>(r, out, version);
    case UndoRecordType::KeyTree: return decodeAs<1>(r, out, version);
    case UndoRecordType::KeySecurity: return decodeAs<2>(r, out, version);
    case UndoRecordType::File: return decodeAs<3>(r, out, version);
    case UndoRecordType::Directory: return decodeAs<4>(r, out, version);
    case UndoRecordType::PendingDeletion: return decodeAs<5>(r, out, version);
    case UndoRecordType::Process: return decodeAs<6>(r, out, version);
    case UndoRecordType::ItemSecurity: return decodeAs<7>(r, out, version);
    }
    // Type numbers not covered by the switch fall through to false.
    return false;
}

bool encodeUndoHeaderPayload(const UndoJournalHeader& header, UndoBytes& out)
{
    const size_t start = out.size();
    ByteWriter w(out);
    w.text(header.machineGuid);
    w.text(header.computerName);
    w.u64(header.runTime);
    w.u32(header.processId);
    w.text(header.programVersion);
    // A header that is not offline ends after programVersion. An offline header adds a 1 byte and
    // three texts.
    if (header.offline) {
        w.u8(1);
        w.text(header.installationGuid);
        w.text(header.installationFolder);
        w.text(header.installationMount);
    }
    return out.size() - start <= kUndoMaxPayload;
}

bool decodeUndoHeaderPayload(const uint8_t* data, size_t size, UndoJournalHeader& out)
{
    ByteReader r(data, size);
    r.text(out.machineGuid);
    r.text(out.computerName);
    out.runTime = r.u64();
    out.processId = r.u32();
    r.text(out.programVersion);
    // The offline installation's part, when there is one.
    if (r.atEnd()) return true;
    // Any marker other than 1 is refused.
    if (r.u8() != 1) return false;
    out.offline = true;
    r.text(out.installationGuid);
    r.text(out.installationFolder);
    r.text(out.installationMount);
    return r.atEnd();
}
