// Extended-attribute lists attached to files, and the .LONGNAME attribute
// of a shortened name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "harness.h"
#include "zip_builder.h"
#include "os2/os2.h"

namespace corvix {
namespace {

using corvix_test::TempDir;

std::string le16(uint32_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }
std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

using corvix_test::Fea;
using corvix_test::fea2_list;

using corvix_test::get_attribute;
using corvix_test::user_xattrs_supported;

const uint8_t *bytes(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

class EaList : public ::testing::Test {
protected:
    void SetUp() override {
        if (!user_xattrs_supported(dir_.path())) GTEST_SKIP() << "no user extended attributes here";
    }
    TempDir dir_;
    FileSystemRun fs_;
};

// Every entry becomes "user." + its name; lengths and offsets are checked
// against the list, and a damaged entry ends the walk.
TEST_F(EaList, EntriesBecomeUserAttributesUpToTheFirstDamage) {
    const std::string list = fea2_list({{"A", "1"}, {"B", "2"}});
    std::string wild_offset = list;
    wild_offset.replace(4, 4, le32(0x7FFFFFF0));  // first entry's next offset
    std::string long_name = list;
    long_name[9] = static_cast<char>(200);         // first entry's name length
    std::string huge_total = list;
    huge_total.replace(0, 4, le32(0xFFFFFFFF));
    std::string short_total = list;
    short_total.replace(0, 4, le32(12));           // ends inside the first entry
    struct Row {
        const char *what;
        std::string list;
        uint32_t size;  // the size given, when not the list's own
        bool has_a, has_b;
    };
    const std::vector<Row> rows = {
        {"whole list", list, 0, true, true},
        {"next offset past the end", wild_offset, 0, true, false},
        {"name runs past the end", long_name, 0, false, false},
        {"total larger than the list", huge_total, 0, true, true},
        {"total ends inside the first entry", short_total, 0, false, false},
        {"size cuts the second entry", list, static_cast<uint32_t>(list.size() - 2), true, false},
        {"size below the list header", list, 3, false, false},
    };
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string path = dir_.file("f" + std::to_string(n++));
        corvix_test::write_file(path, "data");
        const uint32_t size = row.size != 0 ? row.size : static_cast<uint32_t>(row.list.size());
        const int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        attach_ea_list(fs_, fd, bytes(row.list), size);
        close(fd);
        EXPECT_EQ(get_attribute(path, "user.A") == "1", row.has_a);
        EXPECT_EQ(get_attribute(path, "user.B") == "2", row.has_b);
        EXPECT_EQ(corvix_test::read_file(path), "data");
    }
}

// The attributes go to the open file, even one no name leads to any more.
TEST_F(EaList, AttributesGoToTheOpenFile) {
    const std::string path = dir_.file("open");
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(rename(path.c_str(), dir_.file("moved").c_str()), 0);
    const std::string list = fea2_list({{"X", "by descriptor"}});
    attach_ea_list(fs_, fd, bytes(list), static_cast<uint32_t>(list.size()));
    close(fd);
    EXPECT_EQ(get_attribute(dir_.file("moved"), "user.X"), "by descriptor");
}

TEST_F(EaList, LongNameAttributeLayout) {
    const std::string d = dir_.file("Document");
    ASSERT_EQ(mkdir(d.c_str(), 0777), 0);
    const int fd = open(d.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    write_long_name(fs_, fd, "Documentation");
    close(fd);
    EXPECT_EQ(get_attribute(d, "user..LONGNAME"), std::string("\xfd\xff\x0d\x00" "Documentation", 17));
}

}  // namespace
}  // namespace corvix
