// The one walk over an extra field: which block of each kind counts, what
// a short, clipped or unknown block does, and the summary it leaves.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "zip_builder.h"

namespace corvix {
namespace {

using corvix_test::put16;
using corvix_test::put32;
using corvix_test::put64;

// A block whose data size is stated apart from the data that follows.
std::string raw_block(uint16_t tag, uint32_t declared, const std::string &data) {
    // The stated size is free to disagree with the data. More than the data makes the walk clip
    // the block at the field's end; less leaves the surplus bytes to be read as the next block's
    // header, or as a loose tail when fewer than 4 remain.
    std::string b;
    put16(b, tag);
    put16(b, declared);
    return b + data;
}
// The stated size is the data's own, so a block appended after this one is met by the walk exactly
// at its tag.
std::string block(uint16_t tag, const std::string &data) {
    return raw_block(tag, static_cast<uint32_t>(data.size()), data);
}

std::string le32(uint32_t v) {
    std::string s;
    put32(s, v);
    return s;
}
std::string le64(uint64_t v) {
    std::string s;
    put64(s, v);
    return s;
}

// Two 8-byte values, 16 bytes in all: zip64_data(10) holds 10 and then 5. Different arguments give
// different bytes, which is how a row tells the first block from a later copy.
std::string zip64_data(uint64_t ucsize) { return le64(ucsize) + le64(ucsize / 2); }
// Bit 0 of the flags says that a modification time follows. The four time bytes are written
// whatever the flags are, so timestamp(77, 2) is long enough at 5 bytes and yields no time because
// of its flags alone.
std::string timestamp(uint32_t seconds, uint8_t flags = 1) {
    return block(0x5455, std::string(1, static_cast<char>(flags)) + le32(seconds));
}
// The data is 4 reserved bytes, a 4-byte attribute header and three 8-byte times, 32 bytes in all.
// The attribute's size of 24 is the smallest that the reader accepts for tag 1.
std::string ntfs(uint64_t filetime) {
    std::string d = le32(0);  // reserved
    put16(d, 1);
    put16(d, 24);
    return block(0x000a, d + le64(filetime) + le64(filetime) + le64(filetime));
}
// Vendor version, "AE", strength, real method.
std::string aes_data(uint16_t version, const char *vendor, uint8_t strength, uint16_t method) {
    // The parts add up to 2 + 2 + 1 + 2 = 7 bytes, the least the reader takes, so cutting off one
    // byte is enough to make a block count as malformed. The vendor string must have at least two
    // characters, since two are copied without a look at its length.
    std::string d;
    put16(d, version);
    d += std::string(vendor, 2);
    d.push_back(static_cast<char>(strength));
    put16(d, method);
    return d;
}
// One byte of value 1, a 32-bit value, then the name. The walk hands the data on as a range
// without checking it, so the 32-bit value need not fit the name.
std::string unicode_path_data(const std::string &name) { return std::string(1, 1) + le32(0x12345678) + name; }
// An extended-attribute block: the list size, then a carrier.
std::string ea_data(uint32_t list_size) { return le32(list_size) + std::string(6, '\0') + "list"; }

// NTFS times count 100-ns steps, so FILETIME_1970 + 10000005 is one second (10000000 steps) and 5
// steps more: 1 second and 500 nanoseconds after the epoch.
constexpr uint64_t FILETIME_1970 = 116444736000000000ull;

// What the summary should say; a range as the bytes it holds ("": none).
struct Said {
    // The defaults describe a field that says nothing, so a row names only what it expects and {}
    // expects nothing at all. Designated initializers must keep the order of these members.
    std::string zip64{};
    bool utc = false;
    int64_t seconds = 0;
    uint32_t nanoseconds = 0;
    unsigned aes_strength = 0;
    uint16_t aes_method = 0;
    std::string unicode_path{};
    bool ea_block = false;
    std::string ea{};
    uint32_t ea_list_size = 0;
};

// A missing block and one with no data both come out as an empty string; for the attribute block,
// ea_block tells the two apart.
std::string range_bytes(const ExtraRange &r) {
    return r.data == nullptr ? std::string() : std::string(reinterpret_cast<const char *>(r.data), r.size);
}

TEST(ExtraSummary, OneWalkTellsWhatTheFieldSays) {
    struct Row {
        const char *label;
        std::string field;
        Said said;
    };
    // A hex escape runs on for as long as hex digits follow, so the letter after \xa4 must not be
    // one; the m here ends it.
    const std::string a_name = "n\xc3\xa4me", other_name = "other";
    // In the list-size row the block declares 2 bytes, 10 00, and the next block's tag is stored
    // as 75 78; read together as a little-endian number they give 0x78750010, while the range
    // stays 2 bytes long. In the clipped row 40 bytes are declared but 20 are there, so the range
    // is those 20 and the Zip64 block inside them is never walked. Strings with a zero byte need
    // an explicit length, or they would end at it.
    const std::vector<Row> rows = {
        {"every kind once, an unknown tag among them",
         block(0x0009, ea_data(300)) + block(0x0001, zip64_data(1u << 20)) + block(0x7875, "\x01\x04\xe8\x03") +
             timestamp(1610687167) + block(0x9901, aes_data(2, "AE", 3, 8)) +
             block(0x7075, unicode_path_data(a_name)),
         {.zip64 = zip64_data(1u << 20), .utc = true, .seconds = 1610687167, .aes_strength = 3, .aes_method = 8,
          .unicode_path = unicode_path_data(a_name), .ea_block = true, .ea = ea_data(300), .ea_list_size = 300}},
        {"unknown tags only", block(0x7875, "\x01\x04\xe8\x03") + block(0xCAFE, ""), {}},
        {"the first Zip64 block counts", block(0x0001, zip64_data(10)) + block(0x0001, zip64_data(20)),
         {.zip64 = zip64_data(10)}},
        {"the first Unicode Path block counts",
         block(0x7075, unicode_path_data(a_name)) + block(0x7075, unicode_path_data(other_name)),
         {.unicode_path = unicode_path_data(a_name)}},
        {"a short AES block hides a good one after it",
         block(0x9901, aes_data(2, "AE", 3, 8).substr(0, 6)) + block(0x9901, aes_data(2, "AE", 3, 8)), {}},
        {"AES: AE-1", block(0x9901, aes_data(1, "AE", 1, 12)), {.aes_strength = 1, .aes_method = 12}},
        {"AES: vendor version 3", block(0x9901, aes_data(3, "AE", 1, 8)), {}},
        {"AES: another vendor", block(0x9901, aes_data(2, "AX", 1, 8)), {}},
        {"AES: strength 0", block(0x9901, aes_data(2, "AE", 0, 8)), {}},
        {"AES: strength 4", block(0x9901, aes_data(2, "AE", 4, 8)), {}},
        {"an attribute block after the first is none", timestamp(77) + block(0x0009, ea_data(300)),
         {.utc = true, .seconds = 77}},
        {"an attribute block's list size is read from the field beyond what the block declares",
         raw_block(0x0009, 2, std::string("\x10\x00", 2)) + block(0x7875, ""),
         {.ea_block = true, .ea = std::string("\x10\x00", 2), .ea_list_size = 0x78750010}},
        {"an attribute block alone, too short for its size", raw_block(0x0009, 0, std::string("\x10\x00\x00", 3)),
         {.ea_block = true}},
        {"a block running past the field's end is taken clipped and ends the walk",
         raw_block(0x7075, 40, block(0x0001, zip64_data(5))), {.unicode_path = block(0x0001, zip64_data(5))}},
        {"a Zip64 block cut by the field's end", raw_block(0x0001, 16, le64(99)), {.zip64 = le64(99)}},
        {"fewer than 4 bytes after the last block are no block", timestamp(77) + std::string("\x01\x00\x10", 3),
         {.utc = true, .seconds = 77}},
        {"a blank NTFS block, then one with a time", ntfs(0) + ntfs(FILETIME_1970 + 10000005),
         {.utc = true, .seconds = 1, .nanoseconds = 500}},
        {"the first timestamp block counts, without a time too", timestamp(77, 2) + timestamp(88), {}},
        {"the first NTFS block with a time counts", ntfs(FILETIME_1970 + 10000005) + ntfs(FILETIME_1970 + 20000000),
         {.utc = true, .seconds = 1, .nanoseconds = 500}},
        {"an NTFS time holds over a timestamp after it", ntfs(FILETIME_1970 + 10000005) + timestamp(88),
         {.utc = true, .seconds = 1, .nanoseconds = 500}},
        {"an empty field", "", {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        const uint8_t *field = reinterpret_cast<const uint8_t *>(row.field.data());
        // The summary's ranges point into the row's bytes rather than holding copies, so the row's
        // string must stay alive and unchanged while they are read.
        const ExtraSummary s = summarise_extra(field, static_cast<uint32_t>(row.field.size()));
        EXPECT_EQ(range_bytes(s.zip64), row.said.zip64);
        EXPECT_EQ(s.utc_time, row.said.utc);
        EXPECT_EQ(s.seconds, row.said.seconds);
        EXPECT_EQ(s.nanoseconds, row.said.nanoseconds);
        EXPECT_EQ(s.aes.strength, row.said.aes_strength);
        EXPECT_EQ(s.aes.method, row.said.aes_method);
        EXPECT_EQ(range_bytes(s.unicode_path), row.said.unicode_path);
        EXPECT_EQ(s.ea_block, row.said.ea_block);
        EXPECT_EQ(range_bytes(s.ea), row.said.ea);
        EXPECT_EQ(s.ea_list_size, row.said.ea_list_size);
        // Every range lies inside the field.
        for (const ExtraRange *r : {&s.zip64, &s.unicode_path, &s.ea}) {
            // A kind that the field does not have leaves a null range, which the bounds below
            // would wrongly reject.
            if (r->data == nullptr) continue;
            EXPECT_GE(r->data, field);
            // A range may end exactly at the field's end, as the clipped blocks do, hence not a
            // strict comparison.
            EXPECT_LE(r->data + r->size, field + row.field.size());
        }
    }
    // A null field returns before the walk starts, so the defaults stand.
    EXPECT_FALSE(summarise_extra(nullptr, 0).ea_block);
}

// The Zip64 values go to the header's all-ones fields in the block's
// order; a field the block has no more bytes for keeps its value, and so
// does every field after it.
TEST(ExtraSummary, Zip64ValuesFillTheAllOnesFieldsInOrder) {
    struct Row {
        const char *label;
        std::string values;
        uint32_t ucsize, csize, offset, disk;  // the header's own
        // The wanted values are 64 bits wide because a Zip64 value may exceed what the classic
        // field can hold.
        uint64_t want_ucsize, want_csize, want_offset, want_disk;
    };
    // The sizes and the offset are marked by 32-bit all ones, the disk number by 16-bit all ones;
    // a field without its mark takes no bytes from the block.
    const uint32_t M32 = ZIP64_MARK32, M16 = ZIP64_MARK16;
    // In the fourth row the sizes use 16 of the 20 bytes, and the 4 left are too few for the
    // offset, which keeps its mark. In the last row the 4 bytes would fit the disk, but the
    // uncompressed size comes first and needs 8; failing that, it discards the rest, so the disk
    // finds nothing.
    const std::vector<Row> rows = {
        {"every field", le64(1) + le64(2) + le64(3) + le32(4), M32, M32, M32, M16, 1, 2, 3, 4},
        {"only the offset", le64(3), 10, 20, M32, 0, 10, 20, 3, 0},
        {"only the disk", le32(4), 10, 20, 30, M16, 10, 20, 30, 4},
        {"the sizes; too short for the offset", le64(1) + le64(2) + le32(3), M32, M32, M32, 0, 1, 2, M32, 0},
        {"cut inside the first value: the disk after it is not taken either", le32(7), M32, 20, 30, M16, M32, 20,
         30, M16},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        const std::string field = block(0x0001, row.values);
        const ExtraSummary s =
            summarise_extra(reinterpret_cast<const uint8_t *>(field.data()), static_cast<uint32_t>(field.size()));
        CentralHeader h{};
        h.ucsize = row.ucsize;
        h.csize = row.csize;
        h.local_header_offset = row.offset;
        h.disk_start = row.disk;
        apply_zip64(h, s);
        EXPECT_EQ(h.ucsize, row.want_ucsize);
        EXPECT_EQ(h.csize, row.want_csize);
        EXPECT_EQ(h.local_header_offset, row.want_offset);
        EXPECT_EQ(h.disk_start, row.want_disk);
        // A local header takes just the two sizes, which come first in the block, so the same
        // expectations hold for it and any offset or disk value behind them is left unread.
        LocalHeader l{};
        l.ucsize = row.ucsize;
        l.csize = row.csize;
        apply_zip64(l, s);
        EXPECT_EQ(l.ucsize, row.want_ucsize);
        EXPECT_EQ(l.csize, row.want_csize);
    }
}

// A held field carries its summary, and a released one says nothing.
TEST(ExtraSummary, HeldFieldKeepsItsSummary) {
    const std::string bytes = timestamp(77) + block(0x0009, ea_data(300));
    ExtraField field;
    uint8_t *copy = static_cast<uint8_t *>(std::malloc(bytes.size()));
    // Ends the test here when the allocation fails, before the copy would write through a null
    // pointer.
    ASSERT_NE(copy, nullptr);
    std::memcpy(copy, bytes.data(), bytes.size());
    // The bytes are filled in before the handover, because the summary is read right after it. The
    // test does not free the copy itself.
    field.adopt(copy, static_cast<uint32_t>(bytes.size()));
    EXPECT_TRUE(field.summary().utc_time);
    EXPECT_EQ(field.summary().seconds, 77);
    field.release();
    // The time of 77 must be gone as well as the flag, so that nothing from a released field
    // carries over.
    EXPECT_FALSE(field.summary().utc_time);
    EXPECT_EQ(field.summary().seconds, 0);
}

}  // namespace
}  // namespace corvix
