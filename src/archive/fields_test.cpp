// The records read with the field cursor: each built byte by byte from a
// table of labelled fields, every field a value of its own width whose
// bytes are all different (and high bits set), so that a field read at
// the wrong place, at the wrong width or signed shows under its label.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "zip_builder.h"

namespace corvix {
namespace {

template <typename Record>
struct Field {
    const char *label;
    int width;  // bytes: 1, 2, 4 or 8
    uint64_t value;
    uint64_t (*decoded)(const Record &);  // null: a field the record does not keep
};

template <typename Record>
std::string record_bytes(const std::vector<Field<Record>> &fields) {
    std::string s;
    for (const Field<Record> &f : fields) {
        for (int i = 0; i < f.width; ++i) s.push_back(static_cast<char>(f.value >> (8 * i)));
    }
    return s;
}

template <typename Record>
void expect_fields(const std::vector<Field<Record>> &fields, const Record &record) {
    for (const Field<Record> &f : fields) {
        if (f.decoded != nullptr) {
            EXPECT_EQ(f.decoded(record), f.value) << f.label;
        }
    }
}

const uint8_t *bytes(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// The fields the two headers share, in the same order.
template <typename H>
std::vector<Field<H>> shared_header_fields() {
    return {
        {"version needed", 1, 0x2D, [](const H &h) -> uint64_t { return h.needed_version; }},
        {"host needed", 1, 0x91, [](const H &h) -> uint64_t { return h.needed_host; }},
        {"flags", 2, 0x8A01, [](const H &h) -> uint64_t { return h.gp_flags; }},
        {"method", 2, 0x9B02, [](const H &h) -> uint64_t { return h.method; }},
        {"time", 2, 0xAC03, [](const H &h) -> uint64_t { return h.mod_time; }},
        {"date", 2, 0xBD04, [](const H &h) -> uint64_t { return h.mod_date; }},
        {"CRC-32", 4, 0xC1D2E3F4, [](const H &h) -> uint64_t { return h.crc; }},
        {"compressed size", 4, 0xD5E6F718, [](const H &h) -> uint64_t { return h.csize; }},
        {"uncompressed size", 4, 0xE92A3B4C, [](const H &h) -> uint64_t { return h.ucsize; }},
        {"name length", 2, 0xF505, [](const H &h) -> uint64_t { return h.name_length; }},
        {"extra length", 2, 0x8606, [](const H &h) -> uint64_t { return h.extra_length; }},
    };
}

TEST(RecordFields, CentralHeaderInRecordOrder) {
    using H = CentralHeader;
    std::vector<Field<H>> fields = {
        {"version made by", 1, 0x3F, [](const H &h) -> uint64_t { return h.made_by_version; }},
        {"host made on", 1, 0x8E, [](const H &h) -> uint64_t { return h.made_by_host; }},
    };
    const std::vector<Field<H>> shared = shared_header_fields<H>();
    fields.insert(fields.end(), shared.begin(), shared.end());
    fields.insert(fields.end(), {
        {"comment length", 2, 0x9707, [](const H &h) -> uint64_t { return h.comment_length; }},
        {"disk start", 2, 0xA808, [](const H &h) -> uint64_t { return h.disk_start; }},
        {"internal attributes", 2, 0xB909, [](const H &h) -> uint64_t { return h.internal_attributes; }},
        {"external attributes", 4, 0xCA5D6E7F, [](const H &h) -> uint64_t { return h.external_attributes; }},
        {"local header offset", 4, 0xDB8091A2, [](const H &h) -> uint64_t { return h.local_header_offset; }},
    });
    const std::string record = record_bytes(fields);
    ASSERT_EQ(record.size(), static_cast<size_t>(CENTRAL_FIELDS_LEN));
    expect_fields(fields, decode_central_header(bytes(record)));
}

TEST(RecordFields, LocalHeaderInRecordOrder) {
    const std::vector<Field<LocalHeader>> fields = shared_header_fields<LocalHeader>();
    const std::string record = record_bytes(fields);
    ASSERT_EQ(record.size(), static_cast<size_t>(LOCAL_FIELDS_LEN));
    expect_fields(fields, decode_local_header(bytes(record)));
}

TEST(RecordFields, EndRecordInRecordOrder) {
    using E = EndCentralRecord;
    const std::vector<Field<E>> fields = {
        {"this disk", 2, 0x8A01, [](const E &e) -> uint64_t { return e.this_disk; }},
        {"directory's first disk", 2, 0x9B02, [](const E &e) -> uint64_t { return e.cd_start_disk; }},
        {"entries on this disk", 2, 0xAC03, [](const E &e) -> uint64_t { return e.entries_this_disk; }},
        {"entries", 2, 0xBD04, [](const E &e) -> uint64_t { return e.total_entries; }},
        {"directory size", 4, 0xC1D2E3F4, [](const E &e) -> uint64_t { return e.cd_size; }},
        {"directory offset", 4, 0xD5E6F718, [](const E &e) -> uint64_t { return e.cd_offset; }},
        {"comment length", 2, 0xF505, [](const E &e) -> uint64_t { return e.comment_length; }},
    };
    const std::string record = record_bytes(fields);
    ASSERT_EQ(record.size(), static_cast<size_t>(END_FIELDS_LEN));
    const EndCentralRecord e = decode_end_record(bytes(record));
    expect_fields(fields, e);
    EXPECT_FALSE(e.zip64);
}

TEST(RecordFields, Zip64LocatorNamesItsRecord) {
    using L = uint64_t;
    const std::vector<Field<L>> fields = {
        {"disk of the Zip64 end record", 4, 0xC1D2E3F4, nullptr},
        {"offset of the Zip64 end record", 8, 0x8192A3B4C5D6E7F8, [](const L &offset) { return offset; }},
        {"disks", 4, 0xD5E6F718, nullptr},
    };
    const std::string record = record_bytes(fields);
    ASSERT_EQ(record.size(), static_cast<size_t>(ZIP64_LOCATOR_FIELDS_LEN));
    expect_fields(fields, decode_zip64_locator(bytes(record)));
}

// The Zip64 end record's values replace only the fields the end record
// holds as all ones; its size and offset are held to where it stands.
TEST(RecordFields, Zip64EndRecordFillsTheFieldsHeldAsAllOnes) {
    using E = EndCentralRecord;
    const uint64_t bound = 0x00F0000000000000;
    const std::vector<Field<E>> fields = {
        {"record size", 8, 0xF1E2D3C4B5A69788, nullptr},
        {"version made by", 2, 0x8A01, nullptr},
        {"version needed", 2, 0x9B02, nullptr},
        {"this disk", 4, 0xC1D2E3F4, [](const E &e) -> uint64_t { return e.this_disk; }},
        {"directory's first disk", 4, 0xD5E6F718, [](const E &e) -> uint64_t { return e.cd_start_disk; }},
        {"entries on this disk", 8, 0x8192A3B4C5D6E7F8, [](const E &e) { return e.entries_this_disk; }},
        {"entries", 8, 0x9A8B7C6D5E4F3021, [](const E &e) { return e.total_entries; }},
        {"directory size", 8, 0x00E1D2C3B4A59687, [](const E &e) { return e.cd_size; }},
        {"directory offset", 8, 0x00D1C2B3A4958677, [](const E &e) { return e.cd_offset; }},
    };
    const std::string record = record_bytes(fields);
    ASSERT_EQ(record.size(), static_cast<size_t>(ZIP64_END_FIELDS_LEN));

    EndCentralRecord marked{};
    marked.this_disk = marked.cd_start_disk = ZIP64_MARK16;
    marked.entries_this_disk = marked.total_entries = ZIP64_MARK16;
    marked.cd_size = marked.cd_offset = ZIP64_MARK32;
    EndCentralRecord e = marked;
    apply_zip64_end_record(e, bytes(record), bound);
    expect_fields(fields, e);

    // Fields that are not all ones keep their values.
    EndCentralRecord plain{};
    plain.this_disk = 1;
    plain.cd_start_disk = 2;
    plain.entries_this_disk = 3;
    plain.total_entries = 0xFFFE;
    plain.cd_size = 5;
    plain.cd_offset = 0xFFFFFFFE;
    e = plain;
    apply_zip64_end_record(e, bytes(record), bound);
    EXPECT_EQ(e.this_disk, 1u);
    EXPECT_EQ(e.cd_start_disk, 2u);
    EXPECT_EQ(e.entries_this_disk, 3u);
    EXPECT_EQ(e.total_entries, 0xFFFEu);
    EXPECT_EQ(e.cd_size, 5u);
    EXPECT_EQ(e.cd_offset, 0xFFFFFFFEu);

    // A size or offset beyond the record's own offset is held to it.
    e = marked;
    apply_zip64_end_record(e, bytes(record), 0x1000);
    EXPECT_EQ(e.cd_size, 0x1000u);
    EXPECT_EQ(e.cd_offset, 0x1000u);
}

// sub() hands out the next bytes as a cursor of their own and moves past
// them; the cursor it came from reads on after them.
TEST(RecordFields, SubCursorTakesTheNextBytes) {
    const uint8_t field[] = {0x01, 0x02, 0xA1, 0xB2, 0xC3, 0xD4, 0x05, 0x06};
    FieldCursor f(field, sizeof field);
    EXPECT_EQ(f.u16(), 0x0201u);
    FieldCursor part = f.sub(4);
    EXPECT_EQ(part.left(), 4u);
    EXPECT_EQ(f.left(), 2u);
    EXPECT_EQ(f.u16(), 0x0605u);
    EXPECT_EQ(part.u8(), 0xA1u);
    EXPECT_EQ(part.u16(), 0xC3B2u);
    EXPECT_EQ(part.left(), 1u);
    EXPECT_EQ(part.data(), field + 5);
    part.skip(1);
    EXPECT_EQ(part.left(), 0u);
}

}  // namespace
}  // namespace corvix
