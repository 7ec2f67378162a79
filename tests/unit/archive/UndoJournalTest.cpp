// The undo journal: every record type through a real file and back, the
// reader against cut, flipped and hostile bytes, and the file's creation
// (never over an existing file, only Administrators and SYSTEM let in).
#include "archive/ByteCodec.h"
#include "archive/UndoJournal.h"
#include "support/ScratchDirectory.h"

#include <doctest/doctest.h>

#include <windows.h>

#include <sddl.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The keyed checksums' key of the tests (the machine's secret in the
// product), and another.
const UndoJournalKey testKey{UndoBytes(32, 0x5A)};
// A second key, used to show that a journal written with testKey does not verify under it.
const UndoJournalKey otherKey{UndoBytes(32, 0xA5)};
// The bytes of a header's journal identity and keyed checksum, and of a
// record's keyed checksum.
constexpr size_t kHeaderCodes = 16 + 32;
constexpr size_t kRecordCode = 32;

UndoBytes bytesOf(const char* text) { return UndoBytes(text, text + std::strlen(text)); }

// Every field is set so the == comparisons after a read show that each one round-trips.
UndoJournalHeader sampleHeader()
{
    UndoJournalHeader header;
    header.machineGuid = L"6f1c9a52-0d3e-4b7a-9c11-2e5f8a7d3b40";
    header.computerName = L"WORKSTATION-7";
    header.runTime = 0x01DB4C2A5E6F7081ull;
    header.processId = 4321;
    header.programVersion = L"1.0.3.0";
    return header;
}

// Leaves the hive at its default and builds the path under \Registry\Machine\, with the view
// given.
UndoKeyLocation machineKey(const std::wstring& path, uint32_t view)
{
    UndoKeyLocation key;
    key.view = view;
    key.keyPath = L"\\Registry\\Machine\\" + path;
    return key;
}

UndoKeyNode leaf(const std::wstring& name)
{
    UndoKeyNode node;
    node.name = name;
    return node;
}

// One record of every type, with the cases a restore depends on: a value
// name holding a NUL, empty data, a profile hive the cleaner mounted, a
// nested tree with a link, a file whose content was not kept.
std::vector<UndoRecord> sampleRecords()
{
    std::vector<UndoRecord> records;

    UndoValue value;
    value.key = machineKey(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", kUndoView64);
    value.valueName = std::wstring(L"up\0date", 7);
    value.type = REG_SZ;
    value.data = bytesOf("m\0s\0h\0t\0a\0\0\0");
    records.push_back(value);

    UndoValue empty;
    // A user hive the system already has loaded: SID twice and no hive files, unlike the mounted
    // profile below, which names both hive files.
    empty.key.hive = {UndoHiveKind::LoadedUser, L"S-1-5-21-1-2-3-1000", L"S-1-5-21-1-2-3-1000", L"", L""};
    empty.key.view = kUndoView32;
    empty.key.keyPath = L"\\Registry\\User\\S-1-5-21-1-2-3-1000\\Software\\Vendor";
    empty.type = REG_BINARY;
    records.push_back(empty);

    UndoKeyTree tree;
    tree.key.hive = {UndoHiveKind::MountedProfile, L"S-1-5-21-1-2-3-1001", L"S-1-5-21-1-2-3-1001",
                     L"C:\\Users\\ann\\NTUSER.DAT",
                     L"C:\\Users\\ann\\AppData\\Local\\Microsoft\\Windows\\UsrClass.dat"};
    tree.key.keyPath = L"\\Registry\\User\\S-1-5-21-1-2-3-1001\\Software\\Classes\\CLSID\\{X}";
    tree.root.name = L"{X}";
    tree.root.className = L"class";
    tree.root.securityDescriptor = {1, 0, 4, 0x80, 0, 0, 0, 0};
    // A value with an empty name and one named by a single NUL must come back as two different
    // values.
    tree.root.values = {{L"", REG_SZ, bytesOf("a\0\0\0")}, {std::wstring(L"\0", 1), REG_NONE, {}}};
    UndoKeyNode link = leaf(L"TreatAs");
    link.isLink = true;
    link.linkTarget = L"\\Registry\\Machine\\SOFTWARE\\Classes\\CLSID\\{Y}";
    link.values = {{L"SymbolicLinkValue", 6, bytesOf("\\\0R\0")}};
    UndoKeyNode inner = leaf(L"LocalServer32");
    inner.isVolatile = true;
    inner.children = {leaf(L"deeper")};
    inner.children[0].isVolatile = true;
    inner.children[0].values = {{L"n", REG_DWORD, {7, 0, 0, 0}}};
    tree.root.children = {link, inner};
    records.push_back(tree);

    UndoKeySecurity security;
    security.key = machineKey(L"SOFTWARE\\Locked", kUndoViewNative);
    security.securityDescriptor = {1, 0, 4, 0x94, 0x14, 0, 0, 0, 9, 9};
    records.push_back(security);

    UndoFile kept;
    kept.path = L"C:\\Users\\ann\\AppData\\Roaming\\x\\run.js";
    kept.contentKept = true;
    kept.attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE;
    kept.times = {0x01D0000000000001ull, 0x01D0000000000002ull, 0x01D0000000000003ull};
    kept.content = {'v', 0, 'a', 0xFF, 'r'};
    kept.size = kept.content.size();
    records.push_back(kept);

    UndoFile big;
    big.path = L"C:\\big.bin";
    // 5 GiB does not fit in 32 bits; contentKept stays false, so only the size is stored.
    big.size = 5ull << 30;
    records.push_back(big);

    UndoDirectory directory;
    directory.path = L"C:\\Users\\ann\\AppData\\Roaming\\x";
    directory.attributes = FILE_ATTRIBUTE_DIRECTORY;
    directory.times = {1, 2, 3};
    records.push_back(directory);

    records.push_back(UndoPendingDeletion{L"\\??\\C:\\x\\run.js", L""});
    records.push_back(UndoPendingDeletion{L"\\??\\C:\\a", L"!\\??\\C:\\b"});
    records.push_back(UndoProcess{L"C:\\Windows\\System32\\dllhost.exe", 1234, L"dllhost.exe /Processid:{X}"});
    // A file's owner, access list and named streams (one empty), and a
    // directory whose security could not be read.
    records.push_back(UndoItemSecurity{L"C:\\Users\\ann\\AppData\\Roaming\\x\\w.xyz",
                                       {1, 0, 4, 0x80, 0x14, 0, 0, 0},
                                       {UndoStream{L":Zone.Identifier:$DATA", {'[', 'Z', ']'}},
                                        UndoStream{L":empty:$DATA", {}}}});
    // An empty descriptor and no streams stand for security that could not be read.
    records.push_back(UndoItemSecurity{L"C:\\Users\\ann\\AppData\\Roaming\\x", {}, {}});
    return records;
}

// Writes a journal of `records` and returns its bytes.
Bytes writtenJournal(const std::vector<UndoRecord>& records)
{
    // The scratch directory is removed when this returns, so only the bytes survive; the writer is
    // closed before reading so the file is complete.
    ScratchDirectory dir;
    const std::wstring path = dir.file(L"j.undo");
    UndoJournalWriter writer;
    REQUIRE(writer.create(path, sampleHeader(), testKey));
    for (const UndoRecord& record : records) REQUIRE(writer.append(record));
    writer.close();
    return ScratchDirectory::read(path);
}

// Reads four bytes in host byte order through memcpy, so any offset works regardless of alignment.
uint32_t loadU32(const Bytes& b, size_t at)
{
    uint32_t value;
    std::memcpy(&value, b.data() + at, 4);
    return value;
}
void storeU32(Bytes& b, size_t at, uint32_t value) { std::memcpy(b.data() + at, &value, 4); }

// Where the header ends and each record starts, from the framing (the
// version this program writes, with its keyed checksums).
size_t headerEnd(const Bytes& b) { return 16 + loadU32(b, 12) + 4 + kHeaderCodes; }
// A record is its length, type and CRC (4 bytes each), the payload and a 32-byte keyed checksum: a
// 20-byte payload takes 12 + 20 + 32 = 64 bytes.
size_t recordSize(const Bytes& b, size_t at) { return 12 + loadU32(b, at) + kRecordCode; }
std::vector<size_t> recordOffsets(const Bytes& b)
{
    std::vector<size_t> offsets;
    for (size_t at = headerEnd(b); at < b.size(); at += recordSize(b, at)) offsets.push_back(at);
    return offsets;
}

// A framed record: length, type, payload, checksum, and (`code`) a keyed
// checksum of zeros, which a reader given no key does not check.
Bytes frame(uint32_t type, const Bytes& payload, bool code = true)
{
    Bytes out;
    out.reserve(8 + payload.size() + 4);
    out.resize(8);
    storeU32(out, 0, static_cast<uint32_t>(payload.size()));
    storeU32(out, 4, type);
    out.insert(out.end(), payload.begin(), payload.end());
    // The CRC covers the length, the type and the payload, the first 8 + n bytes, as fixCrc
    // assumes.
    const uint32_t sum = crc32(0, out.data(), static_cast<uInt>(out.size()));
    out.resize(out.size() + 4);
    storeU32(out, out.size() - 4, sum);
    if (code) out.resize(out.size() + kRecordCode);
    return out;
}

// Makes the CRC of the record at `at` right again after an edit.
void fixCrc(Bytes& b, size_t at)
{
    // The covered span is the 8 framing bytes plus the payload; the CRC sits right after it.
    const size_t covered = 8 + loadU32(b, at);
    storeU32(b, at + covered, crc32(0, b.data() + at, static_cast<uInt>(covered)));
}

Bytes payloadOf(const UndoRecord& record)
{
    Bytes payload;
    // Uses the program's own encoder, so the hand-made records below change real payloads; the
    // REQUIRE fails the test if the record is refused.
    REQUIRE(encodeUndoRecordPayload(record, payload));
    return payload;
}

// A key tree payload `levels` deep (an empty machine key location, then
// empty nodes each holding the next), built by hand as format `version`
// lays it out: the encoder refuses what is too deep, and writes only the
// newest version.
Bytes nestedTreePayload(unsigned levels, uint32_t version = kUndoFormatVersion)
{
    Bytes payload;
    ByteWriter w(payload);
    // The location takes 1 + 16 + 4 + 4 = 25 bytes, the offset the damage cases below start from.
    // Each node then holds three texts (12 bytes), the link flag at 12, the link target, the
    // volatile flag at 17 from version 2 on, the value count and the child count: 26 bytes in
    // version 3, so one level makes 51.
    w.u8(0);
    for (int i = 0; i < 4; ++i) w.u32(0);  // mount name, SID, hive files
    w.u32(0);                              // view
    w.u32(0);                              // key path
    for (unsigned level = 1; level <= levels; ++level) {
        w.u32(0);  // name
        w.u32(0);  // class
        w.u32(0);  // security
        w.u8(0);   // not a link
        w.u32(0);  // link target
        if (version >= 2) w.u8(level == 1 ? 1 : 0);  // the root volatile
        w.u32(0);  // values
        // Every node but the last has one child, so the nodes nest one inside the next.
        w.u32(level < levels ? 1 : 0);
    }
    return payload;
}

// REQUIRE stops the test when the count differs, so the comparisons below never index past the
// records read.
void checkPrefix(const UndoJournalContents& got, const std::vector<UndoRecord>& all, size_t count)
{
    REQUIRE(got.records.size() == count);
    for (size_t i = 0; i < count; ++i) CHECK(got.records[i] == all[i]);
}

}  // namespace

TEST_CASE("UndoJournal: every record type round-trips through the file")
{
    ScratchDirectory dir;
    const std::wstring path = dir.file(L"run.undo");
    const std::vector<UndoRecord> records = sampleRecords();
    UndoJournalWriter writer;
    REQUIRE(writer.create(path, sampleHeader(), testKey));
    CHECK(writer.lastError() == 0);
    for (const UndoRecord& record : records) CHECK(writer.append(record));
    CHECK(writer.usable());

    // Read while the writer still holds the file.
    UndoJournalContents contents;
    // Reading works while the writer still has the file open.
    const UndoJournalReadResult result = readUndoJournal(path, contents);
    CHECK(result.status == UndoJournalStatus::Complete);
    CHECK(result.whole());
    CHECK(result.version == kUndoFormatVersion);
    CHECK(result.recordIndex == records.size());
    CHECK(contents.header == sampleHeader());
    checkPrefix(contents, records, records.size());

    const auto& value = std::get<UndoValue>(contents.records[0]);
    CHECK(value.valueName.size() == 7);
    const auto& tree = std::get<UndoKeyTree>(contents.records[2]);
    CHECK(tree.root.children[0].isLink);
    CHECK(tree.root.children[1].children[0].name == L"deeper");
    CHECK(tree.root.children[1].children[0].isVolatile);
    CHECK_FALSE(tree.root.children[0].isVolatile);
    // Record 5 is the 5 GiB file whose content was not kept.
    CHECK(std::get<UndoFile>(contents.records[5]).content.empty());

    // The file starts with the magic and the version, and ends with the last
    // record.
    writer.close();
    const Bytes bytes = ScratchDirectory::read(path);
    REQUIRE(bytes.size() > 12);
    // Bytes 8..11 hold the version, the field the damage cases below overwrite at offset 8.
    CHECK(std::memcmp(bytes.data(), "DRVUNDO\0\x03\0\0\0", 12) == 0);
    // On a complete read recordOffset is the end of the file, where a next record would start.
    CHECK(result.recordOffset == bytes.size());
}

TEST_CASE("UndoJournal: a journal with no records, and what the format drops on writing")
{
    Bytes bytes = writtenJournal({});
    UndoJournalContents contents;
    CHECK(parseUndoJournal(bytes, contents).status == UndoJournalStatus::Complete);
    CHECK(contents.header == sampleHeader());
    CHECK(contents.records.empty());

    // A link target of a key that is no link and the content of a file not
    // kept are not written.
    UndoKeyTree tree;
    // Set on a root that is not a link; the journal drops it, as it drops the content of a file
    // not marked as kept.
    tree.root.linkTarget = L"\\Registry\\Machine\\X";
    UndoFile file;
    file.content = {1, 2, 3};
    bytes = writtenJournal({tree, file});
    REQUIRE(parseUndoJournal(bytes, contents).status == UndoJournalStatus::Complete);
    CHECK(std::get<UndoKeyTree>(contents.records[0]).root.linkTarget.empty());
    CHECK(std::get<UndoFile>(contents.records[1]).content.empty());
}

TEST_CASE("UndoJournal: damaged, torn and foreign inputs")
{
    const std::vector<UndoRecord> records = sampleRecords();
    const Bytes good = writtenJournal(records);
    // The offsets come from the untouched journal, so every case can name where its damage lies.
    const std::vector<size_t> at = recordOffsets(good);
    REQUIRE(at.size() == records.size());
    const size_t last = records.size() - 1;
    const size_t end = headerEnd(good);

    struct Case {
        const char* name;
        std::function<void(Bytes&)> change;
        UndoJournalStatus status;
        size_t records;  // returned; for TornTail and Damaged also the index of the bad record
    };
    using S = UndoJournalStatus;
    // Each helper returns a change to apply to a fresh copy of the journal.
    auto cut = [](size_t size) { return [size](Bytes& b) { b.resize(size); }; };
    auto flip = [](size_t position) { return [position](Bytes& b) { b[position] ^= 0x20; }; };
    auto setU32 = [](size_t position, uint32_t value) { return [=](Bytes& b) { storeU32(b, position, value); }; };
    // The next test tries every cut; the few here name the landmarks.
    const Case cases[] = {
        {"untouched", [](Bytes&) {}, S::Complete, records.size()},
        {"a payload byte of a middle record", flip(at[3] + 8 + 2), S::Damaged, 3},
        {"the checksum of a middle record", flip(at[4] - kRecordCode - 1), S::Damaged, 3},
        {"the type of a middle record", setU32(at[3] + 4, 4), S::Damaged, 3},
        {"a middle record's length 0xFFFFFFFF", setU32(at[3], 0xFFFFFFFF), S::TornTail, 3},
        {"the last record's length 0xFFFFFFFF", setU32(at[last], 0xFFFFFFFF), S::TornTail, last},
        {"cut 1 byte into the last record", cut(at[last] + 1), S::TornTail, last},
        {"cut inside the last record's checksum", cut(good.size() - 1), S::TornTail, last},
        {"cut at a record boundary", cut(at[last]), S::Complete, last},
        {"zeros after the last record", [](Bytes& b) { b.resize(b.size() + 12 + kRecordCode); }, S::Damaged,
         records.size()},
        {"empty", cut(0), S::NotAJournal, 0},
        {"the magic cut short", cut(7), S::NotAJournal, 0},
        {"another magic", [](Bytes& b) { b[0] = 'd'; }, S::NotAJournal, 0},
        {"cut inside the header checksum", cut(end - kHeaderCodes - 1), S::NotAJournal, 0},
        {"a header payload byte", flip(20), S::NotAJournal, 0},
        {"the header checksum", flip(end - kHeaderCodes - 2), S::NotAJournal, 0},
        {"a header length 0xFFFFFFFF", setU32(12, 0xFFFFFFFF), S::NotAJournal, 0},
        {"a header payload that does not parse",
         [&good](Bytes& b) {
             // Rebuilds a header from its first 16 bytes with a 3-byte payload whose text count is
             // cut short; the header's CRC covers only its payload bytes, unlike a record's.
             b.assign(good.begin(), good.begin() + 16);
             const Bytes payload = {1, 0, 0};  // a text count cut short
             storeU32(b, 12, 3);
             b.insert(b.end(), payload.begin(), payload.end());
             b.resize(b.size() + 4);
             storeU32(b, b.size() - 4, crc32(0, payload.data(), 3));
         },
         S::NotAJournal, 0},
        {"version 4", setU32(8, 4), S::UnknownVersion, 0},
        {"version 4, header cut",
         [](Bytes& b) {
             storeU32(b, 8, 4);
             // Cut to 12 bytes the header is incomplete, yet the version is judged first and still
             // gives UnknownVersion.
             b.resize(12);
         },
         S::UnknownVersion, 0},
        {"cut inside the header's keyed checksum", cut(end - 1), S::NotAJournal, 0},
    };
    for (const Case& c : cases) {
        CAPTURE(c.name);
        Bytes bytes = good;
        c.change(bytes);
        UndoJournalContents contents;
        const UndoJournalReadResult result = parseUndoJournal(bytes, contents);
        CHECK(result.status == c.status);
        checkPrefix(contents, records, c.records);
        if (c.status == S::TornTail || c.status == S::Damaged) {
            CHECK(result.recordIndex == c.records);
            // The bad record's offset, or the end of the file when the index is past the last
            // record.
            CHECK(result.recordOffset == (c.records < at.size() ? at[c.records] : good.size()));
        }
        if (c.status == S::UnknownVersion) CHECK(result.version == 4);
        // When the header is refused, it is left at its default value.
        if (c.status == S::NotAJournal || c.status == S::UnknownVersion) CHECK(contents.header == UndoJournalHeader());
    }
}

TEST_CASE("UndoJournal: whole records that do not parse are damage")
{
    const std::vector<UndoRecord> records = sampleRecords();
    const Bytes good = writtenJournal(records);
    // Each case keeps the header and the first record, then appends one hand-framed record in
    // second place.
    const size_t second = recordOffsets(good)[1];

    const Bytes process = payloadOf(records.back());
    Bytes leftOver = process;
    leftOver.push_back(0);
    // A text count that claims far more bytes than the 4-byte payload holds.
    Bytes hugeText = {0xFF, 0xFF, 0xFF, 0xFF};
    Bytes badView = payloadOf(records[0]);
    // Offset 17 comes after the 1-byte hive kind and four empty 4-byte texts, which is where the
    // view lies.
    storeU32(badView, 17, 0x300);  // after the hive kind and its four empty texts
    UndoFile file;
    file.contentKept = true;
    file.content = {'x'};
    Bytes notKept = payloadOf(file);
    // Offset 4 follows the empty path's count: the kept flag. Clearing it while content still
    // follows leaves bytes over.
    notKept[4] = 0;  // after the empty path
    Bytes badFlag = notKept;
    badFlag[4] = 2;
    UndoKeyTree linked;
    linked.root.isLink = true;
    linked.root.linkTarget = L"\\Registry\\Machine\\X";
    Bytes notLinked = payloadOf(linked);
    // Offset 37 is the root's link flag, after the 25-byte location and three 4-byte texts;
    // clearing it leaves a link target on a key that is no link.
    notLinked[25 + 12] = 0;  // after an empty location and the root's three empty fields
    Bytes hugeChildren = nestedTreePayload(1);
    storeU32(hugeChildren, hugeChildren.size() - 4, 0xFFFFFFFF);
    Bytes hugeValues = nestedTreePayload(1);
    storeU32(hugeValues, hugeValues.size() - 8, 0xFFFFFFFF);
    Bytes badVolatile = payloadOf(UndoKeyTree());
    // Offset 42 is the root's volatile flag, 17 bytes into the node; only 0 and 1 are accepted.
    badVolatile[25 + 17] = 2;  // after an empty location and the root's five fields before it

    struct Case {
        const char* name;
        uint32_t type;
        Bytes payload;
        UndoJournalStatus status;
    };
    using S = UndoJournalStatus;
    const Case cases[] = {
        {"the sample process record", 7, process, S::Complete},
        {"a byte left over", 7, leftOver, S::Damaged},
        {"type 0", 0, process, S::Damaged},
        {"type 9", 9, process, S::Damaged},
        {"a text count of 0xFFFFFFFF", 7, hugeText, S::Damaged},
        {"view 0x300", 1, badView, S::Damaged},
        {"content of a file not kept", 4, notKept, S::Damaged},
        {"a flag of 2", 4, badFlag, S::Damaged},
        {"a link target on a key that is no link", 2, notLinked, S::Damaged},
        {"a volatile flag of 2", 2, badVolatile, S::Damaged},
        {"a version 1 key node in a version 3 journal", 2, nestedTreePayload(3, 1), S::Damaged},
        {"a child count of 0xFFFFFFFF", 2, hugeChildren, S::Damaged},
        {"a value count of 0xFFFFFFFF", 2, hugeValues, S::Damaged},
        {"a tree 512 levels deep", 2, nestedTreePayload(kUndoMaxTreeDepth), S::Complete},
        {"a tree 513 levels deep", 2, nestedTreePayload(kUndoMaxTreeDepth + 1), S::Damaged},
        {"a tree 200,000 levels deep", 2, nestedTreePayload(200000), S::Damaged},
    };
    for (const Case& c : cases) {
        CAPTURE(c.name);
        Bytes bytes(good.begin(), good.begin() + second);
        const Bytes framed = frame(c.type, c.payload);
        bytes.insert(bytes.end(), framed.begin(), framed.end());
        UndoJournalContents contents;
        const UndoJournalReadResult result = parseUndoJournal(bytes, contents);
        CHECK(result.status == c.status);
        // Complete keeps both records; anything else keeps only the first, since the damage is in
        // the second.
        CHECK(contents.records.size() == (c.status == S::Complete ? 2u : 1u));
        CHECK(contents.records[0] == records[0]);
        if (c.status == S::Damaged) CHECK(result.recordOffset == second);
    }
}

TEST_CASE("UndoJournal: a version 1 journal is still read, its keys not volatile")
{
    const Bytes current = writtenJournal({});
    // Versions 1 and 2 have the same header, without the identity and keyed
    // checksum; their records have no keyed checksum.
    Bytes old(current.begin(), current.begin() + headerEnd(current) - kHeaderCodes);
    storeU32(old, 8, 1);
    UndoRecord process;
    for (const UndoRecord& record : sampleRecords())
        if (std::holds_alternative<UndoProcess>(record)) process = record;
    // A key tree laid out as version 1 writes it, without volatile flags, and the process record,
    // framed without keyed checksums.
    const std::pair<uint32_t, Bytes> records[] = {{2, nestedTreePayload(3, 1)}, {7, payloadOf(process)}};
    for (const auto& record : records) {
        const Bytes framed = frame(record.first, record.second, false);
        old.insert(old.end(), framed.begin(), framed.end());
    }

    UndoJournalContents contents;
    const UndoJournalReadResult result = parseUndoJournal(old, contents);
    CHECK(result.status == UndoJournalStatus::Complete);
    CHECK(result.version == 1);
    CHECK_FALSE(result.keyed);
    CHECK(contents.header == sampleHeader());
    REQUIRE(contents.records.size() == 2);
    const UndoKeyNode& root = std::get<UndoKeyTree>(contents.records[0]).root;
    REQUIRE(root.children.size() == 1);
    REQUIRE(root.children[0].children.size() == 1);
    CHECK_FALSE(root.isVolatile);
    CHECK_FALSE(root.children[0].isVolatile);
    CHECK(contents.records[1] == process);

    // A version 2 node read as version 1 leaves bytes over; the other way
    // round, the fields run out.
    UndoRecord record;
    const Bytes newest = nestedTreePayload(2);
    // The last argument is the format version the payload is read as; the version 2 layout has a
    // volatile byte that version 1 does not know.
    CHECK(decodeUndoRecordPayload(2, newest.data(), newest.size(), record, 2));
    CHECK(std::get<UndoKeyTree>(record).root.isVolatile);
    CHECK_FALSE(decodeUndoRecordPayload(2, newest.data(), newest.size(), record, 1));
    const Bytes oldest = nestedTreePayload(2, 1);
    CHECK(decodeUndoRecordPayload(2, oldest.data(), oldest.size(), record, 1));
    CHECK_FALSE(decodeUndoRecordPayload(2, oldest.data(), oldest.size(), record, 2));
    // Versions this program does not know are refused, whatever the bytes.
    for (uint32_t version : {0u, 4u})
        CHECK_FALSE(decodeUndoRecordPayload(2, oldest.data(), oldest.size(), record, version));
}

TEST_CASE("UndoJournal: every cut and every flipped byte of a journal")
{
    const std::vector<UndoRecord> records = sampleRecords();
    const Bytes good = writtenJournal(records);
    const std::vector<size_t> at = recordOffsets(good);
    const size_t end = headerEnd(good);

    // For every length from 0 to the whole, counts the records that fit completely; a cut is a
    // boundary when it falls at the end of the file or at a record's start.
    for (size_t size = 0; size <= good.size(); ++size) {
        CAPTURE(size);
        UndoJournalContents contents;
        const UndoJournalReadResult result = parseUndoJournal(good.data(), size, contents);
        size_t whole = 0;
        while (whole < at.size() && at[whole] + recordSize(good, at[whole]) <= size) ++whole;
        const bool boundary = size == good.size() || (whole < at.size() && size == at[whole]);
        if (size < end) {
            CHECK(result.status == UndoJournalStatus::NotAJournal);
            checkPrefix(contents, records, 0);
            continue;
        }
        CHECK(result.status == (boundary ? UndoJournalStatus::Complete : UndoJournalStatus::TornTail));
        CHECK(result.recordIndex == whole);
        CHECK(result.recordOffset == (boundary ? size : at[whole]));
        checkPrefix(contents, records, whole);
    }

    // A flipped byte anywhere is noticed (its keyed checksums checked): never
    // a complete journal, and what comes back is always a prefix of what was
    // written.
    for (size_t position = 0; position < good.size(); ++position) {
        CAPTURE(position);
        Bytes bytes = good;
        bytes[position] ^= 0x01;
        UndoJournalContents contents;
        const UndoJournalReadResult result = parseUndoJournal(bytes, contents, &testKey);
        CHECK(result.status != UndoJournalStatus::Complete);
        CHECK(contents.records.size() <= records.size());
        checkPrefix(contents, records, contents.records.size());
    }
}

TEST_CASE("UndoJournal: random bytes, alone or after a good header")
{
    const Bytes good = writtenJournal({});
    uint32_t state = 12345;
    // A fixed seed makes the 200 rounds the same on every run.
    auto next = [&state] { return state = state * 1103515245u + 12345u; };
    for (int round = 0; round < 200; ++round) {
        CAPTURE(round);
        Bytes noise(next() % 300);
        for (uint8_t& b : noise) b = static_cast<uint8_t>(next() >> 16);
        UndoJournalContents contents;
        CHECK(parseUndoJournal(noise, contents).status == UndoJournalStatus::NotAJournal);

        Bytes tail = good;
        tail.insert(tail.end(), noise.begin(), noise.end());
        const UndoJournalReadResult result = parseUndoJournal(tail, contents);
        // Noise too short for a minimal frame (12 + 32 bytes), or whose first word claims more
        // payload than remains, is a torn tail; otherwise a whole frame fails its checks. 50 bytes
        // of noise whose length word is 10 give TornTail, since 10 is more than 50 - 44 = 6.
        CHECK(result.status == (noise.empty() ? UndoJournalStatus::Complete
                                              : noise.size() < 12 + kRecordCode ||
                                                        loadU32(noise, 0) > noise.size() - 12 - kRecordCode
                                                    ? UndoJournalStatus::TornTail
                                                    : UndoJournalStatus::Damaged));
        CHECK(contents.records.empty());
    }
}

TEST_CASE("UndoJournalWriter: a failed write ends the journal in a torn record and refuses more")
{
    ScratchDirectory dir;
    const std::wstring path = dir.file(L"torn.undo");
    const std::vector<UndoRecord> records = sampleRecords();
    UndoJournalWriter writer;
    REQUIRE(writer.create(path, sampleHeader(), testKey));
    CHECK(writer.append(records[0]));

    // The variable makes the writer's next write come up short; it is cleared right away so later
    // writes are unaffected.
    SetEnvironmentVariableW(L"DREVANIX_SEAM_UNDO_SHORT_WRITE", L"1");
    CHECK_FALSE(writer.append(records[2]));
    SetEnvironmentVariableW(L"DREVANIX_SEAM_UNDO_SHORT_WRITE", nullptr);
    // A short write is reported as ERROR_DISK_FULL; after it the writer is unusable and any
    // further append fails with ERROR_INVALID_HANDLE.
    CHECK(writer.lastError() == ERROR_DISK_FULL);
    CHECK_FALSE(writer.usable());
    CHECK_FALSE(writer.append(records[1]));
    CHECK(writer.lastError() == ERROR_INVALID_HANDLE);
    writer.close();

    UndoJournalContents contents;
    const UndoJournalReadResult result = readUndoJournal(path, contents);
    CHECK(result.status == UndoJournalStatus::TornTail);
    // whole() is true for a torn tail as well as for a complete journal, as the keyed checksum
    // cases check too.
    CHECK(result.whole());
    checkPrefix(contents, records, 1);

    UndoJournalWriter never;
    CHECK_FALSE(never.append(records[0]));
    CHECK(never.lastError() == ERROR_INVALID_HANDLE);
}

TEST_CASE("UndoJournalWriter: a record the format cannot carry is refused and nothing is written")
{
    UndoKeyTree deep;
    UndoKeyNode* node = &deep.root;
    // A root with kUndoMaxTreeDepth levels beneath it is one level deeper than the reader accepts,
    // so the writer refuses it at the same limit.
    for (unsigned level = 1; level <= kUndoMaxTreeDepth; ++level) {
        node->children.emplace_back();
        node = &node->children.back();
    }
    UndoValue badView;
    // Both view bits at once, and a hive kind outside the enumeration.
    badView.key.view = kUndoView32 | kUndoView64;
    UndoKeySecurity badKind;
    badKind.key.hive.kind = static_cast<UndoHiveKind>(3);

    ScratchDirectory dir;
    const std::wstring path = dir.file(L"refused.undo");
    UndoJournalWriter writer;
    REQUIRE(writer.create(path, sampleHeader(), testKey));
    for (const UndoRecord& record : {UndoRecord(deep), UndoRecord(badView), UndoRecord(badKind)}) {
        CHECK_FALSE(writer.append(record));
        CHECK(writer.lastError() == ERROR_INVALID_DATA);
        // A refused record leaves the writer usable, unlike a failed write, and writes nothing, so
        // the next record follows on cleanly.
        CHECK(writer.usable());
    }
    const UndoRecord fine = UndoProcess{L"a", 1, L"b"};
    CHECK(writer.append(fine));
    UndoJournalContents contents;
    CHECK(readUndoJournal(path, contents).status == UndoJournalStatus::Complete);
    checkPrefix(contents, {fine}, 1);
}

TEST_CASE("UndoJournalWriter::create: a new file for Administrators and SYSTEM only")
{
    ScratchDirectory dir;
    const std::wstring path = dir.file(L"secure.undo");
    {
        UndoJournalWriter writer;
        REQUIRE(writer.create(path, sampleHeader(), testKey));
    }
    DWORD needed = 0;
    const SECURITY_INFORMATION parts = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    GetFileSecurityW(path.c_str(), parts, nullptr, 0, &needed);
    REQUIRE(needed > 0);
    std::vector<uint8_t> descriptor(needed);
    REQUIRE(GetFileSecurityW(path.c_str(), parts, descriptor.data(), needed, &needed));
    LPWSTR text = nullptr;
    REQUIRE(ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor.data(), SDDL_REVISION_1, parts, &text,
                                                                 nullptr));
    const std::wstring sddl = text;
    LocalFree(text);
    const std::string shown(sddl.begin(), sddl.end());  // SDDL is ASCII
    CAPTURE(shown);
    // The export is looked up on ntdll to choose which check applies.
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version")) {
        // Wine keeps no access list of a file: it turns the one given into
        // Unix mode bits and shows those as entries for the owner, SYSTEM
        // and Everyone. What shows there is that Everyone gets nothing (a
        // file created plainly gives Everyone read access). The descriptor
        // itself is checked in the platform tests.
        CHECK(sddl.find(L"(A;;FA;;;SY)") != std::wstring::npos);
        CHECK(sddl.find(L";WD)") == std::wstring::npos);
    } else {
        // Owner Administrators, a protected access list with full access for Administrators and
        // SYSTEM and no other entry.
        CHECK(sddl == L"O:BAD:P(A;;FA;;;BA)(A;;FA;;;SY)");
    }
}

TEST_CASE("UndoJournalWriter::create never replaces a file; the reader names what it cannot open")
{
    ScratchDirectory dir;
    const std::wstring path = dir.file(L"taken.undo");
    const Bytes before = {'k', 'e', 'e', 'p'};
    REQUIRE(ScratchDirectory::write(path, before));
    UndoJournalWriter writer;
    CHECK_FALSE(writer.create(path, sampleHeader(), testKey));
    // An existing file makes create fail with ERROR_FILE_EXISTS and stay unusable; the file keeps
    // its four bytes.
    CHECK(writer.lastError() == ERROR_FILE_EXISTS);
    CHECK_FALSE(writer.usable());
    CHECK(ScratchDirectory::read(path) == before);
    CHECK_FALSE(writer.create(dir.file(L"missing\\j.undo"), sampleHeader(), testKey));
    CHECK(writer.lastError() == ERROR_PATH_NOT_FOUND);

    UndoJournalContents contents;
    UndoJournalReadResult result = readUndoJournal(dir.file(L"absent.undo"), contents);
    CHECK(result.status == UndoJournalStatus::Unreadable);
    CHECK(result.error == ERROR_FILE_NOT_FOUND);
    CHECK_FALSE(result.whole());
    result = readUndoJournal(path, contents);
    // A file that opens but holds four bytes of text is NotAJournal, not Unreadable.
    CHECK(result.status == UndoJournalStatus::NotAJournal);
}

TEST_CASE("describeUndoJournalResult names the record, offset, version or error")
{
    using S = UndoJournalStatus;
    UndoJournalReadResult result;
    result.recordIndex = 3;
    result.recordOffset = 812;
    result.version = 2;
    result.error = 5;
    struct Case {
        S status;
        const wchar_t* expected;
    };
    // Each status names only the fields that matter to it: a count, a record and offset, a version
    // or a system error.
    const Case cases[] = {
        {S::Complete, L"3 records"},     {S::TornTail, L"record 3 at offset 812"},
        {S::Damaged, L"record 3, offset 812"}, {S::NotAJournal, L"Not an undo journal"},
        {S::UnknownVersion, L"version 2"}, {S::Unreadable, L"error 5"},
        {S::Forged, L"record 3 at offset 812 does not match its keyed checksum"},
    };
    for (const Case& c : cases) {
        result.status = c.status;
        CAPTURE(static_cast<int>(c.status));
        CHECK(describeUndoJournalResult(result).find(c.expected) != std::wstring::npos);
    }
}

// ---- keyed checksums ---------------------------------------------------------------------

namespace {

// Swaps the records at indexes i and j (i < j) of a journal.
Bytes swapped(const Bytes& b, size_t i, size_t j)
{
    // Copies everything before record i, then the rest with records i and j exchanged; each frame
    // stays whole with its CRC, so only the keyed checksums can catch the new order.
    const std::vector<size_t> at = recordOffsets(b);
    const auto piece = [&](size_t k) { return Bytes(b.begin() + at[k], b.begin() + at[k] + recordSize(b, at[k])); };
    Bytes out(b.begin(), b.begin() + at[i]);
    for (size_t k = i; k < at.size(); ++k) {
        const Bytes p = piece(k == i ? j : k == j ? i : k);
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// The journal without its record at index k.
Bytes without(const Bytes& b, size_t k)
{
    const std::vector<size_t> at = recordOffsets(b);
    Bytes out(b.begin(), b.begin() + at[k]);
    out.insert(out.end(), b.begin() + at[k] + recordSize(b, at[k]), b.end());
    return out;
}

// The journal with its record at index k replaced by record k of `other`.
Bytes spliced(const Bytes& b, const Bytes& other, size_t k)
{
    // Both journals must hold records of the same kinds at the same positions, which holds because
    // both come from sampleRecords.
    const std::vector<size_t> at = recordOffsets(b), from = recordOffsets(other);
    Bytes out(b.begin(), b.begin() + at[k]);
    out.insert(out.end(), other.begin() + from[k], other.begin() + from[k] + recordSize(other, from[k]));
    out.insert(out.end(), b.begin() + at[k] + recordSize(b, at[k]), b.end());
    return out;
}

}  // namespace

TEST_CASE("UndoJournal: the keyed checksums refuse tampered, reordered, spliced and cut journals")
{
    const std::vector<UndoRecord> records = sampleRecords();
    const Bytes good = writtenJournal(records);
    // Another journal of the same machine and run header, written with the
    // same key: its records belong to it alone.
    const Bytes sibling = writtenJournal(records);
    REQUIRE(good.size() == sibling.size());
    CHECK(good != sibling);  // each journal has an identity of its own
    const std::vector<size_t> at = recordOffsets(good);
    const size_t last = records.size() - 1;

    Bytes rewritten = good;  // a payload byte changed and the CRC made right
    rewritten[at[4] + 8 + 3] ^= 0x40;
    fixCrc(rewritten, at[4]);
    Bytes otherMachine = good;  // a header byte changed and its CRC made right
    otherMachine[20] ^= 0x01;
    // The header CRC is recomputed over its payload alone, so only the keyed checksum shows the
    // change.
    storeU32(otherMachine, 16 + loadU32(good, 12), crc32(0, otherMachine.data() + 16, loadU32(good, 12)));
    Bytes damaged = good;  // plain damage: the CRC no longer holds
    damaged[at[4] + 8 + 3] ^= 0x40;

    struct Case {
        const char* name;
        Bytes bytes;
        const UndoJournalKey* key;
        UndoJournalStatus status;
        size_t records;  // returned; for Forged, TornTail and Damaged the index of the bad record
        bool headerForged;
        bool verified;
    };
    using S = UndoJournalStatus;
    const Case cases[] = {
        {"untouched", good, &testKey, S::Complete, records.size(), false, true},
        {"untouched, no key given", good, nullptr, S::Complete, records.size(), false, false},
        {"another machine's key", good, &otherKey, S::Forged, 0, true, false},
        {"a header rewritten with its CRC", otherMachine, &testKey, S::Forged, 0, true, false},
        {"a record rewritten with its CRC", rewritten, &testKey, S::Forged, 4, false, false},
        {"two records swapped", swapped(good, 2, 5), &testKey, S::Forged, 2, false, false},
        {"a record cut from the middle", without(good, 3), &testKey, S::Forged, 3, false, false},
        {"the first record cut", without(good, 0), &testKey, S::Forged, 0, false, false},
        {"a record of another journal spliced in", spliced(good, sibling, 4), &testKey, S::Forged, 4, false, false},
        {"the other journal's header on these records",
         [&] {
             Bytes b(sibling.begin(), sibling.begin() + at[0]);
             b.insert(b.end(), good.begin() + at[0], good.end());
             return b;
         }(),
         &testKey, S::Forged, 0, false, false},
        {"a record's own CRC wrong (damage, not forgery)", damaged, &testKey, S::Damaged, 4, false, true},
        {"cut inside the last record (a stopped run)", Bytes(good.begin(), good.begin() + at[last] + 20), &testKey,
         S::TornTail, last, false, true},
        {"cut inside the last record's keyed checksum", Bytes(good.begin(), good.end() - 1), &testKey, S::TornTail,
         last, false, true},
        {"cut at a record boundary", Bytes(good.begin(), good.begin() + at[last]), &testKey, S::Complete, last, false,
         true},
    };
    for (const Case& c : cases) {
        CAPTURE(c.name);
        UndoJournalContents contents;
        const UndoJournalReadResult result = parseUndoJournal(c.bytes, contents, c.key);
        CHECK(result.status == c.status);
        CHECK(result.keyed);
        CHECK(result.verified == c.verified);
        CHECK(result.headerForged == c.headerForged);
        // whole() must be true exactly for Complete and TornTail.
        CHECK_FALSE(result.whole() != (c.status == S::Complete || c.status == S::TornTail));
        if (c.status != S::Complete) CHECK(result.recordIndex == c.records);
        // The offset is looked up in the altered bytes, since cutting or swapping records moves
        // them.
        if (c.status == S::Forged && !c.headerForged) CHECK(result.recordOffset == recordOffsets(c.bytes)[c.records]);
        if (c.status != S::Forged) checkPrefix(contents, records, c.records);
        // The rewritten header case is left out because its header no longer equals
        // sampleHeader().
        if (std::string(c.name).find("header rewritten") == std::string::npos) CHECK(contents.header == sampleHeader());
    }
}

TEST_CASE("UndoJournal: a journal of an older format carries no keyed checksum to verify")
{
    const Bytes current = writtenJournal({});
    // A version 2 header and a record without keyed checksum: even with a key given, keyed and
    // verified stay false.
    Bytes old(current.begin(), current.begin() + headerEnd(current) - kHeaderCodes);
    storeU32(old, 8, 2);
    const Bytes framed = frame(7, payloadOf(UndoProcess{L"a", 1, L"b"}), false);
    old.insert(old.end(), framed.begin(), framed.end());
    UndoJournalContents contents;
    const UndoJournalReadResult result = parseUndoJournal(old, contents, &testKey);
    CHECK(result.status == UndoJournalStatus::Complete);
    CHECK(result.version == 2);
    CHECK_FALSE(result.keyed);
    CHECK_FALSE(result.verified);
    CHECK(contents.records.size() == 1);
}

TEST_CASE("UndoJournalWriter: no journal without a key of at least 16 bytes")
{
    ScratchDirectory dir;
    UndoJournalWriter writer;
    for (size_t size : {size_t(0), size_t(15)}) {
        CAPTURE(size);
        // Keys of 0 and 15 bytes are refused with ERROR_INVALID_DATA before any file is made.
        CHECK_FALSE(writer.create(dir.file(L"unkeyed.undo"), sampleHeader(), UndoJournalKey{UndoBytes(size, 1)}));
        CHECK(writer.lastError() == ERROR_INVALID_DATA);
        CHECK_FALSE(writer.usable());
    }
    CHECK(writer.create(dir.file(L"keyed.undo"), sampleHeader(), UndoJournalKey{UndoBytes(16, 1)}));
}

TEST_CASE("UndoJournal: records written in several appends chain on from one another")
{
    ScratchDirectory dir;
    const std::wstring path = dir.file(L"chained.undo");
    const std::vector<UndoRecord> records = sampleRecords();
    UndoJournalWriter writer;
    REQUIRE(writer.create(path, sampleHeader(), testKey));
    // Three records in one batch, then a refused record with view 0x300, then the rest one at a
    // time: the chain of keyed checksums must still verify across all of them.
    REQUIRE(writer.append(records.data(), 3));
    CHECK_FALSE(writer.append(UndoValue{UndoKeyLocation{UndoHive{}, 0x300, L""}, L"", 0, {}, true, 0, {}}));
    for (size_t i = 3; i < records.size(); ++i) REQUIRE(writer.append(records[i]));
    UndoJournalContents contents;
    const UndoJournalReadResult result = readUndoJournal(path, contents, &testKey);
    CHECK(result.status == UndoJournalStatus::Complete);
    CHECK(result.verified);
    checkPrefix(contents, records, records.size());
}

TEST_CASE("resignUndoJournal (test build): an edited journal verifies again under the key given")
{
    const std::vector<UndoRecord> records = sampleRecords();
    const Bytes good = writtenJournal(records);
    const std::vector<size_t> at = recordOffsets(good);
    Bytes edited = good;
    // Record 4 ends its payload just before its CRC, which lies 4 + 32 bytes before record 5;
    // changing that byte breaks both the CRC and the keyed checksum, and resigning must remake
    // both.
    edited[at[5] - kRecordCode - 4 - 1] ^= 0x40;  // a content byte: neither CRC nor keyed checksum right
    // Five bytes short of the end: resigning keeps the tail torn while the whole records before it
    // verify.
    const Bytes torn(good.begin(), good.end() - 5);
    for (const UndoJournalKey* key : {&testKey, &otherKey}) {
        Bytes bytes = edited;
        REQUIRE(resignUndoJournal(bytes, *key));
        UndoJournalContents contents;
        UndoJournalReadResult result = parseUndoJournal(bytes, contents, key);
        CHECK(result.status == UndoJournalStatus::Complete);
        CHECK(result.verified);
        CHECK(contents.records.size() == records.size());
        Bytes cut = torn;
        REQUIRE(resignUndoJournal(cut, *key));
        result = parseUndoJournal(cut, contents, key);
        CHECK(result.status == UndoJournalStatus::TornTail);
        CHECK(result.verified);
    }
    Bytes old = good;
    storeU32(old, 8, 2);
    // A version 2 journal is refused and its bytes are left as they were.
    CHECK_FALSE(resignUndoJournal(old, testKey));
    CHECK(old[8] == 2);
}
