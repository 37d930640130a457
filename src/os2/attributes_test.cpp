// Extended attributes, file times, permissions and the age test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "extract/extract.h"
#include "harness.h"
#include "os2/os2.h"
#include "zip_builder.h"

namespace corvix {
namespace {

using corvix_test::crc32_of;
using corvix_test::deflate_raw;
using corvix_test::dos_date;
using corvix_test::dos_time;
using corvix_test::TempDir;

// Writes the low byte first and drops bits above 16, so 0x5455 becomes the bytes 55 54. The braced
// list builds the string from two chars, which keeps a zero byte that a C string would end at.
std::string le16(uint32_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }
std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

// The name's length goes into one byte and the value's into two, so an entry made from this can
// describe at most 255 and 65535 bytes.
struct Fea {
    std::string name;
    std::string value;
};

// An FEA2LIST with the given entries.
std::string fea2_list(const std::vector<Fea> &entries) {
    std::string body;
    // Each entry is padded to a multiple of four before its size is known as the offset of the
    // next. For {"A", "1"} the 8-byte header, name, NUL and value make 11 bytes, padded to 12, so
    // its next offset is 12.
    for (size_t i = 0; i < entries.size(); ++i) {
        const Fea &e = entries[i];
        std::string entry = le32(0) + '\0' + static_cast<char>(e.name.size()) +
                            le16(static_cast<uint32_t>(e.value.size())) + e.name + '\0' + e.value;
        while (entry.size() % 4 != 0) entry += '\0';
        // The last entry keeps offset 0, which ends the list.
        if (i + 1 < entries.size()) entry.replace(0, 4, le32(static_cast<uint32_t>(entry.size())));
        body += entry;
    }
    // The total counts its own four bytes: two 12-byte entries give 28.
    return le32(static_cast<uint32_t>(4 + body.size())) + body;
}

// An extra field starting with an extended-attribute block.
std::string ea_block(const std::string &list, uint16_t method) {
    // Method 8 deflates the list; with another method the bytes go in as they are, whatever number
    // the header then states.
    const std::string data = method == 8 ? deflate_raw(list) : list;
    // The CRC covers the unpacked list, so it is the same for both methods.
    const std::string carrier = le16(method) + le32(crc32_of(list)) + data;
    // The block size leaves out the ID and the size field itself. The resulting offsets are 4 for
    // the list size, 8 for the method, 10 for the CRC and 14 for the data; the damage tests patch
    // bytes by these offsets.
    return le16(EA_BLOCK_ID) + le16(static_cast<uint32_t>(4 + carrier.size())) +
           le32(static_cast<uint32_t>(list.size())) + carrier;
}

// An empty result can mean a failed call or an empty value; *error tells them apart, being 0 on
// success and errno otherwise.
std::string get_attribute(const std::string &path, const std::string &name, int *error) {
    // Larger than the 65535 bytes a 16-bit value length can state, so no value from a list is too
    // long for the buffer.
    std::vector<char> value(70000);
    ssize_t n = getxattr(path.c_str(), name.c_str(), value.data(), value.size());
    *error = n < 0 ? errno : 0;
    return n < 0 ? std::string() : std::string(value.data(), static_cast<size_t>(n));
}

// Tries a real attribute on a scratch file in the test's own directory, because support depends on
// the file system there. Tests that read attributes back skip themselves when this fails.
bool user_xattrs_supported(const std::string &dir) {
    const std::string probe = dir + "/.xattr-probe";
    corvix_test::write_file(probe, "");
    const bool ok = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    unlink(probe.c_str());
    return ok;
}

// Breaks the time down in the process's time zone, since DOS stamps hold local time without naming
// a zone.
struct tm local_mtime(const std::string &path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    struct tm t;
    localtime_r(&st.st_mtime, &t);
    return t;
}

// The extraction code works on global variables, so the fixture gives each test fresh values and
// owns the storage that some of them point to.
class Attributes : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(build_crc32_table());
        option_settings = OptionSettings{};
        entry_ = EntryInfo{};
        // The global points into the fixture, so a test can change entry_ directly and the code
        // under test sees it.
        current_entry = &entry_;
        archive_name = "test.zip";
        local_header = LocalHeader{};
        // The default member time, 14 September 2001, 17:45:32. ClosedFilesGetTimeAndPermissions
        // expects exactly this on its files; the age test sets its own.
        local_header.mod_date = dos_date(2001, 9, 14);
        local_header.mod_time = dos_time(17, 45, 32);
        extra_field = nullptr;
        extra_field_length = 0;
    }
    void TearDown() override {
        // The fixture's members are about to be destroyed, so the globals must let go of them
        // first.
        current_entry = nullptr;
        extra_field = nullptr;
        extra_field_length = 0;
        archive_name = nullptr;
    }
    // Writes a file through the sink's descriptor and closes it as the
    // driver does, returning the standard output of close_output_file.
    std::string extract_and_close(const std::string &path, const std::string &extra) {
        // The extra byte copies the terminating NUL. The path must fit in member_name.
        std::memcpy(member_name, path.c_str(), path.size() + 1);
        // The copy lives in the fixture because extra_field points into it and stays set after
        // this method returns; a pointer into a caller's temporary would dangle.
        extra_ = extra;
        extra_field = extra_.empty() ? nullptr : reinterpret_cast<uint8_t *>(extra_.data());
        extra_field_length = static_cast<uint32_t>(extra_.size());
        output_sink.out_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        EXPECT_GE(output_sink.out_fd, 0);
        EXPECT_EQ(write(output_sink.out_fd, "data", 4), 4);
        // Capture starts only after the file is open and written, so the returned text is that of
        // the close step alone.
        testing::internal::CaptureStdout();
        close_output_file();
        // The sink must give up its descriptor, or the next extraction could act on a closed
        // number.
        EXPECT_EQ(output_sink.out_fd, -1);
        return testing::internal::GetCapturedStdout();
    }

    TempDir dir_;
    EntryInfo entry_;
    std::string extra_;
};

TEST_F(Attributes, EaBlockSizeLooksAtTheFirstBlockOnly) {
    const std::string block = ea_block(fea2_list({{"X", "y"}}), 0);
    // A well-formed block with another ID and five data bytes. Placed in front, it hides the
    // attribute block, and the expected size is then 0.
    const std::string other = le16(0x5455) + le16(5) + "\x01\x02\x03\x04\x05";
    const std::string later = other + block;
    // Seven bytes end inside the list size, which takes up offsets 4 to 7, so there is no complete
    // number to return.
    const std::string truncated = block.substr(0, 7);
    EXPECT_EQ(ea_block_size(reinterpret_cast<const uint8_t *>(block.data()), static_cast<uint32_t>(block.size())),
              fea2_list({{"X", "y"}}).size());
    EXPECT_EQ(ea_block_size(reinterpret_cast<const uint8_t *>(later.data()), static_cast<uint32_t>(later.size())), 0u);
    EXPECT_EQ(ea_block_size(reinterpret_cast<const uint8_t *>(truncated.data()), 7), 0u);
    EXPECT_EQ(ea_block_size(nullptr, 0), 0u);
}

TEST_F(Attributes, AttributeListsStoredAndDeflatedBecomeUserAttributes) {
    if (!user_xattrs_supported(dir_.path())) GTEST_SKIP() << "no user extended attributes here";
    // A long run of one byte deflates to far less than 3000 bytes, so the packed and unpacked
    // sizes clearly differ.
    const std::string icon(3000, '\x7e');
    // The explicit length of 9 is needed because the value contains a NUL: two type bytes, two
    // length bytes and five of text.
    const std::vector<Fea> entries = {{".SUBJECT", std::string("\xfd\xff\x05\x00notes", 9)},
                                      {".ICON", icon}};
    const std::string list = fea2_list(entries);
    struct Row {
        uint16_t method;
        int quiet;
        int test_only;
        std::string message;
    };
    // The message states the unpacked size, so both methods print the same number. The entries
    // take 28 and 3016 bytes after padding, which with the 4-byte total makes 3048.
    const std::string message = " (" + std::to_string(list.size()) + " bytes EA's)";
    // Quiet level 1 still prints the message, while level 2 or test_only suppresses it. The
    // attributes are expected in all of these rows: the settings change the message only.
    const std::vector<Row> rows = {{0, 0, 0, message}, {8, 0, 0, message}, {8, 1, 0, message},
                                   {0, 2, 0, ""},      {8, 0, 1, ""}};
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE("method " + std::to_string(row.method) + " quiet " + std::to_string(row.quiet));
        option_settings.quiet = row.quiet;
        option_settings.test_only = row.test_only;
        // A new file for each row, so attributes left by an earlier row can't satisfy the checks.
        const std::string path = dir_.file("f" + std::to_string(n++));
        EXPECT_EQ(extract_and_close(path, ea_block(list, row.method)), row.message);
        int error;
        // The double dot is the "user." prefix followed by a name that starts with a dot itself.
        EXPECT_EQ(get_attribute(path, "user..SUBJECT", &error), entries[0].value);
        EXPECT_EQ(get_attribute(path, "user..ICON", &error), icon);
    }
}

TEST_F(Attributes, DamagedAttributeListsAreNotApplied) {
    if (!user_xattrs_supported(dir_.path())) GTEST_SKIP() << "no user extended attributes here";
    const std::string list = fea2_list({{"A", "1"}, {"B", "2"}});
    std::string bad_crc = ea_block(list, 0);
    // Offset 10 is the first CRC byte; flipping one bit leaves the list intact but no longer
    // matching.
    bad_crc[10] ^= 1;
    // The next three lists are changed before ea_block computes their CRC. The checksum therefore
    // matches, and the damage reaches the code that walks the entries.
    std::string wild_offset = list;
    wild_offset.replace(4, 4, le32(0x7FFFFFF0));  // first entry's next offset
    std::string long_name = list;
    long_name[9] = static_cast<char>(200);         // first entry's name length
    std::string huge_total = list;
    huge_total.replace(0, 4, le32(0xFFFFFFFF));
    struct Row {
        const char *what;
        std::string extra;
        bool has_a, has_b;
    };
    // The walk sets attributes as it goes, so a bad next offset loses only B, while a bad first
    // name length loses both: 8 + 200 + 1 + 1 bytes can't fit in a 28-byte list. An overlarge
    // total costs nothing, as the real size limits it. Cutting the block to 12 bytes ends it
    // inside the CRC.
    const std::vector<Row> rows = {
        {"bad CRC", bad_crc, false, false},
        {"next offset past the end", ea_block(wild_offset, 0), true, false},
        {"name runs past the end", ea_block(long_name, 0), false, false},
        {"total larger than the list", ea_block(huge_total, 0), true, true},
        {"block cut short", ea_block(list, 0).substr(0, 12), false, false},
        {"stated size far beyond the carrier", [&] {
             std::string b = ea_block(list, 8);
             // Replaces the unpacked list size at offset 4 with nearly 4 GiB, while the deflated
             // data stays small.
             b.replace(4, 4, le32(0xFFFFFFF0));
             return b;
         }(), false, false},
    };
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string path = dir_.file("d" + std::to_string(n++));
        // Keeps warnings out of the test output; their wording is not checked.
        testing::internal::CaptureStderr();
        extract_and_close(path, row.extra);
        testing::internal::GetCapturedStderr();
        int error;
        // A missing attribute reads as an empty string, so one comparison covers both presence and
        // value.
        EXPECT_EQ(get_attribute(path, "user.A", &error) == "1", row.has_a);
        EXPECT_EQ(get_attribute(path, "user.B", &error) == "2", row.has_b);
        // Damaged attributes must not cost the member its data.
        EXPECT_EQ(corvix_test::read_file(path), "data");
    }
}

TEST_F(Attributes, LongNameAttributeLayout) {
    if (!user_xattrs_supported(dir_.path())) GTEST_SKIP() << "no user extended attributes here";
    const std::string d = dir_.file("Document");
    ASSERT_EQ(mkdir(d.c_str(), 0777), 0);
    // The path is passed with a trailing slash, yet the attribute must land on the directory
    // itself.
    write_long_name_ea((d + "/").c_str(), "Documentation");
    int error;
    // The first four bytes need an explicit length because of the NUL: FD FF, then 13 as a 16-bit
    // length for the 13 letters of the name.
    EXPECT_EQ(get_attribute(d, "user..LONGNAME", &error), std::string("\xfd\xff\x0d\x00", 4) + "Documentation");
}

TEST_F(Attributes, TimesAndDosReadOnlyBit) {
    const std::string path = dir_.file("t");
    corvix_test::write_file(path, "x");
    ASSERT_EQ(chmod(path.c_str(), 0664), 0);
    // A known access time that must survive.
    struct timespec times[2] = {{1000000000, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

    // Attribute word 0x20 has the read-only bit clear, so the mode checked below must still be
    // 0664.
    EXPECT_EQ(set_path_times(path.c_str(), dos_date(2001, 9, 14), dos_time(17, 45, 33), 0x20), 0);
    struct tm t = local_mtime(path);
    EXPECT_EQ(t.tm_year + 1900, 2001);
    EXPECT_EQ(t.tm_mon + 1, 9);
    EXPECT_EQ(t.tm_mday, 14);
    EXPECT_EQ(t.tm_hour, 17);
    EXPECT_EQ(t.tm_min, 45);
    EXPECT_EQ(t.tm_sec, 32);  // two-second steps
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_atime, 1000000000);
    EXPECT_EQ(st.st_mode & 07777, 0664u);

    // 0x21 adds the read-only bit, which removes the write bits from the present mode: 0664
    // becomes 0444.
    EXPECT_EQ(set_path_times(path.c_str(), dos_date(1999, 12, 31), dos_time(23, 59, 58), 0x21), 0);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_EQ(local_mtime(path).tm_year + 1900, 1999);

    EXPECT_NE(set_path_times(dir_.file("missing").c_str(), dos_date(2000, 1, 1), 0, -1), 0);
}

TEST_F(Attributes, ClosedFilesGetTimeAndPermissions) {
    // A fixed mask makes the expected modes independent of the environment. It belongs to the
    // whole process, so it is put back at the end.
    const mode_t saved_mask = umask(027);
    struct Row {
        const char *what;
        uint32_t host;
        uint32_t external;
        uint32_t file_attributes;
        uint32_t mode;  // expected permissions
    };
    // A Unix mode sits in the upper 16 bits of the external attributes. 0754 under mask 027 gives
    // 0750, and 0106777 first loses its file type and set-id bits, then gives 0750 as well. With
    // those upper bits zero, the DOS word decides: 0x21 gives 0444 & ~027, or 0440.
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
        // These must be in place before the file is closed, since closing is when time and
        // permissions are applied.
        entry_.host_system = row.host;
        entry_.external_attributes = row.external;
        entry_.file_attributes = row.file_attributes;
        const std::string path = dir_.file("m" + std::to_string(n++));
        EXPECT_EQ(extract_and_close(path, ""), "");
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, row.mode);
        struct tm t = local_mtime(path);
        EXPECT_EQ(t.tm_year + 1900, 2001);
        EXPECT_EQ(t.tm_hour, 17);
        EXPECT_EQ(t.tm_sec, 32);
    }
    umask(saved_mask);
}

TEST_F(Attributes, ExistingFileStatusComparesDosTimeStamps) {
    const std::string path = dir_.file("e");
    corvix_test::write_file(path, "x");
    // Takes calendar values in local time, as the DOS stamp does. An ASSERT that fails in here
    // leaves only the lambda, not the test.
    auto set_local_mtime = [&](int year, int month, int day, int hour, int minute, int second) {
        struct tm t {};
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        t.tm_hour = hour;
        t.tm_min = minute;
        t.tm_sec = second;
        // Lets mktime find out whether daylight saving time applies, so the hour reads back as
        // given.
        t.tm_isdst = -1;
        struct timespec times[2] = {{0, UTIME_OMIT}, {mktime(&t), 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    struct Row {
        int file[6];
        int expected;
    };
    local_header.mod_date = dos_date(2000, 6, 15);
    local_header.mod_time = dos_time(10, 20, 30);
    // Expected is 1 for a file at least as new as the member and 0 for an older one. Seconds are
    // halved, so 30 and 31 both give 15 while 28 gives 14. The date outweighs the time of day:
    // midnight on 16 June is newer than 10:20:30 on the 15th.
    const std::vector<Row> rows = {
        {{2000, 6, 15, 10, 20, 30}, 1},  // the same time stamp
        {{2000, 6, 15, 10, 20, 31}, 1},  // same two-second step
        {{2000, 6, 15, 10, 20, 28}, 0},
        {{1999, 12, 31, 23, 59, 59}, 0},
        {{2050, 1, 1, 0, 0, 0}, 1},
        {{1975, 1, 1, 0, 0, 0}, 0},
        {{2000, 6, 16, 0, 0, 0}, 1},
    };
    for (const Row &row : rows) {
        set_local_mtime(row.file[0], row.file[1], row.file[2], row.file[3], row.file[4], row.file[5]);
        EXPECT_EQ(existing_file_status(path.c_str()), row.expected) << row.file[0] << "-" << row.file[1]
                                                                   << "-" << row.file[2] << " "
                                                                   << row.file[3] << ":" << row.file[4]
                                                                   << ":" << row.file[5];
    }
    // A third result, -1, means that nothing stands at the path.
    EXPECT_EQ(existing_file_status(dir_.file("missing").c_str()), -1);
    // A link counts as what stands at the path, even when it leads nowhere.
    ASSERT_EQ(symlink("nowhere", dir_.file("link").c_str()), 0);
    EXPECT_NE(existing_file_status(dir_.file("link").c_str()), -1);
}

}  // namespace
}  // namespace corvix
