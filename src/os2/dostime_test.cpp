// MS-DOS time stamps and attribute words on files: the time and
// permissions they set, and the age of an existing file against them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "harness.h"
#include "os2/os2.h"
#include "zip_builder.h"

namespace corvix {
namespace {

using corvix_test::dos_date;
using corvix_test::dos_time;
using corvix_test::TempDir;

using corvix_test::local_mtime;

// Leaves the UTC fields as MemberTime sets them up, so callers that want a UTC time fill those in
// afterwards on the result.
MemberTime dos(uint16_t date, uint16_t time) {
    MemberTime t;
    t.dos_date = date;
    t.dos_time = time;
    return t;
}

TEST(DosTime, TimesAndDosReadOnlyBit) {
    TempDir dir;
    FileSystemRun fs;
    const std::string path = dir.file("t");
    corvix_test::write_file(path, "x");
    // chmod ignores the umask, unlike creation, so the file starts with exactly 0664 on any
    // system; the mode checks below count from that.
    ASSERT_EQ(chmod(path.c_str(), 0664), 0);
    // A known access time that must survive.
    struct timespec times[2] = {{1000000000, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);

    // Bit 0x01 is clear in 0x20 and -1 means no Unix mode, so no permissions are planned and 0664
    // must stay. DOS time stores seconds halved: 33 becomes 16 and reads back as 32.
    EXPECT_EQ(set_times_and_mode(fs, fd, dos(dos_date(2001, 9, 14), dos_time(17, 45, 33)), MemberMode{0x20, -1}), 0);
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

    // 0x21 has the read-only bit, so the current mode is read from the descriptor and loses its
    // write bits: 0664 & ~0222 = 0444.
    EXPECT_EQ(set_times_and_mode(fs, fd, dos(dos_date(1999, 12, 31), dos_time(23, 59, 58)), MemberMode{0x21, -1}), 0);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_EQ(local_mtime(path).tm_year + 1900, 1999);

    // A UTC time holds over the DOS one, to the nanosecond.
    MemberTime utc = dos(dos_date(1999, 12, 31), dos_time(23, 59, 58));
    // The DOS fields still say 1999 while the seconds below fall in 2009, so the check shows which
    // of the two was used.
    utc.utc = true;
    utc.seconds = 1234567890;
    utc.nanoseconds = 123456700;
    EXPECT_EQ(set_times_and_mode(fs, fd, utc, MemberMode{}), 0);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456700);
    close(fd);

    // The failed time call's nonzero result is what comes back; a permission result can replace it
    // only while it is zero.
    EXPECT_NE(set_times_and_mode(fs, -1, dos(dos_date(2000, 1, 1), 0), MemberMode{}), 0);
}

TEST(DosTime, ExistingFileAgeComparesDosTimeStamps) {
    TempDir dir;
    FileSystemRun fs;
    const std::string path = dir.file("e");
    corvix_test::write_file(path, "x");
    // An ASSERT that fails in here leaves only the lambda, not the test.
    auto set_local_mtime = [&](int year, int month, int day, int hour, int minute, int second) {
        struct tm t {};
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        t.tm_hour = hour;
        t.tm_min = minute;
        t.tm_sec = second;
        // Lets mktime decide on daylight saving. With a fixed 0, 10:20:28 in June would land at
        // 11:20:28 in many zones and no longer be older.
        t.tm_isdst = -1;
        struct timespec times[2] = {{0, UTIME_OMIT}, {mktime(&t), 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    struct Row {
        // Year, month, day, hour, minute, second, in the order set_local_mtime takes them.
        int file[6];
        FileAge expected;
    };
    const uint16_t date = dos_date(2000, 6, 15);
    const uint16_t time = dos_time(10, 20, 30);
    // Halved seconds make 31 equal to 30 (both 15), while 28 gives 14. The 1999 and June 16 rows
    // need the date to outweigh the time of day. 2050 is 70 years after 1980, and 70 * 512 = 35840
    // sets the date word's top bit, so a signed comparison would misplace it.
    const std::vector<Row> rows = {
        {{2000, 6, 15, 10, 20, 30}, FileAge::as_new},  // the same time stamp
        {{2000, 6, 15, 10, 20, 31}, FileAge::as_new},  // same two-second step
        {{2000, 6, 15, 10, 20, 28}, FileAge::older},
        {{1999, 12, 31, 23, 59, 59}, FileAge::older},
        {{2050, 1, 1, 0, 0, 0}, FileAge::as_new},
        {{1975, 1, 1, 0, 0, 0}, FileAge::older},
        {{2000, 6, 16, 0, 0, 0}, FileAge::as_new},
    };
    // O_PATH is enough here, as the descriptor only serves as the base for looking up names.
    const int dir_fd = open(dir.path().c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(dir_fd, 0);
    FileStatus status;
    for (const Row &row : rows) {
        set_local_mtime(row.file[0], row.file[1], row.file[2], row.file[3], row.file[4], row.file[5]);
        EXPECT_EQ(existing_file_age(fs, dir_fd, "e", dos(date, time), &status), row.expected)
            << row.file[0] << "-" << row.file[1] << "-" << row.file[2] << " " << row.file[3] << ":"
            << row.file[4] << ":" << row.file[5];
    }
    EXPECT_FALSE(status.is_symlink);
    // A UTC time is compared to the second, whatever the DOS time says.
    MemberTime utc = dos(date, time);
    utc.utc = true;
    // This lies in 2017, long after the DOS date of 2000. By DOS stamps 1499999999 would count as
    // new, so its older result proves that the seconds decide.
    utc.seconds = 1500000000;
    for (const auto &[file_seconds, expected] :
         std::vector<std::pair<time_t, FileAge>>{{1500000000, FileAge::as_new},
                                                 {1500000001, FileAge::as_new},
                                                 {1499999999, FileAge::older}}) {
        struct timespec times[2] = {{0, UTIME_OMIT}, {file_seconds, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        EXPECT_EQ(existing_file_age(fs, dir_fd, "e", utc, &status), expected) << file_seconds;
    }
    EXPECT_EQ(existing_file_age(fs, dir_fd, "missing", dos(date, time), &status), FileAge::missing);
    // A link counts as what stands at the path, even when it leads nowhere.
    ASSERT_EQ(symlink("nowhere", dir.file("link").c_str()), 0);
    // Following the link would end at a name that does not exist and report missing.
    EXPECT_NE(existing_file_age(fs, dir_fd, "link", dos(date, time), &status), FileAge::missing);
    EXPECT_TRUE(status.is_symlink);
    close(dir_fd);
}

}  // namespace
}  // namespace corvix
