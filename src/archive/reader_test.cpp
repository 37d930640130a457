// The archive reader: block-aligned reads, seeks inside the held block,
// names (truncation, case, labels, the empty name), extra fields, comments
// shown on the output stream, skips.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "harness.h"
#include "os2/os2.h"
#include "port/port.h"

namespace corvix {
namespace {

using corvix_test::TempDir;
using corvix_test::write_file;

// Bytes whose value tells their offset (mod 251), to check positions.
std::string counting_bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
    return s;
}

using corvix_test::CapturedStream;

// The case tables of a code page with case only in A-Z (the C locale's).
CaseTables ascii_tables() {
    uint8_t upper[256];
    for (int c = 0; c < 256; ++c) upper[c] = static_cast<uint8_t>(c >= 'a' && c <= 'z' ? c - 32 : c);
    CaseTables tables;
    build_case_tables(tables, upper);
    return tables;
}

class Reader : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(reader.allocate()); }
    void TearDown() override { reader.close(); }
    // Serves `bytes` as the archive, positioned at file offset `start`.
    void serve(const std::string &bytes, int64_t start = 0) {
        reader.close();
        path = dir.file("archive");
        write_file(path, bytes);
        const int fd = open_read(path.c_str());
        ASSERT_GE(fd, 0);
        reader.open(path.c_str(), fd, static_cast<int64_t>(bytes.size()));
        reader.set_window(-INPUT_BLOCK, 0, 0);  // nothing held yet
        const Result r = reader.seek_archive(start);
        if (!bytes.empty()) {
            ASSERT_EQ(r, RC_OK);
        }
    }
    // Reads a name field as a header of the given kind would.
    Result name_field(uint32_t length, bool lowercase = false, bool label = false) {
        StoredName stored;
        const Result r = reader.read_name(length, name, &stored);
        if (r <= RC_WARN) {
            NameDecoder names(tables, nullptr);
            names.decode(name, NameOrigin{0, HOST_UNIX, nullptr, 0, &stored, lowercase, label});
        }
        return r;
    }

    TempDir dir;
    std::string path;
    CapturedStream out, err;
    ArchiveReader reader{err.get()};
    CaseTables tables = ascii_tables();
    MemberName name{};
};

TEST_F(Reader, ReadBytesCrossesBlocksAndStopsShortAtTheEnd) {
    const std::string data = counting_bytes(3 * INPUT_BLOCK + 100);
    serve(data, INPUT_BLOCK - 10);
    std::string got(INPUT_BLOCK + 20, '\0');
    ASSERT_EQ(reader.read_bytes(reinterpret_cast<uint8_t *>(got.data()), static_cast<int64_t>(got.size())),
              static_cast<int64_t>(got.size()));
    EXPECT_EQ(got, data.substr(INPUT_BLOCK - 10, got.size()));
    EXPECT_EQ(reader.file_offset(), 2 * INPUT_BLOCK + 10);
    EXPECT_EQ(reader.next_byte(), static_cast<uint8_t>(data[2 * INPUT_BLOCK + 10]));
    ASSERT_EQ(reader.seek_archive(3 * INPUT_BLOCK + 90), RC_OK);
    std::string tail(50, '\0');
    EXPECT_EQ(reader.read_bytes(reinterpret_cast<uint8_t *>(tail.data()), 50), 10);
    EXPECT_EQ(tail.substr(0, 10), data.substr(3 * INPUT_BLOCK + 90));
    EXPECT_EQ(reader.next_byte(), -1);
    EXPECT_EQ(err.take(), "");
}

TEST_F(Reader, SeekInsideTheHeldBlockReadsNothing) {
    const std::string data = counting_bytes(2 * INPUT_BLOCK);
    serve(data, 100);
    EXPECT_EQ(reader.next_byte(), 100 % 251);
    // With the file unreadable, only a seek that needs no read can succeed:
    // the reader's descriptor is closed, and later put back under its number.
    const int fd = reader.fd();
    const int saved = dup(fd);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(close(fd), 0);
    ASSERT_EQ(reader.seek_archive(5000), RC_OK);
    EXPECT_EQ(reader.next_byte(), 5000 % 251);
    ASSERT_EQ(reader.seek_archive(0), RC_OK);
    EXPECT_EQ(reader.next_byte(), 0);
    // The rest of the block is still in hand.
    const uint8_t *held = nullptr;
    EXPECT_EQ(reader.fetch(&held, 2 * INPUT_BLOCK), static_cast<size_t>(INPUT_BLOCK - 1));
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held[0], 1);
    EXPECT_EQ(reader.seek_archive(INPUT_BLOCK + 1), RC_EOF);
    ASSERT_EQ(dup2(saved, fd), fd);
    close(saved);
    ASSERT_EQ(reader.seek_archive(INPUT_BLOCK + 1), RC_OK);
    EXPECT_EQ(reader.file_offset(), INPUT_BLOCK + 1);
    EXPECT_EQ(reader.next_byte(), (INPUT_BLOCK + 1) % 251);
}

// Reading goes back and forth between two places (the central directory
// and the members' headers): the block held before the last seek is kept,
// and reading on from either continues with the block after it.
TEST_F(Reader, SeekBackToTheBlockHeldBeforeReadsNothing) {
    const std::string data = counting_bytes(5 * INPUT_BLOCK + 300);
    serve(data, 10);
    EXPECT_EQ(reader.next_byte(), 10);
    ASSERT_EQ(reader.seek_archive(3 * INPUT_BLOCK + 7), RC_OK);
    EXPECT_EQ(reader.next_byte(), (3 * INPUT_BLOCK + 7) % 251);
    const int fd = reader.fd();
    const int saved = dup(fd);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(close(fd), 0);
    // Both blocks are in hand, whichever was used last.
    for (int64_t at : {int64_t{20}, int64_t{3 * INPUT_BLOCK + 100}, int64_t{INPUT_BLOCK - 1},
                       int64_t{3 * INPUT_BLOCK}}) {
        SCOPED_TRACE(at);
        ASSERT_EQ(reader.seek_archive(at), RC_OK);
        EXPECT_EQ(reader.file_offset(), at);
        EXPECT_EQ(reader.next_byte(), at % 251);
    }
    // A third block needs a read.
    EXPECT_EQ(reader.seek_archive(INPUT_BLOCK + 5), RC_EOF);
    ASSERT_EQ(dup2(saved, fd), fd);
    close(saved);
    // Reading on from a kept block reads the block after it, and from the
    // last block of the file up to its end.
    ASSERT_EQ(reader.seek_archive(INPUT_BLOCK - 2), RC_OK);
    std::string got(4, '\0');
    ASSERT_EQ(reader.read_bytes(reinterpret_cast<uint8_t *>(got.data()), 4), 4);
    EXPECT_EQ(got, data.substr(INPUT_BLOCK - 2, 4));
    ASSERT_EQ(reader.seek_archive(3 * INPUT_BLOCK + 8), RC_OK);
    std::string rest(3 * INPUT_BLOCK, '\0');
    EXPECT_EQ(reader.read_bytes(reinterpret_cast<uint8_t *>(rest.data()), 3 * INPUT_BLOCK), 2 * INPUT_BLOCK + 292);
    EXPECT_EQ(rest.substr(0, 2 * INPUT_BLOCK + 292), data.substr(3 * INPUT_BLOCK + 8));
    ASSERT_EQ(reader.seek_archive(INPUT_BLOCK), RC_OK);
    EXPECT_EQ(reader.next_byte(), INPUT_BLOCK % 251);
    // The file's last block, kept, still ends where the file does.
    ASSERT_EQ(reader.seek_archive(5 * INPUT_BLOCK + 250), RC_OK);
    EXPECT_EQ(reader.read_bytes(reinterpret_cast<uint8_t *>(got.data()), 4), 4);
    EXPECT_EQ(reader.read_bytes(reinterpret_cast<uint8_t *>(rest.data()), 100), 46);
}

TEST_F(Reader, SeekBeforeTheFileStartIsRefused) {
    serve(counting_bytes(100));
    reader.extra_bytes = -1;
    EXPECT_EQ(reader.seek_archive(0), RC_BADERR);
    EXPECT_EQ(err.take(),
              "error [" + path + "]:  attempt to seek before beginning of zipfile\n" + transfer_hint);
}

TEST_F(Reader, SeekBeyondTheDataMeetsTheEnd) {
    serve(counting_bytes(100));
    ASSERT_EQ(reader.seek_archive(150), RC_OK);
    const uint8_t *held = nullptr;
    EXPECT_EQ(reader.fetch(&held, 10), 0u);  // nothing in hand, nothing more to read
    EXPECT_EQ(reader.next_byte(), -1);
    EXPECT_EQ(reader.seek_archive(3 * INPUT_BLOCK), RC_EOF);
}

TEST_F(Reader, SkipWithExtraBytesLandsRightAfterTheField) {
    // 1000 bytes of stub, then at archive offset 20 a 30-byte comment.
    std::string data = std::string(1000, 'S') + std::string(20, 'h') + std::string(30, 'c') + "NEXT";
    data += counting_bytes(INPUT_BLOCK);  // the next block too
    serve(data);
    reader.extra_bytes = 1000;
    ASSERT_EQ(reader.seek_archive(20), RC_OK);
    EXPECT_EQ(reader.skip(30), RC_OK);
    EXPECT_EQ(reader.next_byte(), 'N');
    // A skip across a block edge.
    ASSERT_EQ(reader.seek_archive(0), RC_OK);
    EXPECT_EQ(reader.skip(INPUT_BLOCK + 5), RC_OK);
    EXPECT_EQ(reader.file_offset(), 1000 + INPUT_BLOCK + 5);
    EXPECT_EQ(err.take(), "");
    // A skip past the end of the file gives RC_EOF.
    EXPECT_EQ(reader.skip(3 * INPUT_BLOCK), RC_EOF);
}

struct NameRow {
    size_t length;  // of the stored name
    Result expected;
    bool warns;
};

TEST_F(Reader, LongNamesAreCutTo260) {
    const NameRow rows[] = {{1, RC_OK, false}, {259, RC_OK, false}, {260, RC_OK, false},
                            {261, RC_WARN, true}, {300, RC_WARN, true}};
    for (const NameRow &row : rows) {
        std::string stored;
        for (size_t i = 0; i < row.length; ++i) stored.push_back(static_cast<char>('a' + i % 26));
        serve(stored + "AFTER");
        EXPECT_EQ(name_field(static_cast<uint32_t>(row.length)), row.expected) << row.length;
        const std::string kept = stored.substr(0, 260);
        EXPECT_EQ(std::string(name), kept) << row.length;
        EXPECT_EQ(err.take(),
                  row.warns ? "warning:  filename too long--truncating.\n[ " + kept + " ]\n" : "");
        EXPECT_EQ(reader.next_byte(), 'A') << "the excess is skipped: " << row.length;
    }
}

TEST_F(Reader, EmptyNameFieldGivesTheEmptyName) {
    std::strcpy(name, "previous/output/path");
    serve("xyz");
    EXPECT_EQ(name_field(0), RC_OK);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(reader.next_byte(), 'x');
}

TEST_F(Reader, NameCutByTheEndOfTheFile) {
    serve("abc");
    EXPECT_EQ(name_field(3), RC_OK);
    EXPECT_EQ(name_field(5), RC_EOF);
}

TEST_F(Reader, LowercaseAndVolumeLabelNames) {
    struct Row {
        const char *stored;
        bool lowercase, label;
        const char *expected;
    };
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
        serve(row.stored);
        EXPECT_EQ(name_field(static_cast<uint32_t>(std::strlen(row.stored)), row.lowercase, row.label),
                  RC_OK);
        EXPECT_STREQ(name, row.expected) << row.stored;
    }
}

// Lower-casing replaces only characters that upper-casing leaves alone:
// a code-page lower-case letter stays, its capital is lowered.
TEST_F(Reader, LowercaseNameFollowsTheCodePage) {
    uint8_t upper[256];
    for (int c = 0; c < 256; ++c) upper[c] = static_cast<uint8_t>(c >= 'a' && c <= 'z' ? c - 32 : c);
    upper[0x81] = 0x9A;
    build_case_tables(tables, upper);
    serve("\x9A\x81X");
    EXPECT_EQ(name_field(3, true), RC_OK);
    EXPECT_STREQ(name, "\x81\x81x");
}

TEST_F(Reader, ExtraFieldIsHeldUntilReplaced) {
    serve("0123456789ABCDEF");
    ExtraField field;
    EXPECT_EQ(reader.read_extra(10, field), RC_OK);
    ASSERT_NE(field.data(), nullptr);
    EXPECT_EQ(field.length(), 10u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(field.data()), 10), "0123456789");
    EXPECT_EQ(reader.read_extra(0, field), RC_OK);
    EXPECT_EQ(field.data(), nullptr);
    EXPECT_EQ(field.length(), 0u);
    EXPECT_EQ(reader.next_byte(), 'A');
    ASSERT_EQ(reader.seek_archive(14), RC_OK);
    EXPECT_EQ(reader.read_extra(10, field), RC_OK);  // only 2 bytes are there
    EXPECT_LE(field.length(), 10u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(field.data()), field.length()), "EF");
    ASSERT_EQ(reader.seek_archive(16), RC_OK);
    EXPECT_EQ(reader.read_extra(4, field), RC_EOF);
    EXPECT_EQ(err.take(), "");
}

struct CommentRow {
    std::string stored;
    uint32_t length;  // the length the header claims
    Result expected;
    std::string shown;  // on the output stream
};

TEST_F(Reader, CommentsAreShownAsText) {
    const std::string esc(1, '\x1b');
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
        EXPECT_EQ(reader.show_comment(row.length, out.get()), row.expected) << row.stored;
        EXPECT_EQ(out.take(), row.shown) << row.stored;
        EXPECT_EQ(err.take(), "");
    }
}

// Escapes double a comment's length as shown; the text goes out in pieces
// and a long comment spans several input blocks.
TEST_F(Reader, LongCommentWithEscapesIsShownWhole) {
    std::string stored;
    std::string shown;
    for (int i = 0; i < 60000; ++i) {
        const char c = i % 7 == 0 ? '\x1b' : (i % 5 == 0 ? '\r' : static_cast<char>('a' + i % 26));
        stored.push_back(c);
        if (c == '\x1b')
            shown += "^[";
        else if (c != '\r')
            shown.push_back(c);
    }
    serve(stored + "NEXT");
    EXPECT_EQ(reader.show_comment(static_cast<uint32_t>(stored.size()), out.get()), RC_OK);
    const std::string got = out.take();
    EXPECT_EQ(got.size(), shown.size() + 1);
    EXPECT_EQ(got, shown + "\n");
    EXPECT_EQ(reader.next_byte(), 'N');
}

// Each reader keeps its own buffer and position: two over the same file
// do not disturb each other.
TEST_F(Reader, ReadersAreIndependent) {
    const std::string data = counting_bytes(3 * INPUT_BLOCK);
    serve(data, 10);
    ArchiveReader other(err.get());
    ASSERT_TRUE(other.allocate());
    const int fd = open_read(path.c_str());
    ASSERT_GE(fd, 0);
    other.open(path.c_str(), fd, static_cast<int64_t>(data.size()));
    other.set_window(-INPUT_BLOCK, 0, 0);
    ASSERT_EQ(other.seek_archive(2 * INPUT_BLOCK + 7), RC_OK);
    EXPECT_EQ(other.next_byte(), (2 * INPUT_BLOCK + 7) % 251);
    EXPECT_EQ(reader.next_byte(), 10);
    EXPECT_EQ(other.next_byte(), (2 * INPUT_BLOCK + 8) % 251);
    EXPECT_EQ(reader.file_offset(), 11);
}

}  // namespace
}  // namespace corvix
