// The central directory as a member source: its records in order, its
// failed steps as values, a count that wrapped, the silent look-ahead and
// where it stops, and the local header length a worker places data by.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "harness.h"
#include "os2/os2.h"
#include "port/port.h"
#include "zip_builder.h"

namespace corvix {
namespace {

using corvix_test::CapturedStream;
using corvix_test::crc32_of;
using corvix_test::TempDir;
using corvix_test::ZipBuilder;
using corvix_test::ZipLayout;
using corvix_test::ZipMember;

std::string numbered(const char *stem, int i) { return stem + std::to_string(1000 + i) + ".txt"; }

// An archive of `count` stored members named f1000.txt, f1001.txt, ...
ZipBuilder members(int count) {
    ZipBuilder zb;
    for (int i = 0; i < count; ++i) zb.add(numbered("f", i), "data of " + std::to_string(i) + "\n");
    return zb;
}

// What a walk of a source gave: each step, and each record's name.
struct Walk {
    std::vector<MemberStep> steps;
    std::vector<std::string> names;
    Result field_result = RC_OK;  // the last step's
};

class CentralSource : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(reader.allocate()); }
    void TearDown() override { reader.close(); }

    // Serves `bytes` as the archive, the reader at the central directory
    // (`cd_offset`), with an end record that declares `total` entries and
    // places the directory's end at `directory_end`.
    void serve(const std::string &bytes, size_t cd_offset, uint64_t total, int64_t directory_end) {
        reader.close();
        const std::string path = dir.file("archive.zip");
        corvix_test::write_file(path, bytes);
        const int fd = open_read(path.c_str());
        ASSERT_GE(fd, 0);
        reader.open(path.c_str(), fd, static_cast<int64_t>(bytes.size()));
        ASSERT_EQ(reader.seek_archive(static_cast<int64_t>(cd_offset)), RC_OK);
        end = EndCentralRecord{};
        end.total_entries = end.entries_this_disk = total;
        end.cd_offset = cd_offset;
        end.directory_end = directory_end;
    }
    // Serves a whole archive, its end record as the end-record search reads it.
    void serve(const ZipBuilder &zb, ZipLayout *layout = nullptr) {
        ZipLayout own;
        if (layout == nullptr) layout = &own;
        const std::string bytes = zb.build(layout);
        serve(bytes, layout->cd_offset, 0, 0);
        EndRecordSearch found;
        ASSERT_EQ(find_end_record(reader, reader.size(), false, &found), RC_OK);
        end = found.record;
        ASSERT_EQ(reader.seek_archive(static_cast<int64_t>(end.cd_offset)), RC_OK);
    }
    // Steps through the source to its first step that gives no record.
    Walk walk(MemberSource &source) {
        Walk w;
        MemberRecord record;
        for (;;) {
            const MemberStep step = source.next(record, false, names);
            w.steps.push_back(step);
            w.field_result = record.field_result;
            if (step != MemberStep::entry) return w;
            w.names.push_back(record.name);
            EXPECT_EQ(source.skip_comment(record), RC_OK);
        }
    }

    TempDir dir;
    CapturedStream err;
    ArchiveReader reader{err.get()};
    CaseTables tables = [] {
        CaseTables t;
        locale_case_tables(t);
        return t;
    }();
    NameDecoder names{tables, nullptr};
    EndCentralRecord end{};
};

TEST_F(CentralSource, RecordsAreTheCentralEntriesInOrder) {
    ZipBuilder zb;
    zb.add("a.txt", "alpha\n");
    ZipMember &b = zb.add("dir/b.txt", std::string(3000, 'b'), 8);
    b.comment = "about b";
    b.central_extra = corvix_test::unicode_path_field("dir/b\xc3\xa9.txt", "dir/b.txt");
    ZipMember &c = zb.add("c.bin", "charlie");
    c.zip64 = true;  // the sizes and the offset from the Zip64 field
    c.made_by_host = HOST_UNIX;
    c.external_attributes = 0100640u << 16;
    ZipLayout layout;
    serve(zb, &layout);
    CentralDirectorySource source(reader, end);
    EXPECT_TRUE(source.facts().central_records);

    MemberRecord record;
    ASSERT_EQ(source.next(record, false, names), MemberStep::entry);
    EXPECT_STREQ(record.name, "a.txt");
    EXPECT_EQ(record.header.crc, crc32_of("alpha\n"));
    EXPECT_EQ(record.header.local_header_offset, layout.local_offsets[0]);
    EXPECT_EQ(record.header.ucsize, 6u);
    EXPECT_EQ(record.extra.length(), 0u);
    EXPECT_EQ(source.skip_comment(record), RC_OK);

    ASSERT_EQ(source.next(record, false, names), MemberStep::entry);
    // The name is the Unicode Path field's, the stored one kept apart.
    EXPECT_STREQ(record.name, "dir/b\xc3\xa9.txt");
    EXPECT_EQ(record.stored_name, "dir/b.txt");
    EXPECT_EQ(record.header.method, 8);
    EXPECT_EQ(record.header.ucsize, 3000u);
    EXPECT_EQ(record.header.local_header_offset, layout.local_offsets[1]);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(record.extra.data()), record.extra.length()),
              zb.members[1].central_extra);
    CapturedStream out;
    EXPECT_EQ(source.show_comment(record, out.get()), RC_OK);
    EXPECT_EQ(out.take(), "about b\n");

    ASSERT_EQ(source.next(record, false, names), MemberStep::entry);
    EXPECT_STREQ(record.name, "c.bin");
    EXPECT_EQ(record.header.csize, 7u);
    EXPECT_EQ(record.header.local_header_offset, layout.local_offsets[2]);
    EXPECT_EQ(record.info.external_attributes, 0100640u << 16);
    EXPECT_EQ(record.field_result, RC_OK);
    EXPECT_FALSE(record.name_has_nul);
    EXPECT_EQ(source.skip_comment(record), RC_OK);

    EXPECT_FALSE(source.more());
    EXPECT_EQ(source.next(record, false, names), MemberStep::done);
    EXPECT_EQ(source.check_end(), RC_OK);
    EXPECT_EQ(err.take(), "");
}

TEST_F(CentralSource, MarkAndResumeReturnToTheNextRecord) {
    serve(members(3));
    CentralDirectorySource source(reader, end);
    MemberRecord record;
    ASSERT_EQ(source.next(record, false, names), MemberStep::entry);
    ASSERT_EQ(source.skip_comment(record), RC_OK);
    source.mark();
    ASSERT_EQ(reader.seek_file_position(0), RC_OK);  // the driver reads a member meanwhile
    source.resume();
    ASSERT_EQ(source.next(record, false, names), MemberStep::entry);
    EXPECT_STREQ(record.name, "f1001.txt");
}

// Each way a step can fail, told as a value and nothing printed.
TEST_F(CentralSource, FailedStepsAreValues) {
    ZipBuilder zb = members(3);
    zb.members[1].central_extra = std::string("\x99\x99\x00\x00", 4);
    ZipLayout layout;
    const std::string whole = zb.build(&layout);
    const size_t second = layout.central_offsets[1];  // the second central header
    const size_t second_extra = second + CENTRAL_HEADER_LEN + zb.members[1].name.size();
    struct Row {
        const char *label;
        std::string bytes;
        uint64_t declared;  // the end record's count
        std::vector<MemberStep> steps;
        Result field_result;
    };
    std::string poked = whole;
    poked[second + 3] = 0x07;  // the signature's last byte
    const auto cut = [&](size_t length) { return whole.substr(0, length); };
    const std::vector<Row> rows = {
        {"bad signature", poked, 3, {MemberStep::entry, MemberStep::bad_signature}, RC_OK},
        {"file ends in the signature", cut(second + 2), 3, {MemberStep::entry, MemberStep::short_read}, RC_OK},
        {"file ends in the fixed fields", cut(second + 4 + 20), 3, {MemberStep::entry, MemberStep::header_cut},
         RC_OK},
        {"file ends before the name", cut(second + CENTRAL_HEADER_LEN), 3,
         {MemberStep::entry, MemberStep::name_failed}, RC_EOF},
        {"file ends before the extra field", cut(second_extra), 3, {MemberStep::entry, MemberStep::extra_failed},
         RC_EOF},
        {"count beyond the directory", whole, 4,
         {MemberStep::entry, MemberStep::entry, MemberStep::entry, MemberStep::bad_signature}, RC_OK},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        serve(row.bytes, layout.cd_offset, row.declared, static_cast<int64_t>(layout.end_offset));
        CentralDirectorySource source(reader, end);
        const Walk w = walk(source);
        EXPECT_EQ(w.steps, row.steps);
        EXPECT_EQ(w.field_result, row.field_result);
        EXPECT_EQ(w.names.front(), numbered("f", 0));
        EXPECT_EQ(err.take(), "");
    }
}

// A count that wrapped (65,538 entries declared as 2) is read on to the
// directory's end, and the walk then stands at the end record.
TEST_F(CentralSource, ACountThatWrappedReadsOnToTheDirectorysEnd) {
    ZipBuilder zb = members(5);
    zb.total_entries = zb.entries_this_disk = 2;
    serve(zb);
    CentralDirectorySource source(reader, end);
    const Walk w = walk(source);
    EXPECT_EQ(w.names.size(), 5u);
    EXPECT_EQ(w.names.back(), numbered("f", 4));
    EXPECT_EQ(w.steps.back(), MemberStep::done);
    EXPECT_FALSE(source.more());
    EXPECT_EQ(source.check_end(), RC_OK);
}

TEST_F(CentralSource, SomethingElseAtTheDirectorysEndIsAWarning) {
    ZipBuilder zb = members(2);
    zb.after_central = std::string("\x50\x4b\x05\x05\x00\x00", 6);  // a digital signature record
    serve(zb);
    CentralDirectorySource source(reader, end);
    const Walk w = walk(source);
    EXPECT_EQ(w.names.size(), 2u);
    EXPECT_EQ(source.check_end(), RC_WARN);
}

// What the look-ahead gave (`wanted` entries at most): each entry, and its
// offset apart.
struct Peeked {
    std::vector<uint64_t> offsets;
    std::vector<AheadEntry> entries;
};
Peeked peek(MemberSource &source, size_t wanted = SIZE_MAX) {
    Peeked p;
    source.peek_ahead([&](const AheadEntry &entry) {
        p.offsets.push_back(entry.local_offset);
        p.entries.push_back(entry);
        return p.entries.size() < wanted;
    });
    return p;
}
std::vector<uint64_t> offsets_of(const ZipLayout &layout, size_t from, size_t to) {
    return std::vector<uint64_t>(layout.local_offsets.begin() + static_cast<long>(from),
                                 layout.local_offsets.begin() + static_cast<long>(to));
}

TEST_F(CentralSource, LookAheadGivesTheNextRecordsWithoutMovingTheReader) {
    ZipBuilder zb = members(4);
    zb.members[2].method = 8;
    zb.members[2].comment = "a comment to step over";
    ZipLayout layout;
    serve(zb, &layout);
    CentralDirectorySource source(reader, end);
    const int64_t at = reader.file_offset();
    const Peeked all = peek(source);
    EXPECT_EQ(reader.file_offset(), at);
    // All four, to the end record.
    EXPECT_EQ(all.offsets, offsets_of(layout, 0, 4));
    const AheadEntry &third = all.entries[2];
    EXPECT_EQ(third.method, 8);
    EXPECT_EQ(third.name_length, numbered("f", 2).size());
    EXPECT_EQ(third.uncompressed_size, zb.members[2].data.size());
    EXPECT_EQ(third.compressed_size, corvix_test::deflate_raw(zb.members[2].data).size());

    // From where the source stands, and only as many as are wanted.
    MemberRecord record;
    ASSERT_EQ(source.next(record, false, names), MemberStep::entry);
    ASSERT_EQ(source.skip_comment(record), RC_OK);
    EXPECT_EQ(peek(source).offsets, offsets_of(layout, 1, 4));
    EXPECT_EQ(peek(source, 2).offsets, offsets_of(layout, 1, 3));
    // The walk goes on where it stood.
    ASSERT_EQ(source.next(record, false, names), MemberStep::entry);
    EXPECT_STREQ(record.name, numbered("f", 1).c_str());
    EXPECT_EQ(err.take(), "");
}

// The look-ahead stops, silently, at the first record that is not plainly
// a member.
TEST_F(CentralSource, LookAheadStopsAtTheFirstRecordNotPlainlyOne) {
    struct Row {
        const char *label;
        size_t member;                            // the member damaged
        std::function<void(ZipMember &)> damage;  // before the archive is built (or none)
        size_t cut_at;                            // the archive cut there (or SIZE_MAX)
        size_t given;                             // how many of the 5 records it gives
    };
    const std::vector<Row> rows = {
        {"Zip64 sizes", 3, [](ZipMember &m) { m.zip64 = true; }, SIZE_MAX, 3},
        {"compressed size marked", 1, [](ZipMember &m) { m.csize = ZIP64_MARK32; }, SIZE_MAX, 1},
        {"size marked", 1, [](ZipMember &m) { m.ucsize = ZIP64_MARK32; }, SIZE_MAX, 1},
        {"offset marked", 2, [](ZipMember &m) { m.local_offset = ZIP64_MARK32; }, SIZE_MAX, 2},
        {"the file's end in the fixed fields", 3, nullptr, CENTRAL_HEADER_LEN - 1, 3},
        {"the end record", 0, nullptr, SIZE_MAX, 5},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        ZipBuilder zb = members(5);
        if (row.damage) row.damage(zb.members[row.member]);
        ZipLayout layout;
        std::string bytes = zb.build(&layout);
        if (row.cut_at != SIZE_MAX) bytes.resize(layout.central_offsets[row.member] + row.cut_at);
        serve(bytes, layout.cd_offset, 5, static_cast<int64_t>(layout.end_offset));
        CentralDirectorySource source(reader, end);
        EXPECT_EQ(peek(source).offsets, offsets_of(layout, 0, row.given));
        EXPECT_EQ(err.take(), "");
    }
    // Another signature where the third header should begin.
    ZipLayout layout;
    std::string bytes = members(5).build(&layout);
    bytes[layout.central_offsets[2] + 1] = 'X';
    serve(bytes, layout.cd_offset, 5, static_cast<int64_t>(layout.end_offset));
    CentralDirectorySource source(reader, end);
    EXPECT_EQ(peek(source).offsets, offsets_of(layout, 0, 2));
    EXPECT_EQ(err.take(), "");
}

// Reading ahead takes at most 64 KiB of the directory: a record whose fixed
// fields end beyond that is not given, however many are wanted.
TEST_F(CentralSource, LookAheadStopsWhereItsRoomEnds) {
    constexpr size_t ROOM = 64 * 1024;
    ZipBuilder zb;
    for (int i = 0; i < 700; ++i) zb.add(std::string(100, 'n') + std::to_string(1000 + i), "x");
    ZipLayout layout;
    serve(zb, &layout);
    CentralDirectorySource source(reader, end);
    size_t fitting = 0;
    while (layout.central_offsets[fitting] - layout.cd_offset + CENTRAL_HEADER_LEN <= ROOM) ++fitting;
    ASSERT_LT(fitting, zb.members.size());
    EXPECT_EQ(peek(source).offsets, offsets_of(layout, 0, fitting));
}

TEST(LocalHeaderLength, PlacesTheDataAfterTheNameAndExtraField) {
    ZipBuilder zb;
    ZipMember &m = zb.add("name.txt", "data");
    m.local_extra = std::string("\x99\x99\x02\x00xy", 6);
    const std::string bytes = zb.build();
    const auto length_of = [](const std::string &b) {
        return local_header_length(reinterpret_cast<const uint8_t *>(b.data()), b.size());
    };
    struct Row {
        const char *label;
        std::string bytes;
        int64_t length;
    };
    std::string other = bytes;
    other[2] = 0x01;  // the central header's signature
    const std::vector<Row> rows = {
        {"a local header", bytes, LOCAL_HEADER_LEN + 8 + 6},
        {"only its fixed fields", bytes.substr(0, LOCAL_HEADER_LEN), LOCAL_HEADER_LEN + 8 + 6},
        {"fixed fields cut", bytes.substr(0, LOCAL_HEADER_LEN - 1), 0},
        {"another signature", other, 0},
        {"nothing", "", 0},
    };
    for (const Row &row : rows) EXPECT_EQ(length_of(row.bytes), row.length) << row.label;
}

}  // namespace
}  // namespace corvix
