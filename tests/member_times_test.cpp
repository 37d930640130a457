// Modification times in UTC (the NTFS, extended-timestamp and old Unix
// extra fields) against the local DOS time: what the extraction sets, what
// the listing shows and what -u compares, under two time zones.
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

// A run under the time zone `zone`.
RunOptions in_zone(const char *zone) {
    RunOptions env;
    env.env = {{"TZ", zone}};
    return env;
}

// Writes the archive into dir and extracts it into dir/out under the time
// zone `zone` (not quiet: directory times are set only then).  The
// archive's path.
std::string extract_in_zone(const ZipBuilder &zb, const TempDir &dir, const char *zone) {
    const std::string zip = zb.write(dir.file("t.zip"));
    RunResult r = run_corvix({zip, "-d", dir.file("out")}, in_zone(zone));
    EXPECT_EQ(r.status, 0) << r.err;
    return zip;
}

// The -lqq line of a member made by add_member or add_made_in_tokyo.
std::string listed(const std::string &name, const std::string &when) {
    const size_t size = name.back() == '/' ? 0 : 9 + name.size();
    const std::string n = std::to_string(size);
    return std::string(7 - n.size(), ' ') + n + "  " + when + "   " + name + "\n";
}

TEST(MemberTimes, UtcTimesHoldInEveryTimeZone) {
    for (const char *zone : {"UTC0", "EST+5"}) {
        SCOPED_TRACE(zone);
        TempDir dir;
        const std::string zip = extract_in_zone(timed_archive(), dir, zone);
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
        RunResult l = run_corvix({"-lqq", zip}, in_zone(zone));
        const bool utc = std::string(zone) == "UTC0";
        const std::string moment = utc ? "01-15-21  05:06" : "01-15-21  00:06";
        const std::string dos = "09-09-99  09:09";
        // ut-local.txt has its UTC time in the local header only: the
        // listing reads the central directory alone.
        EXPECT_EQ(l.out, listed("ut.txt", moment) + listed("ut-local.txt", dos) + listed("ntfs.txt", moment) +
                             listed("dos.txt", dos) + listed("dir/", moment) +
                             listed("dir/in.txt", utc ? "01-15-21  05:07" : "01-15-21  00:07") +
                             listed("access-only.txt", dos));
    }
}

std::string old_unix_field(int64_t modification, bool with_ids) {
    std::string f;
    put16(f, 0x5855);
    put16(f, with_ids ? 12 : 8);
    put32(f, static_cast<uint32_t>(MOMENT - 3600));  // access time
    put32(f, static_cast<uint32_t>(modification));
    if (with_ids) {
        put16(f, 1000);  // uid
        put16(f, 100);   // gid
    }
    return f;
}

// 2039-01-01 00:00:00 UTC and the last second of the unsigned 32-bit
// time, 2106-02-07 06:28:15 UTC, whose signed readings are in 1902 and 1969.
constexpr int64_t PAST_2038 = 2177452800;
constexpr int64_t LAST_32_BIT = 4294967295;

// What a maker nine hours ahead of UTC writes: the DOS time is its local
// time of the moment.
ZipMember &add_made_in_tokyo(ZipBuilder &zb, const std::string &name, uint16_t date, uint16_t time) {
    ZipMember &m = zb.add(name, name.back() == '/' ? "" : "data of " + name + "\n");
    m.mod_date = date;
    m.mod_time = time;
    return m;
}

ZipBuilder unix_timed_archive() {
    const uint16_t moment_date = dos_date(2021, 1, 15), moment_time = dos_time(14, 6, 6);
    ZipBuilder zb;
    ZipMember &old = add_made_in_tokyo(zb, "old-unix.txt", moment_date, moment_time);
    old.central_extra = old_unix_field(MOMENT, false);
    old.local_extra = old_unix_field(MOMENT, true);
    add_made_in_tokyo(zb, "old-unix-local.txt", moment_date, moment_time).local_extra =
        old_unix_field(MOMENT, true);
    add_made_in_tokyo(zb, "old-dir/", moment_date, moment_time).central_extra = old_unix_field(MOMENT, false);
    ZipMember &ut = add_made_in_tokyo(zb, "ut-over-old.txt", moment_date, moment_time);
    ut.central_extra = old_unix_field(MOMENT - 100, false) + timestamp_field(MOMENT);
    ZipMember &ntfs = add_made_in_tokyo(zb, "ntfs-over-old.txt", moment_date, moment_time);
    ntfs.central_extra = old_unix_field(MOMENT - 100, false) + ntfs_field(MOMENT, 1234567);
    add_made_in_tokyo(zb, "2039.txt", dos_date(2039, 1, 1), dos_time(9, 0, 0)).central_extra =
        timestamp_field(PAST_2038);
    add_made_in_tokyo(zb, "2106.txt", dos_date(2106, 2, 7), dos_time(15, 28, 14)).central_extra =
        timestamp_field(LAST_32_BIT);
    add_made_in_tokyo(zb, "2106-old-unix.txt", dos_date(2106, 2, 7), dos_time(15, 28, 14)).central_extra =
        old_unix_field(LAST_32_BIT, false);
    return zb;
}

// The old Unix field gives a UTC time, below the extended timestamp and
// NTFS; 32-bit times past 2038 read unsigned (here the DOS dates agree).
TEST(MemberTimes, OldUnixAndUnsignedTimesHoldInEveryTimeZone) {
    for (const char *zone : {"UTC0", "JST-9"}) {
        SCOPED_TRACE(zone);
        TempDir dir;
        const std::string zip = extract_in_zone(unix_timed_archive(), dir, zone);
        const struct {
            const char *name;
            int64_t seconds;
            long nanoseconds;
        } files[] = {{"old-unix.txt", MOMENT, 0},         {"old-unix-local.txt", MOMENT, 0},
                     {"old-dir", MOMENT, 0},              {"ut-over-old.txt", MOMENT, 0},
                     {"ntfs-over-old.txt", MOMENT, 123456700}, {"2039.txt", PAST_2038, 0},
                     {"2106.txt", LAST_32_BIT, 0},        {"2106-old-unix.txt", LAST_32_BIT, 0}};
        for (const auto &f : files) {
            const Stamp stamp = mtime_of(dir.file(std::string("out/") + f.name));
            EXPECT_EQ(stamp.seconds, f.seconds) << f.name;
            EXPECT_EQ(stamp.nanoseconds, f.nanoseconds) << f.name;
        }

        // The listing shows the times the extraction sets, in local time.
        RunResult l = run_corvix({"-lqq", zip}, in_zone(zone));
        const bool utc = std::string(zone) == "UTC0";
        const std::string moment = utc ? "01-15-21  05:06" : "01-15-21  14:06";
        const std::string last = utc ? "02-07-06  06:28" : "02-07-06  15:28";
        // old-unix-local.txt has its UTC time in the local header only:
        // the listing shows its DOS time, here the maker's local time.
        EXPECT_EQ(l.out, listed("old-unix.txt", moment) + listed("old-unix-local.txt", "01-15-21  14:06") +
                             listed("old-dir/", moment) + listed("ut-over-old.txt", moment) +
                             listed("ntfs-over-old.txt", moment) +
                             listed("2039.txt", utc ? "01-01-39  00:00" : "01-01-39  09:00") +
                             listed("2106.txt", last) + listed("2106-old-unix.txt", last));
        RunResult v = run_corvix({"-vqq", zip, "2106.txt"}, in_zone(zone));
        EXPECT_NE(v.out.find(last), std::string::npos) << v.out;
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
