// The record readers and the rules derived from a central header: host
// clamp, lower-casing, volume labels, attributes, data-descriptor headers;
// signatures and extended-attribute blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "harness.h"
#include "port/port.h"
#include "zip_builder.h"

namespace corvix {
namespace {

using corvix_test::TempDir;
using corvix_test::write_file;

using corvix_test::put16;
using corvix_test::put32;

// Inputs for one synthetic central header, holding just the fields that tests vary; central_fields
// fixes the rest. A test sets the members it cares about and leaves the others at defaults that
// decode without special meaning: no flags, no attributes, offset zero.
struct CentralFields {
    uint8_t made_by_host = 0;
    uint16_t flags = 0;
    uint16_t method = 8;
    uint32_t crc = 0x12345678;
    uint32_t csize = 100;
    uint32_t ucsize = 200;
    uint32_t external = 0;
    uint32_t local_offset = 0;
};

// The 42 bytes of a central header after its signature.
std::string central_fields(const CentralFields &f) {
    // Fields are appended in the order decode_central_header consumes them, two version bytes
    // pairs first, so a field's position follows from the widths before it. Adding or resizing one
    // shifts all that come after, including the internal attributes at index 32, which a later
    // test overwrites by position.
    std::string s;
    s.push_back(20);
    s.push_back(static_cast<char>(f.made_by_host));
    s.push_back(20);
    s.push_back(0);
    put16(s, f.flags);
    put16(s, f.method);
    put16(s, 0x6000);  // time
    put16(s, 0x1E67);  // date
    put32(s, f.crc);
    put32(s, f.csize);
    put32(s, f.ucsize);
    // The three lengths differ from each other so that a decoder taking them in the wrong order is
    // caught. No name, extra field or comment of these sizes follows: the header readers take the
    // fixed fields alone.
    put16(s, 5);   // name length
    put16(s, 6);   // extra length
    put16(s, 7);   // comment length
    put16(s, 0);   // disk start
    put16(s, 1);   // internal attributes
    put32(s, f.external);
    put32(s, f.local_offset);
    return s;
}

// The 26 bytes of a local header after its signature.
std::string local_fields(uint16_t flags, uint32_t crc, uint32_t csize, uint32_t ucsize) {
    // Same order as the part that central_fields writes between the made-by bytes and the comment
    // length, because both decoders share one routine for it. The name length is 3 and the extra
    // length 0.
    std::string s;
    s.push_back(20);
    s.push_back(0);
    put16(s, flags);
    put16(s, 8);
    put16(s, 0x6000);
    put16(s, 0x1E67);
    put32(s, crc);
    put32(s, csize);
    put32(s, ucsize);
    put16(s, 3);
    put16(s, 0);
    return s;
}

// The pointer is into the string's own storage, so the string must outlive its use and stay
// unmodified meanwhile.
const uint8_t *bytes(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

CentralHeader central_header_of(const CentralFields &f) {
    // The temporary string lives until the end of this full expression, which is long enough: the
    // header is decoded into a value and keeps no pointer into the bytes.
    return decode_central_header(bytes(central_fields(f)));
}

// Serves the given bytes as the archive through a reader.
class RecordInput : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(reader.allocate()); }
    // May be called several times in one test: each call closes the reader, rewrites the same path
    // and opens it afresh. The ASSERT macros here return from this helper only, so a failure is
    // recorded but the calling test goes on.
    void serve(const std::string &data) {
        reader.close();
        path = dir.file("archive");
        write_file(path, data);
        const int fd = open_read(path.c_str());
        ASSERT_GE(fd, 0);
        reader.open(path.c_str(), fd, static_cast<int64_t>(data.size()));
        reader.set_window(-INPUT_BLOCK, 0, 0);  // nothing held yet
        // An empty archive has no byte to seek to, so the result of a seek is not asserted; the
        // reader is left with nothing held and the next read has to find the end by itself.
        if (!data.empty()) {
            ASSERT_EQ(reader.seek_archive(0), RC_OK);
        }
    }
    TempDir dir;
    std::string path;
    ArchiveReader reader{stderr};
};

TEST_F(RecordInput, CentralHeaderFieldsAreReadInOrder) {
    // Each value is chosen to expose a decoding slip: flags with bits in both bytes show a swapped
    // byte order, and sizes, offset and attributes with the top bit set show sign extension. The
    // all-ones size, which ZIP uses to refer to a Zip64 field, must come through raw, since
    // decoding does not interpret it.
    CentralFields f;
    f.flags = 0x0809;
    f.method = 12;
    f.crc = 0xDEADBEEF;
    f.csize = 0x80000000u;  // high bit set: unsigned
    f.ucsize = 0xFFFFFFFFu;
    f.external = 0x81ED0021u;
    f.local_offset = 0x90000000u;
    serve(central_fields(f) + "after");
    CentralHeader h;
    ASSERT_EQ(read_central_header(reader, &h), RC_OK);
    EXPECT_EQ(h.made_by_version, 20);
    EXPECT_EQ(h.gp_flags, 0x0809);
    EXPECT_EQ(h.method, 12);
    EXPECT_EQ(h.mod_time, 0x6000);
    EXPECT_EQ(h.mod_date, 0x1E67);
    EXPECT_EQ(h.crc, 0xDEADBEEFu);
    EXPECT_EQ(h.csize, 0x80000000u);
    EXPECT_EQ(h.ucsize, 0xFFFFFFFFu);
    EXPECT_EQ(h.name_length, 5);
    EXPECT_EQ(h.extra_length, 6);
    EXPECT_EQ(h.comment_length, 7);
    EXPECT_EQ(h.internal_attributes, 1);
    EXPECT_EQ(h.external_attributes, 0x81ED0021u);
    EXPECT_EQ(h.local_header_offset, 0x90000000u);
    // The reader stands right after the fixed fields.
    EXPECT_EQ(reader.next_byte(), 'a');
}

TEST(CentralRules, HostNumbersAboveThirteenBecomeFourteen) {
    // Pairs of stored host byte and expected host_system. 13 is the last number kept and 14 maps
    // to itself, so the rows 13, 14 and 30 pin the edge of the clamp, and 255 is the largest value
    // the byte can hold.
    const std::vector<std::pair<uint8_t, uint32_t>> rows = {
        {0, 0}, {3, 3}, {6, 6}, {13, 13}, {14, 14}, {30, 14}, {255, 14}};
    for (auto [made_by, expected] : rows) {
        CentralFields f;
        f.made_by_host = made_by;
        EXPECT_EQ(entry_of(central_header_of(f), false).host_system, expected) << int(made_by);
    }
}

// Which hosts get lower-case names under -L, and which honour the MS-DOS
// volume-label attribute (which also cancels the lower-casing).
TEST(CentralRules, LowercaseAndVolumeLabelRulesPerHost) {
    const std::vector<int> lowercase_hosts = {0, 2, 4, 5, 9, 10};
    const std::vector<int> label_hosts = {0, 5, 6, 11};
    // The expectations are computed from the two lists instead of being tabulated, so a change to
    // either switch or condition in entry_of needs the matching list changed here.
    auto in = [](const std::vector<int> &v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); };
    // 200 stands for the clamped hosts; it becomes 14, which is in neither list.
    for (int host : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 200}) {
        const int clamped = host > 13 ? 14 : host;
        for (bool lowercase_option : {false, true}) {
            // Only bit 0x08 may make a label. 0x10 is a neighbouring bit and 0xFF00 sets bits
            // above the low byte, so neither counts. With 0x08 and the option on, host 0 gives a
            // label and no lower-casing, while host 2, which is not a label host, is still
            // lower-cased.
            for (uint32_t external : {0x00u, 0x08u, 0x10u, 0xFF00u}) {
                CentralFields f;
                f.made_by_host = static_cast<uint8_t>(host);
                f.external = external;
                const EntryInfo entry = entry_of(central_header_of(f), lowercase_option);
                const bool label = (external & 0x08) && in(label_hosts, clamped);
                const bool lower = lowercase_option && in(lowercase_hosts, clamped) && !label;
                EXPECT_EQ(entry.is_volume_label, label) << host << " " << external;
                EXPECT_EQ(entry.lowercase_name, lower) << host << " " << lowercase_option << " " << external;
                EXPECT_EQ(entry.external_attributes, external);
            }
        }
    }
}

TEST(CentralRules, FileAttributesAreTheLowByteWithArchiveBit) {
    // Pairs of external attributes and expected result, (external & 0xFF) | 0x20. For 0x81ED0010
    // the upper half is dropped, leaving 0x10, and the archive bit makes it 0x30. 0x20 and 0xFF
    // already have the bit and stay as they are.
    const std::vector<std::pair<uint32_t, uint32_t>> rows = {
        {0x01, 0x21}, {0x00, 0x20}, {0x20, 0x20}, {0x81ED0010u, 0x30}, {0xFFu, 0xFFu}};
    for (auto [external, expected] : rows) {
        CentralFields f;
        f.external = external;
        const CentralHeader h = central_header_of(f);
        // entry_of comes first because it builds the entry from zero; complete_entry then adds to
        // that same object and would lose its work if the order were reversed.
        EntryInfo entry = entry_of(h, false);
        complete_entry(entry, h, 0);
        EXPECT_EQ(entry.file_attributes, expected) << std::hex << external;
    }
}

// A selected entry takes its CRC, compressed size and offset from the
// central header (what a member with a data descriptor is checked
// against), and its flags and text conversion from the header and -a.
TEST(CentralRules, CompletedEntryTakesFlagsSizesAndConversion) {
    struct Row {
        uint16_t flags;
        uint16_t internal;
        int auto_convert;
        bool encrypted, descriptor, is_text, convert;
    };
    // Flag bit 0 means encrypted and bit 3 a data descriptor; 0x0009 sets both to show they are
    // read independently. Conversion 0 is off even for a text member, 1 follows the text bit, and
    // 2 converts whatever that bit says.
    const Row rows[] = {
        {0x0000, 0, 0, false, false, false, false}, {0x0001, 0, 0, true, false, false, false},
        {0x0008, 0, 0, false, true, false, false},  {0x0009, 1, 0, true, true, true, false},
        {0x0000, 1, 1, false, false, true, true},   {0x0000, 0, 1, false, false, false, false},
        {0x0000, 0, 2, false, false, false, true},  {0x0000, 1, 2, false, false, true, true},
    };
    for (const Row &row : rows) {
        CentralFields f;
        f.flags = row.flags;
        f.crc = 0xCAFEBABE;
        f.csize = 0x80000001u;
        f.local_offset = 0x1234;
        std::string fields = central_fields(f);
        // Index 32 is 2 made-by bytes, 22 bytes from the version needed through the sizes, 6 of
        // lengths and 2 of disk number. The write replaces the 1 that central_fields puts there,
        // without which the rows with internal 0 would read as text.
        fields[32] = static_cast<char>(row.internal);  // internal attributes, low byte
        const CentralHeader h = decode_central_header(bytes(fields));
        EntryInfo entry = entry_of(h, false);
        complete_entry(entry, h, row.auto_convert);
        SCOPED_TRACE("flags " + std::to_string(row.flags) + " text " + std::to_string(row.internal) + " -a " +
                     std::to_string(row.auto_convert));
        EXPECT_EQ(entry.encrypted, row.encrypted);
        EXPECT_EQ(entry.has_data_descriptor, row.descriptor);
        EXPECT_EQ(entry.is_text, row.is_text);
        EXPECT_EQ(entry.convert_text, row.convert);
        EXPECT_EQ(entry.crc32, 0xCAFEBABEu);
        EXPECT_EQ(entry.compressed_size, 0x80000001u);
        EXPECT_EQ(entry.local_offset, 0x1234u);
    }
}

// The local header is read as stored, a data descriptor's zero CRC and
// sizes included: the extraction driver puts the central directory's in
// their place.
TEST_F(RecordInput, LocalHeaderFieldsAreReadAsStored) {
    serve(local_fields(0x0008, 0, 0, 0));
    LocalHeader h;
    ASSERT_EQ(read_local_header(reader, &h), RC_OK);
    EXPECT_EQ(h.gp_flags, 0x0008);
    EXPECT_EQ(h.method, 8);
    EXPECT_EQ(h.mod_time, 0x6000);
    EXPECT_EQ(h.mod_date, 0x1E67);
    EXPECT_EQ(h.crc, 0u);
    EXPECT_EQ(h.csize, 0u);
    EXPECT_EQ(h.ucsize, 0u);
    EXPECT_EQ(h.name_length, 3);
    EXPECT_EQ(h.extra_length, 0);

    // The same header object is filled again, so these checks also show that nothing of the first,
    // all-zero header survives.
    serve(local_fields(0x0000, 0x11111111, 0x80000001u, 555));
    ASSERT_EQ(read_local_header(reader, &h), RC_OK);
    EXPECT_EQ(h.crc, 0x11111111u);
    EXPECT_EQ(h.csize, 0x80000001u);  // high bit set: unsigned
    EXPECT_EQ(h.ucsize, 555u);
}

TEST_F(RecordInput, CutHeadersGiveEof) {
    CentralHeader central;
    LocalHeader local;
    // 30 of 42 bytes, and below 25 of 26: the readers compare the count they got with the full
    // size and return before decoding, so a single missing byte is enough for RC_EOF and the
    // caller's header is not written.
    serve(central_fields(CentralFields{}).substr(0, 30));
    EXPECT_EQ(read_central_header(reader, &central), RC_EOF);
    serve(local_fields(0, 1, 2, 3).substr(0, 25));
    EXPECT_EQ(read_local_header(reader, &local), RC_EOF);
    serve("");
    EXPECT_EQ(read_central_header(reader, &central), RC_EOF);
}

TEST(Signatures, EachKindIsRecognised) {
    const uint8_t local[] = {0x50, 0x4B, 3, 4}, central[] = {0x50, 0x4B, 1, 2}, end[] = {0x50, 0x4B, 5, 6};
    EXPECT_TRUE(is_signature(local, Signature::local));
    EXPECT_TRUE(is_signature(central, Signature::central));
    EXPECT_TRUE(is_signature(end, Signature::end));
    // A matching lead byte is not sufficient: these share 'P' and 'K' with the kind asked for and
    // differ in the last two bytes.
    EXPECT_FALSE(is_signature(end, Signature::central));
    EXPECT_FALSE(is_signature(local, Signature::end));
    EXPECT_FALSE(is_signature(central, Signature::local));
    // Every byte counts.
    for (int i = 0; i < 4; ++i) {
        // Rebuilt on each pass so that just one byte is wrong at a time. Index 0 exercises the
        // lead byte, which is_signature compares on its own, and 1 to 3 the tail given to memcmp.
        uint8_t damaged[4] = {0x50, 0x4B, 1, 2};
        damaged[i] ^= 0x20;
        EXPECT_FALSE(is_signature(damaged, Signature::central)) << i;
    }
}

// An extra field that starts with an extended-attribute block: ID, data
// size, the list's uncompressed size, then the carrier.
std::string ea_block(uint32_t list_size, const std::string &carrier) {
    std::string s;
    put16(s, EA_BLOCK_ID);
    // The size field covers what follows it, so the four bytes of the list size count too: a
    // 10-byte carrier gives 14, and the whole block is 18 bytes long.
    put16(s, static_cast<uint32_t>(4 + carrier.size()));
    put32(s, list_size);
    return s + carrier;
}

TEST(EaBlocks, EaBlockSizeLooksAtTheFirstBlockOnly) {
    const std::string block = ea_block(20, std::string(6, '\0') + "list");
    // A well-formed 9-byte block placed ahead of the attribute block. A scan of the whole field
    // would find 20 in it; the expected 0 shows that only a block at the very start counts.
    std::string later;
    put16(later, 0x5455);
    put16(later, 5);
    later += "\x01\x02\x03\x04\x05" + block;
    const auto ea_list_size = [](const uint8_t *field, uint32_t length) {
        return summarise_extra(field, length).ea_list_size;
    };
    EXPECT_EQ(ea_list_size(bytes(block), static_cast<uint32_t>(block.size())), 20u);
    EXPECT_EQ(ea_list_size(bytes(later), static_cast<uint32_t>(later.size())), 0u);
    // 7 bytes are the 4-byte block header and 3 of the 4 bytes of the list size.
    EXPECT_EQ(ea_list_size(bytes(block), 7), 0u);  // cut inside the size
    EXPECT_EQ(ea_list_size(nullptr, 0), 0u);
}

}  // namespace
}  // namespace corvix

namespace corvix {
namespace {

// The size is taken from the data, so a block made here is consistent in itself; rows that need a
// truncated one pass data too short for its kind.
std::string block(uint16_t id, const std::string &data) {
    std::string b;
    corvix_test::put16(b, id);
    corvix_test::put16(b, static_cast<uint32_t>(data.size()));
    return b + data;
}

std::string le32(uint32_t v) {
    std::string s;
    corvix_test::put32(s, v);
    return s;
}

std::string ntfs(uint64_t filetime, uint16_t tag = 1, uint16_t size = 24) {
    // Four leading bytes come before the tag, then the tag's number, its size and its times.
    std::string d = le32(0);
    corvix_test::put16(d, tag);
    corvix_test::put16(d, size);
    std::string times;
    corvix_test::put64(times, filetime);
    // The right side is built before the append, so 8 bytes become 24: three equal times. The
    // expected result therefore does not depend on which of them is read. A size of 16 cuts this
    // to two, keeping the block consistent while the tag is too short.
    times += times + times;
    return block(0x000a, d + times.substr(0, size));
}

// An old Unix block: access and modification time, then (in a local
// header) uid and gid.
std::string old_unix(uint32_t access, uint32_t modification, const std::string &ids = "") {
    return block(0x5855, le32(access) + le32(modification) + ids);
}

// 2021-01-15 05:06:07 UTC as a FILETIME (100 ns since 1601).
constexpr uint64_t FILETIME_2021 = (1610687167ull + 11644473600ull) * 10000000ull;

TEST(UtcTimes, ExtraFieldsGiveTheModificationTime) {
    struct Row {
        const char *label;
        std::string extra;
        bool utc;
        int64_t seconds;
        uint32_t nanoseconds;
    };
    // Precedence is NTFS, then timestamp, then old Unix, whatever the order of the blocks, and a
    // block without a usable modification time yields to the next kind: a timestamp with flag 2
    // lets the old Unix time 6 through. FILETIME ticks are 100 ns, so 1234567 extra ticks give
    // 123456700 ns. Five ticks before 1970 give second -1 with 999999500 ns, since the seconds
    // round down and the nanoseconds stay non-negative.
    const Row rows[] = {
        {"timestamp", block(0x5455, std::string(1, 1) + le32(1610687167)), true, 1610687167, 0},
        {"timestamp with the high bit, DOS date far from both readings (unsigned)",
         block(0x5455, std::string(1, 1) + le32(0xFFFFFFFF)), true, 0xFFFFFFFF, 0},
        {"timestamp without its flag", block(0x5455, std::string(1, 6) + le32(1610687167)), false, 0, 0},
        {"timestamp cut short", block(0x5455, "\x01\x01\x02"), false, 0, 0},
        {"ntfs", ntfs(FILETIME_2021 + 1234567), true, 1610687167, 123456700},
        {"ntfs before 1970", ntfs(116444736000000000ull - 5), true, -1, 999999500},
        {"ntfs zero is a blank", ntfs(0), false, 0, 0},
        {"ntfs other tag", ntfs(FILETIME_2021, 2), false, 0, 0},
        {"ntfs tag too short", ntfs(FILETIME_2021, 1, 16), false, 0, 0},
        {"ntfs tag past the block", block(0x000a, le32(0) + "\x01\x00\x18\x00" + "12345678"), false, 0, 0},
        {"ntfs wins over timestamp", block(0x5455, std::string(1, 1) + le32(5)) + ntfs(FILETIME_2021), true, 1610687167, 0},
        {"timestamp after other blocks", block(0x0009, "xxxx") + block(0x5455, std::string(1, 1) + le32(77)), true, 77, 0},
        {"old unix", old_unix(5, 1610687167), true, 1610687167, 0},
        {"old unix with uid and gid", old_unix(5, 1610687167, "\xe8\x03\x64\x00"), true, 1610687167, 0},
        {"old unix cut inside its modification time", block(0x5855, le32(5) + "\x01\x02\x03"), false, 0, 0},
        {"old unix with its access time only", block(0x5855, le32(1610687167)), false, 0, 0},
        {"timestamp wins over old unix before it", old_unix(5, 6) + block(0x5455, std::string(1, 1) + le32(77)), true, 77, 0},
        {"timestamp wins over old unix after it", block(0x5455, std::string(1, 1) + le32(77)) + old_unix(5, 6), true, 77, 0},
        {"old unix when the timestamp has no modification time",
         block(0x5455, std::string(1, 2) + le32(77)) + old_unix(5, 6), true, 6, 0},
        {"ntfs wins over old unix before it", old_unix(5, 6) + ntfs(FILETIME_2021), true, 1610687167, 0},
        {"ntfs wins over old unix after it", ntfs(FILETIME_2021) + old_unix(5, 6), true, 1610687167, 0},
        {"ntfs wins over both", old_unix(5, 6) + block(0x5455, std::string(1, 1) + le32(77)) + ntfs(FILETIME_2021),
         true, 1610687167, 0},
        {"the first old unix block counts", old_unix(5, 6) + old_unix(5, 7), true, 6, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        MemberTime t;
        // An arbitrary DOS date set beforehand, so that the last check can show that applying a
        // UTC time leaves it alone. Rows with no usable time expect zero seconds and nanoseconds
        // along with utc false.
        t.dos_date = 0x2345;
        apply_utc_time(t, summarise_extra(reinterpret_cast<const uint8_t *>(row.extra.data()),
                                          static_cast<uint32_t>(row.extra.size())));
        EXPECT_EQ(t.utc, row.utc);
        EXPECT_EQ(t.seconds, row.seconds);
        EXPECT_EQ(t.nanoseconds, row.nanoseconds);
        EXPECT_EQ(t.dos_date, 0x2345);
    }
}

// A 32-bit time with the high bit set reads as a time past 2038, not one
// before 1970: whatever the member's DOS date (local time in some zone),
// which here is the unsigned reading's, or no date near either reading.
TEST(UtcTimes, UnixTimesReadUnsigned) {
    using corvix_test::dos_date;
    using corvix_test::dos_time;
    struct Row {
        const char *label;
        uint32_t stored;
        uint16_t date, time;
        int64_t seconds;
    };
    // The stored value and the expected seconds are the same number, widened without sign:
    // 0x80000000 must give 2147483648, not -2147483648, and 0xFFFFFFFF must give 4294967295, not
    // -1. DOS times count in steps of two seconds, hence 14 and 6 where the real seconds are 15
    // and 7.
    const Row rows[] = {
        {"2039, DOS date nine hours ahead", 0x81C94B00, dos_date(2039, 1, 1), dos_time(9, 0, 0), 2177452800},
        {"2105, DOS date seven hours behind", 0xFEB56540, dos_date(2105, 6, 1), dos_time(5, 0, 0), 4273300800},
        {"2106-02-07, the last unsigned second", 0xFFFFFFFF, dos_date(2106, 2, 7), dos_time(6, 28, 14),
         4294967295},
        {"2038, the first second past the signed range", 0x80000000, dos_date(2038, 1, 19), dos_time(3, 14, 8),
         2147483648},
        // The DOS date near neither reading.
        {"1969 signed, invalid DOS date (1980-01-01)", 0xFFFFFFFF, 0, 0, 4294967295},
        {"1969 signed, invalid DOS month", 0xFFFFFFFF, dos_date(1990, 13, 1), 0, 4294967295},
        {"1969 signed, the earliest DOS date", 0xFFFFFFFF, dos_date(1980, 1, 1), dos_time(0, 0, 0), 4294967295},
        {"1901 signed, DOS date far from 2038", 0x80000000, dos_date(2000, 1, 1), 0, 2147483648},
        // Without the high bit both readings are one.
        {"2021, DOS date of 2021", 1610687167, dos_date(2021, 1, 15), dos_time(5, 6, 6), 1610687167},
        {"2021, invalid DOS date", 1610687167, 0, 0, 1610687167},
    };
    for (const Row &row : rows) {
        // Both block kinds hold a 32-bit time and must follow the same rule, so each row is run
        // through each. The old Unix block gets access time 0, which would show up if the wrong
        // one of its two times were taken.
        for (const bool old_unix_field : {false, true}) {
            SCOPED_TRACE(std::string(row.label) + (old_unix_field ? " (old unix)" : " (timestamp)"));
            const std::string extra =
                old_unix_field ? old_unix(0, row.stored) : block(0x5455, std::string(1, 1) + le32(row.stored));
            MemberTime t;
            t.dos_date = row.date;
            t.dos_time = row.time;
            apply_utc_time(t, summarise_extra(reinterpret_cast<const uint8_t *>(extra.data()),
                                              static_cast<uint32_t>(extra.size())));
            EXPECT_TRUE(t.utc);
            EXPECT_EQ(t.seconds, row.seconds);
            EXPECT_EQ(t.dos_date, row.date);
            EXPECT_EQ(t.dos_time, row.time);
        }
    }
}

}  // namespace
}  // namespace corvix
