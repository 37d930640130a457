// Name mapping: member names to output paths under the extraction root,
// the path builder's root, directories and limits, and shortened names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "extract/extract.h"
#include "harness.h"

namespace corvix {
namespace {

using corvix_test::TempDir;

bool is_directory(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

using corvix_test::CapturedStream;

// Works in another directory while it lives.
class InDirectory {
public:
    explicit InDirectory(const std::string &path) {
        if (getcwd(saved_, sizeof saved_) == nullptr) ADD_FAILURE() << "no current directory";
        if (chdir(path.c_str()) != 0) ADD_FAILURE() << "cannot enter " << path;
    }
    ~InDirectory() {
        if (chdir(saved_) != 0) ADD_FAILURE() << "cannot return to " << saved_;
    }
    InDirectory(const InDirectory &) = delete;
    InDirectory &operator=(const InDirectory &) = delete;

private:
    char saved_[PATH_MAX] = "";
};

struct Mapped {
    PathResult result;
    std::string path;  // the member's name afterwards
    std::string out;
    std::string err;
    bool cleaned;
};

// What one extraction run lends the name mapping: its settings, its view of
// the file system, the path builder with the root, and the member.
struct MapRun {
    MapRun() {
        settings.io.out = out.get();
        settings.io.err = err.get();
        settings.options.extracting = 1;
        member.time.dos_date = (15 << 9) | (3 << 5) | 7;    // 1995-03-07
        member.time.dos_time = (12 << 11) | (30 << 5) | 0;  // 12:30:00
    }
    // Sets the -d root as the entry call does: a missing one is made unless
    // freshening.
    PathResult set_root(const std::string &root) {
        std::vector<char> text(root.begin(), root.end());
        text.push_back('\0');
        return paths.set_root(text.data(), !settings.options.freshen, settings);
    }
    Mapped map(const std::string &name, bool typed = false) {
        std::memcpy(member.name, name.c_str(), name.size() + 1);
        Mapped m;
        m.cleaned = true;  // map_member_path sets it whatever happens
        m.result = map_member_path(context, member, typed, &m.cleaned);
        m.out = out.take();
        m.err = err.take();
        m.path = member.name;
        return m;
    }

    CapturedStream out, err;
    Settings settings;
    FileSystemRun fs;
    PathBuilder paths;
    DecodeWorkspace work;
    OutputContext context{settings, fs, paths, work, "test.zip"};
    Member member;
};

class MapName : public ::testing::Test {
protected:
    PathResult set_root(const std::string &root) { return run_.set_root(root); }
    Mapped map(const std::string &name, bool typed = false) { return run_.map(name, typed); }
    Options &options() { return run_.settings.options; }
    std::string root() const { return dir_.path() + "/"; }

    TempDir dir_;
    MapRun run_;
};

const std::string kDots = "warning:  removed \"..\" and \".\" components from ";
const std::string kSlash = "warning:  removed leading \"/\" from ";

TEST_F(MapName, StoredNamesMapToPathsUnderTheRoot) {
    struct Row {
        std::string name;
        const char *options;  // letters: j s V
        std::string path;     // expected, relative to the root ("" when refused)
        std::string err;
        PathResult result;
        bool cleaned;
    };
    const std::string failed = "mapname:  conversion of ";
    const std::vector<Row> rows = {
        {"docs/readme.txt", "", "docs/readme.txt", "", PathResult::ok, false},
        // A Linux name holds every byte but '/' and NUL: control characters stay.
        {std::string("a\x01"
                     "b\x7f\xff"
                     "c\x1f.txt"),
         "", std::string("a\x01"
                         "b\x7f\xff"
                         "c\x1f.txt"),
         "", PathResult::ok, false},
        {"\x01\x02", "", "\x01\x02", "", PathResult::ok, false},
        {"dir/\x01", "", "dir/\x01", "", PathResult::ok, false},
        {"tab\there\nnewline", "", "tab\there\nnewline", "", PathResult::ok, false},
        {"c:/tmp/x", "", "c_/tmp/x", "", PathResult::ok, false},
        {"file.txt;3", "", "file.txt", "", PathResult::ok, false},
        {"file.txt;", "", "file.txt", "", PathResult::ok, false},
        {"file.txt;3", "V", "file.txt;3", "", PathResult::ok, false},
        {"file;x", "", "file;x", "", PathResult::ok, false},
        {"dir;1/f;2", "", "dir;1/f", "", PathResult::ok, false},
        {"a b/c d.txt", "s", "a_b/c_d.txt", "", PathResult::ok, false},
        {"a b.txt", "", "a b.txt", "", PathResult::ok, false},
        {"a/b/c.txt", "j", "c.txt", "", PathResult::ok, false},
        // Ctrl-V keeps the next character: a control character, or a ';'
        // that then is no version suffix.
        {"x\x16\x01y", "", "x\x01y", "", PathResult::ok, false},
        {"v\x16;1", "", "v;1", "", PathResult::ok, false},
        {"caf\xe9.txt", "", "caf\xe9.txt", "", PathResult::ok, false},
        // Hostile names stay under the root.
        {"../x", "", "x", kDots + "../x\n", PathResult::warn, true},
        {"a/../../x", "", "a/x", kDots + "a/../../x\n", PathResult::warn, true},
        {"/abs/x", "", "abs/x", kSlash + "/abs/x\n", PathResult::warn, true},
        {"//x/./y", "", "x/y", kSlash + "//x/./y\n" + kDots + "//x/./y\n", PathResult::warn, true},
        {"./x", "", "x", kDots + "./x\n", PathResult::warn, true},
        {"...", "", "...", "", PathResult::ok, false},
        {"..", "", "", kDots + "..\n" + failed + ".. failed\n", PathResult::error, true},
        {"/", "", "", kSlash + "/\n" + failed + "/ failed\n", PathResult::error, true},
        // Dot components that only appear after the walk escaped
        // characters, and an escaped '/'.  Control characters in messages
        // are shown, never sent; a component that holds one is no dot
        // component.
        {"\x16.\x16./x", "", "x", kDots + "^V.^V./x\n", PathResult::warn, true},
        {".\x01./..\x02/y", "", ".\x01./..\x02/y", "", PathResult::ok, false},
        {"a\x16/b", "", "ab", "", PathResult::ok, false},
        {"..\x16/..\x16/z", "", "....z", "", PathResult::ok, false},
        {"", "", "", failed + " failed\n", PathResult::error, false},
        {"\x16", "", "", failed + "^V failed\n", PathResult::error, false},
        {"dir/\x16", "", "", failed + "dir/^V failed\n", PathResult::error, false},
    };
    for (const Row &row : rows) {
        TempDir root;
        MapRun run;
        run.settings.options.junk_paths = std::strchr(row.options, 'j') != nullptr;
        run.settings.options.spaces_to_underscores = std::strchr(row.options, 's') != nullptr;
        run.settings.options.keep_versions = std::strchr(row.options, 'V') != nullptr;
        ASSERT_EQ(run.set_root(root.path()), PathResult::ok);
        Mapped m = run.map(row.name);
        SCOPED_TRACE("name " + row.name);
        EXPECT_EQ(m.result, row.result);
        EXPECT_EQ(m.err, row.err);
        EXPECT_EQ(m.out, "");
        EXPECT_EQ(m.cleaned, row.cleaned);
        if (row.result == PathResult::ok || row.result == PathResult::warn) {
            EXPECT_EQ(m.path, root.path() + "/" + row.path);
            // Every directory on the way exists, and nothing else was made.
            std::vector<std::string> expected_tree;
            for (size_t slash = row.path.find('/'); slash != std::string::npos;
                 slash = row.path.find('/', slash + 1))
                expected_tree.push_back(row.path.substr(0, slash + 1));
            EXPECT_EQ(corvix_test::list_tree(root.path()), expected_tree);
        }
    }
}

TEST_F(MapName, WithoutARootPathsAreRelative) {
    ASSERT_EQ(set_root(""), PathResult::ok);
    EXPECT_FALSE(run_.paths.has_root());
    Mapped m = map("plain.txt");
    EXPECT_EQ(m.result, PathResult::ok);
    EXPECT_EQ(m.path, "plain.txt");
}

// Linux has no drives: a root "c:" is the directory of that name, made in
// the current directory like any other.
TEST_F(MapName, RootFormsOfTheSetRootCall) {
    {
        InDirectory in(dir_.path());
        EXPECT_EQ(set_root("c:"), PathResult::ok);
        EXPECT_TRUE(is_directory(root() + "c:"));
        EXPECT_STREQ(run_.paths.root(), "c:/");
        EXPECT_EQ(map("x").path, "c:/x");
        EXPECT_EQ(set_root("c:/"), PathResult::ok);
        EXPECT_EQ(map("x").path, "c:/x");
    }
    EXPECT_EQ(set_root(root() + "out/"), PathResult::ok);
    EXPECT_TRUE(is_directory(root() + "out"));
    EXPECT_EQ(map("x").path, root() + "out/x");
    // One level only.
    EXPECT_EQ(set_root(root() + "p/q"), PathResult::error);
    EXPECT_EQ(run_.err.take(), "checkdir:  can't create extraction directory: " + root() + "p/q\n");
    EXPECT_FALSE(run_.paths.has_root());
}

TEST_F(MapName, FreshenIntoAMissingRootKeepsItAndCreatesNothing) {
    options().freshen = 1;
    options().update = 1;
    EXPECT_EQ(set_root(root() + "missing"), PathResult::skip);
    EXPECT_FALSE(is_directory(root() + "missing"));
    Mapped m = map("x.txt");
    EXPECT_EQ(m.result, PathResult::ok);
    EXPECT_EQ(m.path, root() + "missing/x.txt");
    // A member in a missing directory is skipped without creating it.
    m = map("sub/y.txt");
    EXPECT_EQ(m.result, PathResult::skip);
    EXPECT_EQ(m.err, "");
    EXPECT_FALSE(is_directory(root() + "missing"));
}

TEST_F(MapName, TypedNamesKeepTheirOwnRoot) {
    TempDir other;
    ASSERT_EQ(set_root(dir_.path()), PathResult::ok);
    // A typed absolute name ignores the root; backslashes are separators.
    std::string typed = other.path() + "\\sub\\x.txt";
    Mapped m = map(typed, true);
    EXPECT_EQ(m.result, PathResult::ok);
    EXPECT_EQ(m.path, other.path() + "/sub/x.txt");
    EXPECT_TRUE(is_directory(other.path() + "/sub"));
    EXPECT_FALSE(m.cleaned);
    // A typed relative name goes under the root and is not cleaned.
    m = map("sub/../y.txt", true);
    EXPECT_EQ(m.result, PathResult::ok);
    EXPECT_EQ(m.path, root() + "sub/../y.txt");
    EXPECT_EQ(m.err, "");
    EXPECT_FALSE(m.cleaned);
    // Under -f a typed name may still create its directories.
    options().freshen = 1;
    m = map("new/z.txt", true);
    EXPECT_EQ(m.result, PathResult::ok);
    EXPECT_TRUE(is_directory(root() + "new"));
}

// A typed name that looks like a drive path is a relative name like any
// other: it goes under the root, its ':' mapped as in every name.
TEST_F(MapName, TypedDriveLikeNameIsAnOrdinaryRelativeName) {
    InDirectory in(dir_.path());
    ASSERT_EQ(set_root(root() + "under"), PathResult::ok);
    Mapped m = map("d:\\new\\x.txt", true);
    EXPECT_EQ(m.result, PathResult::ok);
    EXPECT_EQ(m.path, root() + "under/d_/new/x.txt");
    EXPECT_TRUE(is_directory(root() + "under/d_/new"));
    EXPECT_FALSE(exists("d:"));
    EXPECT_FALSE(exists("d_"));
}

TEST_F(MapName, DirectoryMembers) {
    ASSERT_EQ(set_root(dir_.path()), PathResult::ok);
    const std::string docs = root() + "docs/";
    Mapped m = map("docs/");
    EXPECT_EQ(m.result, PathResult::dir_done);
    EXPECT_EQ(m.out,
              "   creating: " + docs + std::string(docs.size() < 22 ? 22 - docs.size() : 0, ' ') + "\n");
    EXPECT_EQ(m.path, docs);
    ASSERT_TRUE(is_directory(docs));
    // The directory carries the member's date and time.
    struct stat st;
    ASSERT_EQ(stat(docs.c_str(), &st), 0);
    struct tm t;
    localtime_r(&st.st_mtime, &t);
    EXPECT_EQ(t.tm_year + 1900, 1995);
    EXPECT_EQ(t.tm_mon + 1, 3);
    EXPECT_EQ(t.tm_mday, 7);
    EXPECT_EQ(t.tm_hour, 12);
    EXPECT_EQ(t.tm_min, 30);

    // Existing: skipped silently.
    m = map("docs/");
    EXPECT_EQ(m.result, PathResult::skip);
    EXPECT_EQ(m.out, "");
    // Quiet: created, not announced, no time set.
    options().quiet = 1;
    m = map("quiet/");
    EXPECT_EQ(m.result, PathResult::skip);
    EXPECT_EQ(m.out, "");
    EXPECT_TRUE(is_directory(root() + "quiet"));
    // -j: nothing is left to create.
    options().quiet = 0;
    options().junk_paths = 1;
    m = map("junked/");
    EXPECT_EQ(m.result, PathResult::skip);
    EXPECT_FALSE(is_directory(root() + "junked"));
}

TEST_F(MapName, PathBuilderErrors) {
    ASSERT_EQ(set_root(dir_.path()), PathResult::ok);
    corvix_test::write_file(root() + "file", "x");
    Mapped m = map("file/x");
    EXPECT_EQ(m.result, PathResult::error);
    EXPECT_EQ(m.err, "checkdir error:  " + root() +
                         "file exists but is not directory\n"
                         "                 unable to process file/x.\n");
    ASSERT_EQ(chmod(dir_.path().c_str(), 0500), 0);
    m = map("locked/x");
    chmod(dir_.path().c_str(), 0700);
    if (geteuid() != 0) {
        EXPECT_EQ(m.result, PathResult::error);
        EXPECT_EQ(m.err, "checkdir error:  can't create " + root() +
                             "locked\n"
                             "                 unable to process locked/x.\n");
    }
}

TEST_F(MapName, DirectoryPathLimitIs258AndFilePathLimitIs260) {
    ASSERT_EQ(set_root(dir_.path()), PathResult::ok);
    const size_t root_length = root().size();
    ASSERT_LT(root_length, 200u);
    const std::string dir258(258 - root_length, 'd');
    Mapped m = map(dir258 + "/f");
    EXPECT_EQ(m.result, PathResult::ok);
    EXPECT_EQ(m.err, "");

    const std::string dir259(259 - root_length, 'e');
    ASSERT_EQ(mkdir((root() + dir259).c_str(), 0777), 0);  // refused even when it exists
    m = map(dir259 + "/f");
    EXPECT_EQ(m.result, PathResult::too_long);
    EXPECT_EQ(m.err, "checkdir error:  path too long: " + root() + dir259 + "\n");

    const std::string file260(260 - root_length, 'f');
    m = map(file260);
    EXPECT_EQ(m.result, PathResult::ok);
    EXPECT_EQ(m.err, "");
    EXPECT_EQ(m.path, root() + file260);

    // Two characters over: two warnings; the file keeps its whole name.
    const std::string file262 = file260 + "gh";
    m = map(file262);
    EXPECT_EQ(m.result, PathResult::ok);
    const std::string warning = "checkdir warning:  path too long; truncating\n                   " +
                                file262 + "\n                -> " + root() + file260 + "\n";
    EXPECT_EQ(m.err, warning + warning);
    EXPECT_EQ(m.path, root() + file262);
}

TEST_F(MapName, OutputPathLongerThanMemberNameIsRefused) {
    // A root spelled with many "./" stays a short path on disk.
    std::string long_root = dir_.path();
    while (long_root.size() < MEMBER_NAME_CAPACITY - 40) long_root += "/.";
    ASSERT_EQ(set_root(long_root), PathResult::ok);
    Mapped m = map(std::string(60, 'n'));
    EXPECT_EQ(m.result, PathResult::too_long);
    const std::string tail = m.err.substr(m.err.rfind("checkdir error:  path too long: "));
    EXPECT_EQ(tail.back(), '\n');
}

// The file system refuses a component over 255 bytes: the file is created
// under its 8.3 name and remembers the long one.
TEST_F(MapName, RefusedFileNameGetsItsShortNameAndLongNameAttribute) {
    InDirectory in(dir_.path());
    ASSERT_EQ(set_root(""), PathResult::ok);
    const std::string long_name = "readme" + std::string(250, 'y') + ".text";
    Mapped m = map("sub/" + long_name);
    EXPECT_EQ(m.result, PathResult::ok);
    EXPECT_EQ(m.path, "sub/readmeyy.tex");
    EXPECT_TRUE(run_.paths.long_name_pending);
    EXPECT_EQ(run_.paths.pending_long_name, long_name);

    // The driver opens the file; finishing it writes the long name.
    const int fd = open(run_.member.name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ASSERT_GE(fd, 0);
    finish_output_file(run_.context, run_.member, fd);
    close(fd);
    EXPECT_FALSE(run_.paths.long_name_pending);
    EXPECT_EQ(run_.paths.pending_long_name, "");
    std::vector<char> value(400);
    ssize_t n = getxattr("sub/readmeyy.tex", "user..LONGNAME", value.data(), value.size());
    const int error = errno;
    if (n < 0 && (error == ENOTSUP || error == EOPNOTSUPP))
        GTEST_SKIP() << "the temporary file system keeps no user extended attributes";
    ASSERT_EQ(n, static_cast<ssize_t>(4 + long_name.size()));
    EXPECT_EQ(static_cast<uint8_t>(value[0]), 0xFD);
    EXPECT_EQ(static_cast<uint8_t>(value[1]), 0xFF);
    EXPECT_EQ(static_cast<uint8_t>(value[2]) | (static_cast<uint8_t>(value[3]) << 8),
              static_cast<int>(long_name.size()));
    EXPECT_EQ(std::string(value.data() + 4, long_name.size()), long_name);
}

TEST_F(MapName, VolumeLabelsAreNeverApplied) {
    ASSERT_EQ(set_root(dir_.path()), PathResult::ok);
    run_.member.entry.is_volume_label = true;
    options().label_volumes = 2;
    Mapped m = map("MYDISK");
    EXPECT_EQ(m.result, PathResult::label_skipped);
    EXPECT_EQ(m.out, "");
    EXPECT_EQ(m.err, "");
    EXPECT_TRUE(corvix_test::list_tree(dir_.path()).empty());
}

}  // namespace
}  // namespace corvix
