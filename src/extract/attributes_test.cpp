// What closing a member's output file applies: the extended attributes its
// extra field carries, the time stamp and the permissions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "extract/extract.h"
#include "harness.h"
#include "zip_builder.h"

namespace corvix {
namespace {

using corvix_test::crc32_of;
using corvix_test::deflate_raw;
using corvix_test::dos_date;
using corvix_test::dos_time;
using corvix_test::TempDir;

// Bytes go out lowest first. The braces list two characters, so a zero byte stays in the string
// instead of ending it: le32(0x7FFFFFF0) gives F0 FF FF 7F.
std::string le16(uint32_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }
std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

using corvix_test::Fea;
using corvix_test::fea2_list;

// An extra field starting with an extended-attribute block.
std::string ea_block(const std::string &list, uint16_t method) {
    // Only method 8 deflates; with any other number the list goes in as it is. The CRC on the next
    // line covers the uncompressed list either way, since decompress_extra_block checks it after
    // expanding.
    const std::string data = method == 8 ? deflate_raw(list) : list;
    const std::string carrier = le16(method) + le32(crc32_of(list)) + data;
    // The block's size counts the 4-byte list size and the carrier, but not the ID or itself.
    // Offsets from the block's start are: ID 0, size 2, list size 4, method 8, CRC 10, data 14.
    // The damage test edits blocks by these numbers.
    return le16(EA_BLOCK_ID) + le16(static_cast<uint32_t>(4 + carrier.size())) +
           le32(static_cast<uint32_t>(list.size())) + carrier;
}

using corvix_test::get_attribute;
using corvix_test::user_xattrs_supported;

using corvix_test::local_mtime;

using corvix_test::CapturedStream;

// Whether a descriptor is still open.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Holds one member and what finishing its file needs, with both message streams captured. context_
// keeps references to settings_, fs_, paths_ and work_, so it is declared after them, and a test
// that changes settings_.options changes what the next call sees.
class Attributes : public ::testing::Test {
protected:
    Attributes() {
        settings_.io.out = out_.get();
        settings_.io.err = err_.get();
        member_.time.dos_date = dos_date(2001, 9, 14);
        // DOS times count seconds in steps of two, so the even 32 comes back exactly.
        member_.time.dos_time = dos_time(17, 45, 32);
    }
    // Writes a file through an open descriptor and finishes it as the driver
    // does, returning what finish_output_file wrote on the output stream.
    std::string extract_and_close(const std::string &path, const std::string &extra) {
        EXPECT_LE(path.size(), static_cast<size_t>(MEMBER_NAME_CAPACITY));
        std::memcpy(member_.name, path.c_str(), path.size() + 1);
        // Drops the block of an earlier call, so that an empty `extra` means a member without an
        // extra field.
        member_.extra.release();
        if (!extra.empty()) {
            // The block is handed over through adopt and not freed here.
            uint8_t *block = static_cast<uint8_t *>(std::malloc(extra.size()));
            std::memcpy(block, extra.data(), extra.size());
            member_.extra.adopt(block, static_cast<uint32_t>(extra.size()));
        }
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, "data", 4), 4);
        // Comes after the write, because a later write would replace the time stamp that finishing
        // sets.
        finish_output_file(context_, member_, fd);
        EXPECT_TRUE(is_open(fd)) << "the driver, not the finishing, closes the file";
        close(fd);
        return out_.take();
    }

    TempDir dir_;
    CapturedStream out_, err_;
    Settings settings_;
    FileSystemRun fs_;
    PathBuilder paths_;
    DecodeWorkspace work_;
    OutputContext context_{settings_, fs_, paths_, work_, "test.zip"};
    Member member_;
};

TEST_F(Attributes, AttributeListsStoredAndDeflatedBecomeUserAttributes) {
    if (!user_xattrs_supported(dir_.path())) GTEST_SKIP() << "no user extended attributes here";
    const std::string icon(3000, '\x7e');
    // The value's length is given because it contains a zero byte; taken as a C string it would
    // end after three bytes.
    const std::vector<Fea> entries = {{".SUBJECT", std::string("\xfd\xff\x05\x00notes", 9)}, {".ICON", icon}};
    const std::string list = fea2_list(entries);
    struct Row {
        uint16_t method;
        int quiet;
        int test_only;
        std::string message;
    };
    // The number printed is read from the first four bytes of the expanded list, not from the
    // block's list size, so this also checks that the list came through.
    const std::string message = " (" + std::to_string(list.size()) + " bytes EA's)";
    // Quiet 2 and test_only silence the message only: restore_extended_attributes attaches the
    // list before it looks at either option, so the loop expects both attributes in every row.
    const std::vector<Row> rows = {
        {0, 0, 0, message}, {8, 0, 0, message}, {8, 1, 0, message}, {0, 2, 0, ""}, {8, 0, 1, ""}};
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE("method " + std::to_string(row.method) + " quiet " + std::to_string(row.quiet));
        settings_.options.quiet = row.quiet;
        settings_.options.test_only = row.test_only;
        // Each row gets a new file. O_TRUNC empties a file but keeps its extended attributes, so a
        // reused one could pass on the previous row's.
        const std::string path = dir_.file("f" + std::to_string(n++));
        EXPECT_EQ(extract_and_close(path, ea_block(list, row.method)), row.message);
        EXPECT_EQ(err_.take(), "");
        int error;
        EXPECT_EQ(get_attribute(path, "user..SUBJECT", &error), entries[0].value);
        EXPECT_EQ(get_attribute(path, "user..ICON", &error), icon);
    }
}

// Restoring works on a directory too, as for a directory member.
TEST_F(Attributes, AttributesAreRestoredOnADirectory) {
    if (!user_xattrs_supported(dir_.path())) GTEST_SKIP() << "no user extended attributes here";
    const std::string list = fea2_list({{"DIR", "listed"}});
    const std::string extra = ea_block(list, 8);
    uint8_t *block = static_cast<uint8_t *>(std::malloc(extra.size()));
    std::memcpy(block, extra.data(), extra.size());
    member_.extra.adopt(block, static_cast<uint32_t>(extra.size()));
    const std::string d = dir_.file("sub");
    ASSERT_EQ(mkdir(d.c_str(), 0777), 0);
    // A directory cannot be opened for writing, so extract_and_close does not serve here and the
    // restoring step is called directly on a read-only descriptor.
    const int fd = open(d.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    restore_extended_attributes(context_, fd, member_.extra);
    close(fd);
    EXPECT_EQ(out_.take(), " (" + std::to_string(list.size()) + " bytes EA's)");
    int error;
    EXPECT_EQ(get_attribute(d, "user.DIR", &error), "listed");
}

TEST_F(Attributes, DamagedAttributeListsAreNotApplied) {
    if (!user_xattrs_supported(dir_.path())) GTEST_SKIP() << "no user extended attributes here";
    const std::string list = fea2_list({{"A", "1"}, {"B", "2"}});
    std::string bad_crc = ea_block(list, 0);
    // Offset 10 is the lowest byte of the stored CRC: ID 2, size 2, list size 4 and method 2 come
    // before it.
    bad_crc[10] ^= 1;
    // This list and the next two are damaged before ea_block computes the CRC, so the CRC matches
    // and the damage reaches the code that walks the list.
    std::string wild_offset = list;
    wild_offset.replace(4, 4, le32(0x7FFFFFF0));  // first entry's next offset
    std::string long_name = list;
    long_name[9] = static_cast<char>(200);  // first entry's name length
    std::string huge_total = list;
    huge_total.replace(0, 4, le32(0xFFFFFFFF));
    struct Row {
        const char *what;
        std::string extra;
        bool has_a, has_b;
    };
    // Entries in front of the damage still count: a wild next offset loses B but keeps A. The
    // block cut to 12 bytes has 4 bytes of carrier left, fewer than the 6 of its method and CRC.
    const std::vector<Row> rows = {
        {"bad CRC", bad_crc, false, false},
        {"next offset past the end", ea_block(wild_offset, 0), true, false},
        {"name runs past the end", ea_block(long_name, 0), false, false},
        {"total larger than the list", ea_block(huge_total, 0), true, true},
        {"block cut short", ea_block(list, 0).substr(0, 12), false, false},
        {"stated size far beyond the carrier",
         [&] {
             std::string b = ea_block(list, 8);
             // Refused before anything is allocated: a 16-bit block size leaves at most 65531
             // bytes of carrier, and 65531 * 1032 is about 67.6 million, far below this size.
             b.replace(4, 4, le32(0xFFFFFFF0));
             return b;
         }(),
         false, false},
    };
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string path = dir_.file("d" + std::to_string(n++));
        extract_and_close(path, row.extra);
        // Emptied without a check, as only some kinds of damage write a message.
        err_.take();
        int error;
        EXPECT_EQ(get_attribute(path, "user.A", &error) == "1", row.has_a);
        EXPECT_EQ(get_attribute(path, "user.B", &error) == "2", row.has_b);
        EXPECT_EQ(corvix_test::read_file(path), "data");
    }
}

TEST_F(Attributes, ClosedFilesGetTimeAndPermissions) {
    // The mask is fixed so that the expected modes do not depend on the caller's: 0666 becomes
    // 0640, 0444 becomes 0440, and 0754 and 0777 both become 0750. It belongs to the whole
    // process, hence the restoring at the end.
    const mode_t saved_mask = umask(027);
    struct Row {
        const char *what;
        uint32_t host;
        uint32_t external;
        uint32_t file_attributes;
        uint32_t mode;  // expected permissions
    };
    // The Unix mode is the upper half of the external attributes. In the last row that half is 0,
    // so prepare_output_file leaves it unset and the read-only bit in file_attributes 0x21
    // decides.
    const std::vector<Row> rows = {
        {"DOS, writable", HOST_MSDOS, 0x20, 0x20, 0666u & ~027u},
        {"DOS, read-only", HOST_MSDOS, 0x21, 0x21, 0444u & ~027u},
        {"Unix 0754", HOST_UNIX, 0100754u << 16, 0x20, 0750u},
        {"Unix set-id bits dropped", HOST_UNIX, 0106777u << 16, 0x20, 0750u},
        {"Unix without a mode", HOST_UNIX, 0x01, 0x21, 0444u & ~027u},
    };
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        member_.entry.host_system = row.host;
        member_.entry.external_attributes = row.external;
        member_.entry.file_attributes = row.file_attributes;
        const std::string path = dir_.file("m" + std::to_string(n++));
        EXPECT_EQ(extract_and_close(path, ""), "");
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // The mask 07777 takes in the set-id and sticky bits, so a set-id bit that survived from
        // 0106777 would show.
        EXPECT_EQ(st.st_mode & 07777, row.mode);
        struct tm t = local_mtime(path);
        EXPECT_EQ(t.tm_year + 1900, 2001);
        EXPECT_EQ(t.tm_hour, 17);
        EXPECT_EQ(t.tm_sec, 32);
    }
    umask(saved_mask);
}

}  // namespace
}  // namespace corvix
