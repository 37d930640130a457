// The archive driver: the end-record search, the archive comment, offset
// checks and their compensation, the ".zip" retry, several archives from a
// wildcard and the summary, and how results combine.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "zip_builder.h"

using namespace corvix_test;

namespace {

const std::string hint =
    "  (please check that you have transferred or created the zipfile in the\n"
    "  appropriate BINARY mode and that you have compiled corvix properly)\n";
const std::string not_found =
    "  End-of-central-directory signature not found.  Either this file is not\n"
    "  a zipfile, or it constitutes one disk of a multi-part archive.  In the\n"
    "  latter case the central directory and zipfile comment will be found on\n"
    "  the last disk(s) of this archive.\n";
const std::string short_header = " Length    Date    Time    Name\n ------    ----    ----    ----\n";

// The short listing of stored members with the builder's default date
// (1995-03-07 12:30), in the C locale's order.
std::string short_listing(const std::vector<std::pair<std::string, size_t>> &members) {
    std::string s = short_header;
    size_t total = 0;
    char line[512];
    for (const auto &[name, size] : members) {
        std::snprintf(line, sizeof line, "%7zu  03-07-95  12:30   %s\n", size, name.c_str());
        s += line;
        total += size;
    }
    std::snprintf(line, sizeof line, " ------                    -------\n%7zu                    %-7zu\n", total,
                  members.size());
    return s + line;
}

// An archive with one stored member "f" of n bytes: its end record starts
// at file offset 78 + n (30 + 1 + n local, 46 + 1 central).
ZipBuilder one_member(size_t n) {
    ZipBuilder zb;
    zb.add("f", std::string(n, 'd'));
    return zb;
}

// The first file offset the end-record search looks at, for a file of
// `size` bytes (more than one block).
size_t first_searched(size_t size) {
    const size_t tail = size % 8192;
    const size_t limit = std::min<size_t>(size, 66000);
    const size_t blocks = (limit - tail + 8191) / 8192;
    return size - tail - blocks * 8192;
}

TEST(EndRecordSearch, SignatureAtBlockEdgesAndTails) {
    TempDir dir;
    // End-record offsets around the end of the second block; the tail that
    // follows is 18 to 21 bytes, or 0 when a comment pads the file to a
    // multiple of 8192.
    struct Row {
        size_t end_offset;
        std::string comment;
    };
    const std::vector<Row> rows = {
        {16380, ""},  // tail 18: nothing read from it
        {16381, ""},  // tail 19: signature in the block's last 3 bytes
        {16382, ""},  // tail 20
        {16383, ""},  // tail 21
        {16384 - 22, ""},
        {16384 - 22 - 10, std::string(10, 'c')},  // file of exactly 16384 bytes
        {8192 - 22 - 100, std::string(100, 'c')}, // file of exactly 8192 bytes
        {3 * 8192 - 3, std::string(8192 + 3 - 22, 'c')},  // 3 * 8192 + 8192 bytes in all
    };
    for (const Row &row : rows) {
        ZipBuilder zb = one_member(row.end_offset - 78);
        zb.comment = row.comment;
        ZipLayout layout;
        const std::string path = zb.write(dir.file("edge.zip"), &layout);
        ASSERT_EQ(layout.end_offset, row.end_offset);
        RunResult r = run_corvix({"-l", path});
        EXPECT_EQ(r.status, 0) << row.end_offset;
        std::string expected = "Archive:  " + path + "\n";
        if (!row.comment.empty()) expected += row.comment + "\n";
        expected += short_listing({{"f", row.end_offset - 78}});
        EXPECT_EQ(r.out, expected) << row.end_offset;
        EXPECT_EQ(r.err, "") << row.end_offset;
    }
}

// The search covers whole blocks back from the end: a record that starts
// at the first byte of the earliest block searched is found, one that
// starts a byte earlier is not.
TEST(EndRecordSearch, RecordBeyondTheSearchRangeIsNotFound) {
    TempDir dir;
    for (const size_t end_offset : {size_t{8192}, size_t{8191}}) {
        const bool reachable = end_offset == 8192;
        size_t trailer = 60000;
        while (first_searched(end_offset + 22 + trailer) != 8192) ++trailer;
        ASSERT_GE(end_offset + 22 + trailer - 8192, 66000u);  // the range is at least 66000 bytes
        ZipBuilder zb = one_member(end_offset - 78);
        zb.trailer = std::string(trailer, '\0');
        const std::string path = zb.write(dir.file("far.zip"));
        RunResult r = run_corvix({"-l", path});
        if (reachable) {
            EXPECT_EQ(r.status, 0) << trailer;
            EXPECT_EQ(r.out, "Archive:  " + path + "\n" + short_listing({{"f", end_offset - 78}}));
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.status, 9) << trailer;
            EXPECT_EQ(r.out, "Archive:  " + path + "\n");
            EXPECT_EQ(r.err, not_found + "corvix:  can't find zipfile directory in " + path +
                                 ",\n        and can't find " + path + ".zip, period.\n");
        }
    }
}

TEST(EndRecordSearch, ShortFilesAndTheLastRecordWins) {
    TempDir dir;
    // 21 bytes cannot hold a record; a file of only an end record can.
    const std::string cut = ZipBuilder{}.build().substr(0, 21);
    write_file(dir.file("cut.zip"), cut);
    RunResult r = run_corvix({"-l", dir.file("cut.zip")});
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.err.substr(0, not_found.size()), not_found);
    // Two end records: the one nearest the end of the file is taken.
    ZipBuilder inner = one_member(5);
    ZipBuilder outer = one_member(7);
    outer.prefix = inner.build();
    outer.offsets_include_prefix = true;
    const std::string path = outer.write(dir.file("two.zip"));
    r = run_corvix({"-l", path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Archive:  " + path + "\n" + short_listing({{"f", 7}}));
}

struct CommentRow {
    std::vector<std::string> options;
    std::string comment;
    std::optional<uint16_t> comment_length;
    int status;
    std::string shown;  // standard output after the "Archive:" line ("" when -q hides it)
    std::string err;
    bool archive_line = true;
};

TEST(ArchiveComment, ShownHiddenAndTruncated) {
    TempDir dir;
    const std::string esc(1, '\x1b');
    const std::string listing = short_listing({{"f", 3}});
    const std::string truncated = "\ncaution:  zipfile comment truncated\n";
    const std::vector<CommentRow> rows = {
        {{"-z"}, "line1\r\nline2\r\n", {}, 0, "line1\nline2\n\n", ""},
        {{"-z"}, "a" + esc + "[7mb", {}, 0, "a^[[7mb\n", ""},
        {{"-z"}, std::string("seen\0hidden", 11), {}, 0, "seen\n", ""},
        {{"-z"}, "", {}, 0, "", ""},
        {{"-z"}, "short", 50, 1, "short", truncated},
        {{"-zq"}, "quiet", {}, 0, "quiet\n", "", false},
        {{"-l"}, "c", {}, 0, "c\n" + listing, ""},
        {{"-l"}, "short", 50, 1, "short" + listing, truncated},
        {{"-lq"}, "c", {}, 0, listing, "", false},
        {{"-l", "--z"}, "c", {}, 0, listing, ""},
        {{"-l", "-z", "--z"}, "c", {}, 0, "c\n" + listing, ""},  // back to 0
        {{"-l", "---z", "-z"}, "c", {}, 0, listing, ""},        // -2 + 1 is still below 0
        {{"-lz"}, "c", {}, 0, "c\n", ""},                       // only the comment
    };
    for (const CommentRow &row : rows) {
        ZipBuilder zb = one_member(3);
        zb.comment = row.comment;
        zb.comment_length = row.comment_length;
        const std::string path = zb.write(dir.file("c.zip"));
        std::vector<std::string> args = row.options;
        args.push_back(path);
        RunResult r = run_corvix(args);
        std::string label;
        for (const auto &a : row.options) label += a + " ";
        label += row.comment;
        EXPECT_EQ(r.status, row.status) << label;
        EXPECT_EQ(r.out, (row.archive_line ? "Archive:  " + path + "\n" : std::string()) + row.shown) << label;
        EXPECT_EQ(r.err, row.err) << label;
    }
}

struct DamageRow {
    const char *what;
    std::function<void(ZipBuilder &)> damage;
    std::vector<std::string> options;
    int status;
    std::string err;     // with %s for the archive's path
    bool listed;         // the listing of the member follows
};

std::string fill(const std::string &text, const std::string &path) {
    std::string s = text;
    for (size_t at; (at = s.find("%s")) != std::string::npos;) s.replace(at, 2, path);
    return s;
}

TEST(ArchiveOffsets, DamagedEndRecordsAreReportedAndCompensated) {
    TempDir dir;
    const std::vector<DamageRow> rows = {
        {"multi-part", [](ZipBuilder &zb) { zb.this_disk = 1; }, {"-l"}, 1,
         "warning [%s]:  zipfile claims to be last disk of a multi-part archive;\n"
         "  attempting to process anyway, assuming all parts have been concatenated\n"
         "  together in order.  Expect \"errors\" and warnings...true multi-part support\n"
         "  doesn't exist yet (coming soon).\n",
         true},
        {"stub of 1000 bytes", [](ZipBuilder &zb) { zb.prefix = std::string(1000, 'M'); }, {"-l"}, 1,
         "warning [%s]:  extra 1000 bytes at beginning or within zipfile\n  (attempting to process anyway)\n", true},
        {"stub, members tested", [](ZipBuilder &zb) { zb.prefix = std::string(1000, 'M'); }, {"-tq"}, 1,
         "warning [%s]:  extra 1000 bytes at beginning or within zipfile\n  (attempting to process anyway)\n", false},
        {"stub with adjusted offsets",
         [](ZipBuilder &zb) {
             zb.prefix = std::string(1000, 'M');
             zb.offsets_include_prefix = true;
         },
         {"-l"}, 0, "", true},
        {"NULL central directory offset", [](ZipBuilder &zb) { zb.cd_offset = 0; }, {"-l"}, 2,
         "error [%s]:  NULL central directory offset\n  (attempting to process anyway)\n", true},
        {"central directory 10 bytes too long",
         [](ZipBuilder &zb) { zb.cd_size = 47 + 10; }, {"-l"}, 2,
         "error [%s]:  missing 10 bytes in zipfile\n  (attempting to process anyway)\n"
         "error [%s]:  reported length of central directory is\n"
         "  10 bytes too long (Atari STZip zipfile?  T.R.Vannet PARCELER 1.1\n"
         "  zipfile?).  Compensating...\n",
         true},
        {"central directory not where recorded",
         [](ZipBuilder &zb) {
             zb.cd_offset = 34 + 3;
             zb.cd_size = 47 - 3;
         },
         {"-l"}, 3, "error [%s]:  start of central directory not found;\n  zipfile corrupt.\n" + hint, false},
        {"central directory before the file start",
         [](ZipBuilder &zb) { zb.cd_size = 47 + 50; }, {"-l"}, 3,
         "error [%s]:  missing 50 bytes in zipfile\n  (attempting to process anyway)\n"
         "error [%s]:  attempt to seek before beginning of zipfile\n" + hint,
         false},
    };
    for (const DamageRow &row : rows) {
        ZipBuilder zb = one_member(3);  // local header 34 bytes, central header 47
        row.damage(zb);
        const std::string path = zb.write(dir.file("d.zip"));
        std::vector<std::string> args = row.options;
        args.push_back(path);
        RunResult r = run_corvix(args);
        EXPECT_EQ(r.status, row.status) << row.what;
        EXPECT_EQ(r.err, fill(row.err, path)) << row.what;
        if (row.options[0] == "-l") {
            std::string expected = "Archive:  " + path + "\n";
            if (row.listed) expected += short_listing({{"f", 3}});
            EXPECT_EQ(r.out, expected) << row.what;
        }
    }
}

TEST(ArchiveOffsets, EmptyArchive) {
    TempDir dir;
    const std::string path = ZipBuilder{}.write(dir.file("empty.zip"));
    ASSERT_EQ(read_file(path).size(), 22u);
    for (const char *option : {"-l", "-t"}) {
        RunResult r = run_corvix({option, path});
        EXPECT_EQ(r.status, 1) << option;
        EXPECT_EQ(r.out, "Archive:  " + path + "\n") << option;
        EXPECT_EQ(r.err, "warning [" + path + "]:  zipfile is empty\n") << option;
    }
}

TEST(ZipRetry, MissingNamesAndNamesWithoutDirectory) {
    TempDir dir;
    const std::string base = dir.file("arc");
    one_member(3).write(base + ".zip");
    // The plain name is missing: the ".zip" name is processed, silently.
    RunResult r = run_corvix({"-l", base});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Archive:  " + base + ".zip\n" + short_listing({{"f", 3}}));
    EXPECT_EQ(r.err, "");

    // Neither name exists.
    const std::string none = dir.file("none");
    r = run_corvix({"-l", none});
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "corvix:  can't find either " + none + " or " + none + ".zip, so there.\n");

    // A file that is no archive, without a ".zip" twin; then executable.
    const std::string junk = dir.file("junk");
    write_file(junk, std::string(5000, 'j'));
    const std::string period =
        "corvix:  can't find zipfile directory in " + junk + ",\n        and can't find " + junk + ".zip, period.\n";
    r = run_corvix({"-l", junk});
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.out, "Archive:  " + junk + "\n");
    EXPECT_EQ(r.err, not_found + period);
    ASSERT_EQ(chmod(junk.c_str(), 0755), 0);
    r = run_corvix({"-l", junk});
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.err, not_found + "note:  " + junk + " may be a plain executable, not an archive\n" + period);
    r = run_corvix({"-lq", junk});
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "[" + junk + "]\n" + not_found + "note:  " + junk +
                         " may be a plain executable, not an archive\n" + period);

    // The name is a directory: the ".zip" name is processed.
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    one_member(4).write(dir.file("sub.zip"));
    r = run_corvix({"-l", dir.file("sub")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Archive:  " + dir.file("sub.zip") + "\n" + short_listing({{"f", 4}}));
    EXPECT_EQ(r.err, "");

    // The ".zip" name is a directory: reported as not found, RC_NOZIP.
    ASSERT_EQ(mkdir(dir.file("d2.zip").c_str(), 0755), 0);
    r = run_corvix({"-l", dir.file("d2")});
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "corvix:  can't find either " + dir.file("d2") + " or " + dir.file("d2") + ".zip, so there.\n");
}

// The "Archive:" blocks of standard output, sorted (the directory's order
// is the file system's).
std::vector<std::string> archive_blocks(const std::string &out) {
    std::vector<std::string> blocks;
    size_t at = 0;
    while ((at = out.find("Archive:  ", at)) != std::string::npos) {
        size_t next = out.find("Archive:  ", at + 1);
        blocks.push_back(out.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = at + 1;
    }
    std::sort(blocks.begin(), blocks.end());
    return blocks;
}

TEST(Wildcards, SeveralArchivesAndTheSummary) {
    TempDir dir;
    for (int i = 1; i <= 3; ++i) one_member(static_cast<size_t>(i)).write(dir.file("a" + std::to_string(i) + ".zip"));
    RunResult r = run_corvix({"-l", dir.file("A?.ZIP")});
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> expected;
    for (int i = 1; i <= 3; ++i)
        expected.push_back("Archive:  " + dir.file("a" + std::to_string(i) + ".zip") + "\n" +
                           short_listing({{"f", static_cast<size_t>(i)}}));
    std::vector<std::string> blocks = archive_blocks(r.out);
    ASSERT_EQ(blocks.size(), 3u);
    // Blank lines stand between the blocks, not after the last.
    int with_blank = 0;
    for (std::string &b : blocks)
        if (b.size() && b.back() == '\n' && b.size() > 1 && b[b.size() - 2] == '\n') {
            b.pop_back();
            ++with_blank;
        }
    EXPECT_EQ(with_blank, 2);
    EXPECT_EQ(blocks, expected);
    EXPECT_EQ(r.err, "\n3 archives were successfully processed.\n");

    // One match that succeeds: no summary at all.
    r = run_corvix({"-l", dir.file("a1*")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

TEST(Wildcards, MixedResultsCombineToTheWorst) {
    TempDir dir;
    one_member(1).write(dir.file("m1.zip"));                       // ok
    ZipBuilder{}.write(dir.file("m2.zip"));                         // empty: warning
    write_file(dir.file("m3.zip"), std::string(100, 'x'));          // no end record
    ZipBuilder bad = one_member(3);
    bad.cd_offset = 34 + 3;
    bad.cd_size = static_cast<uint32_t>(bad.build().size() - 22 - 37);
    bad.write(dir.file("m4.zip"));                                  // fatal: RC_BADERR
    ASSERT_EQ(mkdir(dir.file("m5.zip").c_str(), 0755), 0);          // a directory
    RunResult r = run_corvix({"-l", dir.file("m*.zip")});
    EXPECT_EQ(r.status, 9);
    const std::string summary =
        "\n1 archive was successfully processed.\n"
        "1 archive had warnings but no fatal errors.\n"
        "1 archive had fatal errors.\n"
        "1 file had no zipfile directory.\n"
        "1 \"zipfile\" was a directory.\n";
    ASSERT_GE(r.err.size(), summary.size());
    EXPECT_EQ(r.err.substr(r.err.size() - summary.size()), summary) << r.err;
    EXPECT_EQ(archive_blocks(r.out).size(), 4u);

    // Without the archive lacking a directory the worst is RC_BADERR.
    ASSERT_EQ(unlink(dir.file("m3.zip").c_str()), 0);
    r = run_corvix({"-lq", dir.file("m*.zip")});
    EXPECT_EQ(r.status, 3);
}

TEST(Wildcards, NothingFound) {
    TempDir dir;
    const std::string pattern = dir.file("*.qqq");
    RunResult r = run_corvix({"-l", pattern});
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "corvix:  can't find either " + pattern + " or " + pattern + ".zip, so there.\n\nNo zipfiles found.\n");

    // Two directories match: counted, no retry, nothing raises the result.
    ASSERT_EQ(mkdir(dir.file("s1").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("s2").c_str(), 0755), 0);
    r = run_corvix({"-l", dir.file("s?")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "\n2 \"zipfiles\" were directories.\nNo zipfiles found.\n");

    // Two files without a directory.
    write_file(dir.file("j1"), "junk");
    write_file(dir.file("j2"), "junk");
    r = run_corvix({"-lq", dir.file("j?")});
    EXPECT_EQ(r.status, 9);
    const std::string tail = "\n2 files had no zipfile directory.\nNo zipfiles found.\n";
    ASSERT_GE(r.err.size(), tail.size());
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
}

}  // namespace
