// One member's reading and checks, driven directly: the local header's
// disagreements with the central entry, the checks of the decoded bytes,
// and the run's report, which settles the held output before each message
// and prints nothing once settling ended the run.
#include "extract/member_decode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "zip_builder.h"

namespace corvix {
namespace {

using corvix_test::CapturedStream;
using corvix_test::crc32_of;
using corvix_test::TempDir;
using corvix_test::ZipBuilder;
using corvix_test::ZipMember;

// Held output that is only counted: how often it was settled, and whether
// settling it ends the run.
struct CountedHeldOutput final : HeldOutput {
    int settled = 0;
    bool ends_run = false;
    bool settle_held() override {
        ++settled;
        return !ends_run;
    }
};

class MemberDecodeTest : public ::testing::Test {
protected:
    // Testing, talking through the captured streams (before the parts that
    // keep them are made).
    static Settings testing_settings(const CapturedStream &out, const CapturedStream &err) {
        Settings settings = corvix_test::captured_settings(out, err);
        settings.options.test_only = 1;
        return settings;
    }
    void SetUp() override {
        ASSERT_TRUE(reader_.allocate());
        ASSERT_TRUE(sink_.allocate());
    }
    void TearDown() override { reader_.close(); }

    // Opens an archive of the one member `m` and reads its central entry
    // into member_, as pass 1 leaves it.
    void open_member(const ZipMember &m) {
        reader_.close();
        ZipBuilder zb;
        zb.members.push_back(m);
        const std::string path = zb.write(dir_.file("one.zip"));
        const int fd = open_read(path.c_str());
        ASSERT_GE(fd, 0);
        reader_.open(path.c_str(), fd, static_cast<int64_t>(zb.build().size()));
        EndRecordSearch found;
        ASSERT_EQ(find_end_record(reader_, reader_.size(), true, &found), RC_OK);
        ASSERT_EQ(reader_.seek_archive(static_cast<int64_t>(found.record.cd_offset)), RC_OK);
        CentralCursor cursor(reader_, found.record.total_entries, found.record.directory_end);
        CentralCursor::Entry entry;
        ASSERT_EQ(cursor.next(entry, false, names_), CentralCursor::Step::entry);
        complete_entry(entry.info, entry.header, 0);
        member_.entry = entry.info;
        central_name_ = entry.name;
        stored_name_ = entry.stored_name;
    }
    Located locate() {
        Result end_result = RC_OK;
        return decode_.locate_local_header(&end_result, central_name_, stored_name_);
    }
    // The sink as a member of `data` leaves it when `declared` bytes were due.
    void decoded(const std::string &data, uint64_t declared) {
        sink_.begin_member(-1, false, member_.name, declared);
        sink_.put(reinterpret_cast<const uint8_t *>(data.data()), data.size());
    }

    TempDir dir_;
    CapturedStream out_, err_;
    Settings settings_ = testing_settings(out_, err_);
    CaseTables tables_{};  // (the names are kept as stored: no case to fold)
    NameDecoder names_{tables_, nullptr};
    ArchiveReader reader_{err_.get()};
    DecodeWorkspace work_;
    Passwords passwords_;
    CountedHeldOutput held_;
    RunReport report_{settings_, held_};
    OutputSink sink_{settings_, &report_};
    Member member_;
    AesField central_aes_{};
    std::string central_name_, stored_name_;
    Result archive_result_ = RC_OK;
    Result member_result_ = RC_OK;
    int member_ordinal_ = 0;
    unsigned long skipped_ = 0, locked_ = 0;
    int locked_in_pass2_ = 0;
    MemberDecode decode_{settings_, reader_, names_, work_, passwords_, report_, member_, central_aes_, sink_,
                         MemberDecodeCounts{archive_result_, member_result_, member_ordinal_, skipped_, locked_,
                                            locked_in_pass2_}};
};

// Each field of a local header that would read the member otherwise, or
// says another thing of it, is named with its local value; a member is
// still read as its central entry says.  Fields that leave their value to
// the central directory (a data descriptor's zeros) agree.
TEST_F(MemberDecodeTest, LocalHeaderDisagreementsAreNamedWithTheirLocalValues) {
    const std::string data = "twelve bytes";
    struct Row {
        const char *what;
        void (*poke)(ZipMember &);
        std::string differences;  // empty: the headers agree
    };
    const std::vector<Row> rows = {
        {"agreeing", [](ZipMember &) {}, ""},
        {"method", [](ZipMember &m) { m.local_method = 8; }, "method 8"},
        {"compressed size", [](ZipMember &m) { m.local_csize = 5; }, "compressed size 5"},
        {"size", [](ZipMember &m) { m.local_ucsize = 7; }, "size 7"},
        {"CRC", [](ZipMember &m) { m.local_crc = 0x1234abcd; }, "CRC 1234abcd"},
        {"name", [](ZipMember &m) { m.local_name = "other.txt"; }, "name other.txt"},
        {"two fields", [](ZipMember &m) {
             m.local_method = 8;
             m.local_crc = 1;
         }, "method 8, CRC 00000001"},
        {"data descriptor's zeros", [](ZipMember &m) { m.data_descriptor = true; }, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ZipMember m;
        m.name = "a.txt";
        m.data = data;
        row.poke(m);
        archive_result_ = RC_OK;
        open_member(m);
        ASSERT_EQ(locate(), Located::found);
        const std::string expected =
            row.differences.empty()
                ? ""
                : "warning:  file #0:  local header of a.txt disagrees with the central directory (" +
                      row.differences + ")\n";
        EXPECT_EQ(err_.take(), expected);
        EXPECT_EQ(archive_result_, row.differences.empty() ? RC_OK : RC_WARN);
        // Read as the central entry says.
        EXPECT_EQ(member_.local.method, 0);
        EXPECT_EQ(member_.local.crc, crc32_of(data));
        EXPECT_EQ(member_.local.csize, data.size());
        EXPECT_STREQ(member_.name, "a.txt");
    }
}

// A message waits for the held output; once settling it ended the run,
// nothing more is printed and a bad field stops the pass.
TEST_F(MemberDecodeTest, MessagesFollowTheHeldOutputAndStopWithTheRun) {
    ZipMember m;
    m.name = "a.txt";
    m.data = "some bytes";
    m.local_method = 8;
    open_member(m);
    EXPECT_EQ(locate(), Located::found);
    EXPECT_EQ(held_.settled, 1);
    EXPECT_NE(err_.take(), "");

    held_.ends_run = true;
    open_member(m);
    EXPECT_EQ(locate(), Located::found);
    EXPECT_EQ(held_.settled, 2);
    EXPECT_EQ(err_.take(), "");
    EXPECT_TRUE(decode_.field_failed(RC_ERR, "extra field", "local", "a.txt"));
    EXPECT_EQ(err_.take(), "");
}

// The checks of what was decoded: the length first (whatever the CRC),
// then the CRC; a passing member's test line ends with " OK".  Quietly,
// a failure names the member.
TEST_F(MemberDecodeTest, LengthIsCheckedBeforeTheCrc) {
    const std::string data = "the member's bytes";
    struct Row {
        const char *what;
        std::string produced;
        uint32_t crc;
        int quiet;
        std::string out, err;
        Result result;
    };
    const uint32_t right = crc32_of(data);
    char bad_crc[80];
    std::snprintf(bad_crc, sizeof bad_crc, " bad CRC %08lx  (should be %08lx)\n", static_cast<unsigned long>(right),
                  static_cast<unsigned long>(right ^ 1));
    char padded_name[40];
    std::snprintf(padded_name, sizeof padded_name, "%-22s ", "a.txt");
    const std::vector<Row> rows = {
        {"right", data, right, 0, " OK\n", "", RC_OK},
        {"bad CRC", data, right ^ 1, 0, "", bad_crc, RC_ERR},
        {"short, CRC of its bytes", data.substr(0, 5), crc32_of(data.substr(0, 5)), 0, "",
         " bad length 5  (should be 18)\n", RC_ERR},
        {"bad CRC, quietly", data, right ^ 1, 1, "", std::string(padded_name) + bad_crc, RC_ERR},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        settings_.options.quiet = row.quiet;
        std::strcpy(member_.name, "a.txt");
        member_.local.crc = row.crc;
        member_result_ = RC_OK;
        decoded(row.produced, data.size());
        EXPECT_FALSE(decode_.check_member(data.size(), true));
        EXPECT_EQ(out_.take(), row.out);
        EXPECT_EQ(err_.take(), row.err);
        EXPECT_EQ(member_result_, row.result);
    }
}

}  // namespace
}  // namespace corvix
