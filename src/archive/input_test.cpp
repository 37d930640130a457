// The input buffer and the field reader: block-aligned reads, seeks inside
// the held block, names (truncation, case, labels, the empty name), extra
// fields, comments shown on standard output, skips.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>
#include <string>

#include "archive/archive.h"
#include "extract/extract.h"
#include "harness.h"
#include "os2/os2.h"
#include "os2/system.h"

namespace corvix {
namespace {

using corvix_test::TempDir;
using corvix_test::write_file;

// Bytes whose value tells their offset (mod 251), to check positions.
std::string counting_bytes(size_t n) {
    std::string s(n, '\0');
    // As 251 is prime, the pattern does not fall in step with a power-of-two block size, and bytes
    // taken from the wrong block show up as different.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
    return s;
}

// Runs the reader on real temporary files. The reader keeps its state in globals, so each test
// sets them up and clears them again.
class FieldInput : public ::testing::Test {
protected:
    void SetUp() override {
        option_settings = OptionSettings{};
        entry = EntryInfo{};
        // read_filename_field takes the lowercase and label flags from current_entry, so tests
        // change them through this member.
        current_entry = &entry;
        memory_mode = false;
        ASSERT_TRUE(allocate_input_buffer());
        // An earlier test in this process may have left one in place.
        std::free(output_sink.conversion_buffer);
        // display_field reads comment chunks into this buffer.
        output_sink.conversion_buffer = static_cast<uint8_t *>(std::malloc(CONVERSION_BUFFER_SIZE));
        rebuild_case_tables(nullptr);
    }
    void TearDown() override {
        // Closed through fd and not archive_handle, because a test may have set the handle to -1.
        if (fd >= 0) close_fd(fd);
        archive_handle = -1;
        release_input_buffer();
        release_extra_field();
        std::free(output_sink.conversion_buffer);
        output_sink.conversion_buffer = nullptr;
        // The entry is part of the fixture and dies with it, so the global must not keep pointing
        // there.
        current_entry = nullptr;
        memory_mode = false;
        extra_bytes = 0;
    }
    // Serves `bytes` as the archive, positioned at file offset `start`.
    void serve(const std::string &bytes, int64_t start = 0) {
        // A test may serve several archives in turn; the previous file is closed first.
        if (fd >= 0) close_fd(fd);
        path = dir.file("archive");
        write_file(path, bytes);
        fd = open_read(path.c_str());
        ASSERT_GE(fd, 0);
        archive_handle = fd;
        archive_name = path.c_str();
        extra_bytes = 0;
        // No valid target lies in a block at -INPUT_BLOCK, so the seek below must read the new
        // file and cannot reuse bytes of the previous one.
        input_buffer.in_position = -INPUT_BLOCK;  // nothing held yet
        input_buffer.in_ptr = input_buffer.in_buffer;
        input_buffer.in_count = 0;
        // Seeking in an empty file gives RC_EOF, as no byte can be read, so the result is checked
        // only when there is data.
        const int r = seek_archive(start);
        if (!bytes.empty()) {
            ASSERT_EQ(r, RC_OK);
        }
    }
    // Runs read_field and returns its result with what it wrote.
    int field(uint32_t length, int mode, std::string *out, std::string *err) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int r = read_field(length, mode);
        std::fflush(stdout);
        *out = testing::internal::GetCapturedStdout();
        *err = testing::internal::GetCapturedStderr();
        return r;
    }
    TempDir dir;
    std::string path;
    int fd = -1;
    EntryInfo entry;
};

TEST_F(FieldInput, ReadBytesCrossesBlocksAndStopsShortAtTheEnd) {
    const std::string data = counting_bytes(3 * INPUT_BLOCK + 100);
    // Starting 10 bytes before a block edge, the read takes 10 bytes from the first block, a whole
    // second block and 10 bytes from the third.
    serve(data, INPUT_BLOCK - 10);
    std::string got(INPUT_BLOCK + 20, '\0');
    ASSERT_EQ(read_bytes(reinterpret_cast<uint8_t *>(got.data()), static_cast<int64_t>(got.size())),
              static_cast<int64_t>(got.size()));
    EXPECT_EQ(got, data.substr(INPUT_BLOCK - 10, got.size()));
    EXPECT_EQ(input_file_offset(), 2 * INPUT_BLOCK + 10);
    EXPECT_EQ(next_byte(), static_cast<uint8_t>(data[2 * INPUT_BLOCK + 10]));
    // The file ends 10 bytes after this position, so asking for 50 gives a short count of 10.
    ASSERT_EQ(seek_archive(3 * INPUT_BLOCK + 90), RC_OK);
    std::string tail(50, '\0');
    EXPECT_EQ(read_bytes(reinterpret_cast<uint8_t *>(tail.data()), 50), 10);
    EXPECT_EQ(tail.substr(0, 10), data.substr(3 * INPUT_BLOCK + 90));
    EXPECT_EQ(next_byte(), -1);
}

TEST_F(FieldInput, SeekInsideTheHeldBlockReadsNothing) {
    const std::string data = counting_bytes(2 * INPUT_BLOCK);
    serve(data, 100);
    EXPECT_EQ(next_byte(), 100 % 251);
    // With the file unreadable, only a seek that needs no read can succeed.
    archive_handle = -1;
    // Offset 5000 is still in the first block, as are the start offset 100 and the later seek back
    // to 0.
    ASSERT_EQ(seek_archive(5000), RC_OK);
    EXPECT_EQ(next_byte(), 5000 % 251);
    ASSERT_EQ(seek_archive(0), RC_OK);
    EXPECT_EQ(next_byte(), 0);
    // The seek back to 0 made the whole block available again, and next_byte then took one byte of
    // it.
    EXPECT_EQ(input_buffer.in_count, INPUT_BLOCK - 1);
    // The next block is not held, so this seek needs the file and fails on the handle -1.
    EXPECT_EQ(seek_archive(INPUT_BLOCK + 1), RC_EOF);
    archive_handle = fd;
    ASSERT_EQ(seek_archive(INPUT_BLOCK + 1), RC_OK);
    EXPECT_EQ(input_buffer.in_position, INPUT_BLOCK);
    EXPECT_EQ(next_byte(), (INPUT_BLOCK + 1) % 251);
}

TEST_F(FieldInput, SeekBeforeTheFileStartIsRefused) {
    serve(counting_bytes(100));
    // With offset 0 the target becomes -1, which is refused before any file access.
    extra_bytes = -1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(seek_archive(0), RC_BADERR);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "error [" + path + "]:  attempt to seek before beginning of zipfile\n" + transfer_hint);
}

TEST_F(FieldInput, SeekBeyondTheDataMeetsTheEnd) {
    serve(counting_bytes(100));
    // The first block is held with 100 bytes, so offset 150 succeeds with nothing left to read.
    ASSERT_EQ(seek_archive(150), RC_OK);
    EXPECT_EQ(input_buffer.in_count, 0);
    EXPECT_EQ(next_byte(), -1);
    // This offset lies in another block, whose read finds no data, so here the seek itself reports
    // the end.
    EXPECT_EQ(seek_archive(3 * INPUT_BLOCK), RC_EOF);
}

TEST_F(FieldInput, MemoryModeRefillNeverTouchesTheFile) {
    // Only the last byte of the first block is left, so the second next_byte has to refill.
    serve(counting_bytes(2 * INPUT_BLOCK), INPUT_BLOCK - 1);
    EXPECT_EQ(next_byte(), (INPUT_BLOCK - 1) % 251);
    memory_mode = true;
    const int64_t position = input_buffer.in_position;
    EXPECT_EQ(next_byte(), -1);
    EXPECT_EQ(input_buffer.in_position, position);
    memory_mode = false;
    // The refused refill moved neither the window nor the file, so reading goes on with the first
    // byte of the second block.
    EXPECT_EQ(next_byte(), INPUT_BLOCK % 251);
}

TEST_F(FieldInput, SkipWithExtraBytesLandsRightAfterTheField) {
    // 1000 bytes of stub, then at archive offset 20 a 30-byte comment.
    std::string data = std::string(1000, 'S') + std::string(20, 'h') + std::string(30, 'c') + "NEXT";
    data += counting_bytes(INPUT_BLOCK);  // the next block too
    serve(data);
    extra_bytes = 1000;
    // The comment starts at file offset 1020 and the skip ends at 1050, where "NEXT" begins.
    // Adding extra_bytes twice would land 1000 bytes too far.
    ASSERT_EQ(seek_archive(20), RC_OK);
    std::string out, err;
    EXPECT_EQ(field(30, FIELD_SKIP, &out, &err), RC_OK);
    EXPECT_EQ(next_byte(), 'N');
    // A skip across a block edge.
    ASSERT_EQ(seek_archive(0), RC_OK);
    // From file offset 1000 the target lies in the second block, so the skip has to read it.
    EXPECT_EQ(field(INPUT_BLOCK + 5, FIELD_SKIP, &out, &err), RC_OK);
    EXPECT_EQ(input_file_offset(), 1000 + INPUT_BLOCK + 5);
    EXPECT_EQ(out + err, "");
    // A skip past the end of the file gives RC_EOF.
    EXPECT_EQ(field(3 * INPUT_BLOCK, FIELD_SKIP, &out, &err), RC_EOF);
}

struct NameRow {
    size_t length;      // of the stored name
    // The result code of read_field; a cut name gives RC_WARN and is still usable.
    int expected;
    bool warns;
};

TEST_F(FieldInput, LongNamesAreCutTo260) {
    // The lengths lie on both sides of the limit: 260 is kept whole, while 261 loses one character
    // and 300 loses 40.
    const NameRow rows[] = {{1, RC_OK, false}, {259, RC_OK, false}, {260, RC_OK, false},
                            {261, RC_WARN, true}, {300, RC_WARN, true}};
    for (const NameRow &row : rows) {
        std::string name;
        for (size_t i = 0; i < row.length; ++i) name.push_back(static_cast<char>('a' + i % 26));
        // The names hold only small letters, so a capital 'A' read next proves that the whole
        // field was consumed.
        serve(name + "AFTER");
        std::string out, err;
        EXPECT_EQ(field(static_cast<uint32_t>(row.length), FIELD_FILENAME, &out, &err), row.expected) << row.length;
        const std::string kept = name.substr(0, 260);
        EXPECT_EQ(std::string(member_name), kept) << row.length;
        EXPECT_EQ(err, row.warns ? "warning:  filename too long--truncating.\n[ " + kept + " ]\n" : "");
        EXPECT_EQ(out, "");
        EXPECT_EQ(next_byte(), 'A') << "the excess is skipped: " << row.length;
    }
}

TEST_F(FieldInput, EmptyNameFieldGivesTheEmptyName) {
    // member_name is shared by all members, so without the explicit clearing this path would pass
    // for the new member's name.
    std::strcpy(member_name, "previous/output/path");
    serve("xyz");
    std::string out, err;
    EXPECT_EQ(field(0, FIELD_FILENAME, &out, &err), RC_OK);
    EXPECT_STREQ(member_name, "");
    EXPECT_EQ(next_byte(), 'x');
}

TEST_F(FieldInput, NameCutByTheEndOfTheFile) {
    serve("abc");
    std::string out, err;
    EXPECT_EQ(field(3, FIELD_FILENAME, &out, &err), RC_OK);
    // The three bytes are used up, so not one byte of this field can be read. That is RC_EOF, not
    // an empty name.
    EXPECT_EQ(field(5, FIELD_FILENAME, &out, &err), RC_EOF);
}

TEST_F(FieldInput, LowercaseAndVolumeLabelNames) {
    struct Row {
        const char *stored;
        bool lowercase, label;
        const char *expected;
    };
    // The label rows show that only a dot at index 8 is removed: the dots at index 3 in "ABC.DEF"
    // and at index 9 in "ABCDEFGHI.J" stay.
    const Row rows[] = {
        {"DIR/ReadMe.TXT", true, false, "dir/readme.txt"},
        {"DIR/ReadMe.TXT", false, false, "DIR/ReadMe.TXT"},
        {"ABCDEFGH.IJK", false, true, "ABCDEFGHIJK"},
        {"ABCDEFGH.", false, true, "ABCDEFGH"},
        {"ABC.DEF", false, true, "ABC.DEF"},
        {"ABCDEFGHI.J", false, true, "ABCDEFGHI.J"},
        {"ABCDEFGH", false, true, "ABCDEFGH"},
    };
    for (const Row &row : rows) {
        entry.lowercase_name = row.lowercase;
        entry.is_volume_label = row.label;
        serve(row.stored);
        std::string out, err;
        EXPECT_EQ(field(static_cast<uint32_t>(std::strlen(row.stored)), FIELD_FILENAME, &out, &err), RC_OK);
        EXPECT_STREQ(member_name, row.expected) << row.stored;
    }
}

// Lower-casing replaces only characters that upper-casing leaves alone:
// a code-page lower-case letter stays, its capital is lowered.
TEST_F(FieldInput, LowercaseNameFollowsTheCodePage) {
    unsigned char upper[256];
    for (int c = 0; c < 256; ++c) upper[c] = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    // Pairs 0x81 as the small letter with 0x9A as its capital, outside the ASCII range.
    upper[0x81] = 0x9A;
    rebuild_case_tables(upper);
    entry.lowercase_name = true;
    serve("\x9A\x81X");
    std::string out, err;
    EXPECT_EQ(field(3, FIELD_FILENAME, &out, &err), RC_OK);
    // 0x9A is lowered to 0x81, the stored 0x81 stays because upper-casing would change it, and X
    // becomes x.
    EXPECT_STREQ(member_name, "\x81\x81x");
    rebuild_case_tables(nullptr);
}

TEST_F(FieldInput, ExtraFieldIsHeldUntilReplaced) {
    serve("0123456789ABCDEF");
    std::string out, err;
    EXPECT_EQ(field(10, FIELD_EXTRA, &out, &err), RC_OK);
    ASSERT_NE(extra_field, nullptr);
    EXPECT_EQ(extra_field_length, 10u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(extra_field), 10), "0123456789");
    // A zero length frees the held field and consumes nothing, so the next byte is still the one
    // at offset 10.
    EXPECT_EQ(field(0, FIELD_EXTRA, &out, &err), RC_OK);
    EXPECT_EQ(extra_field, nullptr);
    EXPECT_EQ(next_byte(), 'A');
    ASSERT_EQ(seek_archive(14), RC_OK);
    EXPECT_EQ(field(10, FIELD_EXTRA, &out, &err), RC_OK);  // only 2 bytes are there
    EXPECT_LE(extra_field_length, 10u);
    // Offset 16 is the end of the data but within the held block, so the seek succeeds and only
    // the field read fails.
    ASSERT_EQ(seek_archive(16), RC_OK);
    EXPECT_EQ(field(4, FIELD_EXTRA, &out, &err), RC_EOF);
}

struct CommentRow {
    std::string stored;
    // May be greater than the size of stored, which imitates an archive that ends inside the
    // comment.
    uint32_t length;     // the length the header claims
    int expected;
    std::string shown;   // standard output
};

TEST_F(FieldInput, CommentsAreShownAsText) {
    const std::string esc(1, '\x1b');
    // A complete comment is followed by one added newline, even if nothing of it is visible. A
    // comment cut short shows what is there without that newline, and a length of 0 shows nothing
    // at all.
    const std::vector<CommentRow> rows = {
        {"line1\r\nline2\r\n", 14, RC_OK, "line1\nline2\n\n"},
        {"a" + esc + "[1mb", 6, RC_OK, "a^[[1mb\n"},
        {std::string("abc\0def", 7), 7, RC_OK, "abc\n"},
        {"\r\r\r", 3, RC_OK, "\n"},
        {"cut short", 20, RC_EOF, "cut short"},
        {"", 5, RC_EOF, ""},
        {"whatever", 0, RC_OK, ""},
    };
    for (const CommentRow &row : rows) {
        serve(row.stored);
        std::string out, err;
        EXPECT_EQ(field(row.length, FIELD_DISPLAY, &out, &err), row.expected) << row.stored;
        EXPECT_EQ(out, row.shown) << row.stored;
        EXPECT_EQ(err, "");
    }
}

// Escapes double a comment's length as shown; the text goes out in pieces
// and a long comment spans several input blocks.
TEST_F(FieldInput, LongCommentWithEscapesIsShownWhole) {
    std::string stored;
    std::string shown;
    // Of the 60000 bytes, 8572 are escapes and 10285 are carriage returns, so 60000 - 10285 + 8572
    // = 58287 characters are shown. That is more than one window of display_chunk holds, though
    // the stored text fits one chunk of display_field.
    for (int i = 0; i < 60000; ++i) {
        const char c = i % 7 == 0 ? '\x1b' : (i % 5 == 0 ? '\r' : static_cast<char>('a' + i % 26));
        stored.push_back(c);
        if (c == '\x1b')
            shown += "^[";
        else if (c != '\r')
            shown.push_back(c);
    }
    serve(stored + "NEXT");
    std::string out, err;
    EXPECT_EQ(field(static_cast<uint32_t>(stored.size()), FIELD_DISPLAY, &out, &err), RC_OK);
    // The extra character is the newline that display_field adds after a complete comment.
    EXPECT_EQ(out.size(), shown.size() + 1);
    EXPECT_EQ(out, shown + "\n");
    EXPECT_EQ(next_byte(), 'N');
}

TEST_F(FieldInput, UnknownModeDoesNothing) {
    serve("abc");
    std::string out, err;
    // The length must not be 0 here, since read_field returns before looking at an unknown mode
    // when it is.
    EXPECT_EQ(field(2, 7, &out, &err), RC_OK);
    EXPECT_EQ(next_byte(), 'a');
}

}  // namespace
}  // namespace corvix
