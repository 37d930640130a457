// Modification times in UTC (the extended-timestamp and NTFS extra fields)
// against the local DOS time: what the extraction sets, what the listing
// shows and what -u compares, under two time zones.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "harness.h"
#include "zip_builder.h"

namespace corvix_test {
namespace {

// 2021-01-15 05:06:07 UTC: 00:06 in a zone five hours behind.
constexpr int64_t MOMENT = 1610687167;

std::string timestamp_field(int64_t seconds, uint8_t flags = 1, int times = 1) {
    std::string f;
    put16(f, 0x5455);
    put16(f, static_cast<uint32_t>(1 + 4 * times));
    f.push_back(static_cast<char>(flags));
    for (int i = 0; i < times; ++i) put32(f, static_cast<uint32_t>(seconds));
    return f;
}

std::string ntfs_field(int64_t seconds, uint32_t hundreds_of_ns) {
    const uint64_t filetime = (static_cast<uint64_t>(seconds) + 11644473600ull) * 10000000ull + hundreds_of_ns;
    std::string f;
    put16(f, 0x000a);
    put16(f, 32);
    put32(f, 0);  // reserved
    put16(f, 1);  // tag 1: the three times
    put16(f, 24);
    put64(f, filetime);
    put64(f, filetime);
    put64(f, filetime);
    return f;
}

struct Stamp {
    int64_t seconds;
    long nanoseconds;
};

Stamp mtime_of(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return {-1, -1};
    return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// A DOS time that disagrees with the UTC one, so that using it shows.
ZipMember &add_member(ZipBuilder &zb, const std::string &name) {
    ZipMember &m = zb.add(name, name.back() == '/' ? "" : "data of " + name + "\n");
    m.mod_date = dos_date(1999, 9, 9);
    m.mod_time = dos_time(9, 9, 8);
    return m;
}

ZipBuilder timed_archive() {
    ZipBuilder zb;
    add_member(zb, "ut.txt").central_extra = timestamp_field(MOMENT);
    ZipMember &ut_local = add_member(zb, "ut-local.txt");
    ut_local.local_extra = timestamp_field(MOMENT, 7, 3);  // the local copy also has access and creation
    ZipMember &ntfs = add_member(zb, "ntfs.txt");
    ntfs.central_extra = timestamp_field(MOMENT - 100) + ntfs_field(MOMENT, 1234567);
    ntfs.local_extra = ntfs.central_extra;
    add_member(zb, "dos.txt");
    add_member(zb, "dir/").central_extra = timestamp_field(MOMENT);
    add_member(zb, "dir/in.txt").central_extra = timestamp_field(MOMENT + 60);
    // Flags without the modification time: the DOS time stays.
    add_member(zb, "access-only.txt").central_extra = timestamp_field(MOMENT, 2);
    return zb;
}

TEST(MemberTimes, UtcTimesHoldInEveryTimeZone) {
    for (const char *zone : {"UTC0", "EST+5"}) {
        SCOPED_TRACE(zone);
        TempDir dir;
        const std::string zip = timed_archive().write(dir.file("t.zip"));
        RunOptions env;
        env.env = {{"TZ", zone}};
        // Not quiet: directory times are set only then.
        RunResult r = run_corvix({zip, "-d", dir.file("out")}, env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(mtime_of(dir.file("out/ut.txt")).seconds, MOMENT);
        EXPECT_EQ(mtime_of(dir.file("out/ut-local.txt")).seconds, MOMENT);
        const Stamp ntfs = mtime_of(dir.file("out/ntfs.txt"));
        EXPECT_EQ(ntfs.seconds, MOMENT);
        EXPECT_EQ(ntfs.nanoseconds, 123456700);
        EXPECT_EQ(mtime_of(dir.file("out/dir")).seconds, MOMENT);
        EXPECT_EQ(mtime_of(dir.file("out/dir/in.txt")).seconds, MOMENT + 60);
        // The DOS time is local time: 1999-09-09 09:09:08 wherever this runs.
        for (const char *name : {"out/dos.txt", "out/access-only.txt"}) {
            setenv("TZ", zone, 1);
            tzset();
            const struct tm t = local_mtime(dir.file(name));
            EXPECT_EQ(t.tm_year + 1900, 1999) << name;
            EXPECT_EQ(t.tm_hour, 9) << name;
            EXPECT_EQ(t.tm_sec, 8) << name;
            unsetenv("TZ");
            tzset();
        }

        // The listing shows the time the extraction sets, in local time.
        RunResult l = run_corvix({"-lqq", zip}, env);
        const bool utc = std::string(zone) == "UTC0";
        auto line = [](const std::string &name, const std::string &when) {
            const size_t size = name.back() == '/' ? 0 : 9 + name.size();
            std::string n = std::to_string(size);
            return std::string(7 - n.size(), ' ') + n + "  " + when + "   " + name + "\n";
        };
        const std::string moment = utc ? "01-15-21  05:06" : "01-15-21  00:06";
        const std::string dos = "09-09-99  09:09";
        // ut-local.txt has its UTC time in the local header only: the
        // listing reads the central directory alone.
        EXPECT_EQ(l.out, line("ut.txt", moment) + line("ut-local.txt", dos) + line("ntfs.txt", moment) +
                             line("dos.txt", dos) + line("dir/", moment) +
                             line("dir/in.txt", utc ? "01-15-21  05:07" : "01-15-21  00:07") +
                             line("access-only.txt", dos));
    }
}

// -u and -f compare a UTC member to the second; the local DOS time would
// say something else.
TEST(MemberTimes, FreshenComparesUtcTimes) {
    TempDir dir;
    ZipBuilder zb;
    add_member(zb, "f.txt").central_extra = timestamp_field(MOMENT);
    const std::string zip = zb.write(dir.file("f.zip"));
    write_file(dir.file("f.txt"), "old\n");
    struct Row {
        int64_t file_time;
        const char *content;
    };
    const Row rows[] = {{MOMENT + 1, "old\n"}, {MOMENT, "old\n"}, {MOMENT - 1, "data of f.txt\n"}};
    for (const Row &row : rows) {
        write_file(dir.file("f.txt"), "old\n");
        struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(row.file_time), 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, dir.file("f.txt").c_str(), times, 0), 0);
        RunOptions in_dir;
        in_dir.cwd = dir.path();
        RunResult r = run_corvix({"-foqq", zip}, in_dir);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(dir.file("f.txt")), row.content) << row.file_time;
    }
}

bool have_bsdtar() { return std::system("bsdtar --version >/dev/null 2>&1") == 0; }

// bsdtar writes the extended timestamp: an independent maker.
TEST(MemberTimes, ArchivesMadeByBsdtar) {
    if (!have_bsdtar()) GTEST_SKIP() << "bsdtar is not installed";
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("in").c_str(), 0755), 0);
    write_file(dir.file("in/a.txt"), "a\n");
    struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(MOMENT), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, dir.file("in/a.txt").c_str(), times, 0), 0);
    ASSERT_EQ(std::system(("cd '" + dir.file("in") + "' && TZ=EST+5 bsdtar --format zip -cf ../b.zip a.txt").c_str()),
              0);
    RunOptions env;
    env.env = {{"TZ", "UTC0"}};
    RunResult r = run_corvix({"-qq", dir.file("b.zip"), "-d", dir.file("out")}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mtime_of(dir.file("out/a.txt")).seconds, MOMENT);
}

}  // namespace
}  // namespace corvix_test
