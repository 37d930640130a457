// Symbolic-link members made on Unix: made as links, after every other
// member, only when their target stays inside the extraction root; tested
// and piped as the target's text.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"
#include "zip_builder.h"

namespace corvix_test {
namespace {

// The high 16 bits of the external attributes hold the Unix st_mode: 0120000 is the symbolic-link
// type and 0777 the permissions, so the value is 0xA1FF0000.
constexpr uint32_t LINK_MODE = 0120777u << 16;

// Sets both things that mark a link: host 3 (Unix), under which the high half of the attributes is
// read as a mode, and the link mode itself. The member's data is the bare target text.
ZipMember &add_link(ZipBuilder &zb, const std::string &name, const std::string &target) {
    ZipMember &m = zb.add(name, target);
    m.made_by_host = 3;
    m.external_attributes = LINK_MODE;
    return m;
}

// readlink adds no terminating null, so the string is built from the returned length. A path that
// is missing or is no link gives an empty string.
std::string link_target(const std::string &path) {
    char buffer[4096];
    const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
    return n < 0 ? "" : std::string(buffer, static_cast<size_t>(n));
}

// lstat looks at the link itself, so a link whose target is missing still counts;
// ExistingFileRules depends on that, as nothing there creates its target.
bool is_link(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

TEST(SymbolicLinks, MadeOnlyWhenTheTargetStaysInside) {
    struct Row {
        std::string name, target;
        bool made;
    };
    const std::vector<Row> rows = {
        {"sub/up", "../file.txt", true},
        {"down", "sub/up", true},
        {"dotted", "./sub/./up", true},
        {"sub/deep/two-up", "../../file.txt", true},
        {"absolute", "/etc/passwd", false},
        {"sub/escape", "../../outside", false},
        {"climb-after-name", "sub/../../outside", false},
        {"climb-after-name-inside", "sub/../file.txt", false},  // sub could be a link
        // Below a folder, a climb after a name stays within the depth
        // counted, and is refused all the same: sub/up is a link.
        {"sub/climb-after-link", "up/../file.txt", false},
        {"empty", "", false},
    };
    TempDir dir;
    ZipBuilder zb;
    for (const Row &row : rows) add_link(zb, row.name, row.target);
    zb.add("file.txt", "the file\n");
    const std::string zip = zb.write(dir.file("l.zip"));
    RunResult r = run_corvix({zip, "-d", dir.file("out")});
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = dir.file("out/" + row.name);
        EXPECT_EQ(is_link(path), row.made);
        if (row.made) {
            EXPECT_EQ(link_target(path), row.target);
        } else {
            EXPECT_FALSE(exists(path));
            EXPECT_NE(r.err.find("warning:  symbolic link " + dir.file("out/" + row.name) + " -> " + row.target +
                                 " not created:  it could lead outside the extraction directory\n"),
                      std::string::npos)
                << r.err;
        }
    }
    EXPECT_EQ(read_file(dir.file("out/down")), "the file\n");
    EXPECT_NE(r.out.find("    linking: " + dir.file("out/down") + " -> sub/up\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 1);
}

// A member is never written through a link of the same archive: links are
// made once every other member is in place.
TEST(SymbolicLinks, MadeAfterEveryOtherMember) {
    TempDir dir;
    ZipBuilder zb;
    // The link stands first in the archive; made at once, it would be in place before the
    // directory releases/v2 that the next member brings.
    add_link(zb, "current", "releases/v2");
    zb.add("releases/v2/readme", "v2\n");
    const std::string zip = zb.write(dir.file("l.zip"));
    RunResult r = run_corvix({"-q", zip, "-d", dir.file("out")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(link_target(dir.file("out/current")), "releases/v2");
    EXPECT_EQ(read_file(dir.file("out/current/readme")), "v2\n");
    // The next archive has a member below that link: refused.
    ZipBuilder through;
    through.add("current/evil", "x");
    const std::string zip2 = through.write(dir.file("t.zip"));
    // Extracts into the same directory, where current is now a link on disk. With -o no overwrite
    // question is left open, so the failure has to come from the path itself.
    RunResult t = run_corvix({"-qo", zip2, "-d", dir.file("out")});
    EXPECT_NE(t.status, 0);
    EXPECT_FALSE(exists(dir.file("out/releases/v2/evil")));
}

// A later member whose path reaches a link of the same archive meets the
// link there, made for it: nothing is written through it (the member is
// an error of the archive's, not of the disk), and a member that lands on
// it finds it for the overwrite rules.
TEST(SymbolicLinks, ALaterMemberMeetsTheLinkOnItsPath) {
    TempDir dir;
    ZipBuilder zb;
    zb.add("d/x", "x\n");
    add_link(zb, "dir_link", "d");
    zb.add("dir_link/through.txt", "through\n");
    zb.add("after.txt", "after\n");
    const std::string zip = zb.write(dir.file("l.zip"));
    for (const char *threads : {"1", "4"}) {
        SCOPED_TRACE(threads);
        TempDir out;
        const RunOptions options = on_threads(threads);
        RunResult r = run_corvix({"-o", zip, "-d", out.path()}, options);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(link_target(out.file("dir_link")), "d");
        EXPECT_EQ(list_tree(out.path()), (std::vector<std::string>{"after.txt", "d/", "d/x", "dir_link"}));
        EXPECT_NE(r.err.find("checkdir error:  " + out.file("dir_link") +
                             " is a symbolic link\n                 unable to process dir_link/through.txt.\n"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.out.find("    linking: " + out.file("dir_link") + " -> d\n"), std::string::npos) << r.out;
    }
    struct Row {
        std::vector<std::string> options;
        bool replaced;
        int status;
    };
    for (const Row &row : {Row{{"-o"}, true, 0}, Row{{"-n"}, false, 0}, Row{{}, false, 1}}) {
        SCOPED_TRACE(row.options.empty() ? "asked" : row.options[0]);
        TempDir out;
        ZipBuilder same;
        add_link(same, "l", "target");
        same.add("l", "a file\n");
        const std::string zip2 = same.write(out.file("s.zip"));
        std::vector<std::string> args = row.options;
        args.insert(args.end(), {"-q", zip2, "-d", out.file("out")});
        RunResult r = run_corvix(args);
        EXPECT_EQ(r.status, row.status) << r.err;
        EXPECT_EQ(is_link(out.file("out/l")), !row.replaced);
        if (row.replaced) {
            EXPECT_EQ(read_file(out.file("out/l")), "a file\n");
        }
    }
}

// The rules for an existing file apply at the link's path.
TEST(SymbolicLinks, ExistingFileRules) {
    struct Row {
        std::vector<std::string> options;
        std::string reply;
        bool replaced;
    };
    // An empty option list makes corvix ask, and the reply on stdin decides; the other rows get an
    // empty stdin and must settle it by the option alone.
    const std::vector<Row> rows = {
        {{"-o"}, "", true}, {{"-n"}, "", false}, {{}, "y\n", true}, {{}, "n\n", false}, {{"-u"}, "", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.reply + (row.options.empty() ? "" : row.options[0]));
        TempDir dir;
        ZipBuilder zb;
        add_link(zb, "l", "target");
        const std::string zip = zb.write(dir.file("l.zip"));
        ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
        write_file(dir.file("out/l"), "a newer file\n");  // made now: newer than the member
        std::vector<std::string> args = row.options;
        args.insert(args.end(), {"-q", zip, "-d", dir.file("out")});
        RunOptions options;
        options.stdin_data = row.reply;
        RunResult r = run_corvix(args, options);
        EXPECT_EQ(is_link(dir.file("out/l")), row.replaced) << r.err;
        if (row.replaced) {
            EXPECT_EQ(link_target(dir.file("out/l")), "target");
        } else {
            EXPECT_EQ(read_file(dir.file("out/l")), "a newer file\n");
        }
    }
    // A directory at the path stays.
    TempDir dir;
    ZipBuilder zb;
    add_link(zb, "d", "target");
    const std::string zip = zb.write(dir.file("l.zip"));
    ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("out/d").c_str(), 0755), 0);
    // Even -o does not replace a directory with a link: the run ends with an error and status 50,
    // not the warning status 1 of a refused target.
    RunResult r = run_corvix({"-qo", zip, "-d", dir.file("out")});
    EXPECT_NE(r.err.find("error:  cannot create " + dir.file("out/d")), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 50);
}

TEST(SymbolicLinks, TestAndPipeTakeTheTargetAsData) {
    TempDir dir;
    ZipBuilder zb;
    // Extraction refuses this absolute target; -p and -t make no link, so the same member passes
    // with status 0 and -t prints nothing to stderr.
    add_link(zb, "abs", "/etc/passwd");
    const std::string zip = zb.write(dir.file("l.zip"));
    RunResult p = run_corvix({"-p", zip});
    EXPECT_EQ(p.out, "/etc/passwd");
    EXPECT_EQ(p.status, 0);
    RunResult t = run_corvix({"-tqq", zip});
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.err, "");
}

bool have_bsdtar() { return std::system("bsdtar --version >/dev/null 2>&1") == 0; }

// bsdtar stores links as Unix members whose data is the target.
TEST(SymbolicLinks, ArchivesMadeByBsdtar) {
    if (!have_bsdtar()) GTEST_SKIP() << "bsdtar is not installed";
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("in").c_str(), 0755), 0);
    write_file(dir.file("in/f"), "f\n");
    ASSERT_EQ(symlink("f", dir.file("in/l").c_str()), 0);
    ASSERT_EQ(symlink("/tmp", dir.file("in/abs").c_str()), 0);
    ASSERT_EQ(std::system(("cd '" + dir.file("in") + "' && bsdtar --format zip -cf ../b.zip f l abs").c_str()), 0);
    RunResult r = run_corvix({"-q", dir.file("b.zip"), "-d", dir.file("out")});
    EXPECT_EQ(link_target(dir.file("out/l")), "f");
    EXPECT_FALSE(exists(dir.file("out/abs")));
    // l is made and abs refused, since /tmp is absolute; that one warning gives status 1.
    EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace corvix_test
