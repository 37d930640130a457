// Name mapping, the path builder and 8.3 names.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "extract/extract.h"
#include "harness.h"
#include "os2/os2.h"

namespace corvix {
namespace {

using corvix_test::TempDir;

// What one mapname call left behind. take_path overwrites member_name only when it succeeds, so
// after a refusal such as PATH_ERROR path still holds the name that was passed in.
struct Mapped {
    int result;
    std::string path;  // member_name afterwards
    std::string out;
    std::string err;
};

// stat follows symbolic links, so a link to a directory counts; a missing path gives false.
bool is_directory(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Runs mapname on one member name with the root set to a fresh directory.
class MapName : public ::testing::Test {
protected:
    // Puts the globals that mapname reads into a known state. The table test also calls this by
    // hand for each row, so it has to work repeatedly on the same fixture object.
    void SetUp() override {
        option_settings = OptionSettings{};
        option_settings.extracting = 1;
        entry_ = EntryInfo{};
        current_entry = &entry_;
        extra_field = nullptr;
        extra_field_length = 0;
        local_header = LocalHeader{};
        // DOS packing: years since 1980 from bit 9 up, month in bits 5 to 8, day in bits 0 to 4,
        // so 15 means 1995. The time has hours from bit 11, minutes from bit 5 and two-second
        // units below. DirectoryMembers reads these values back from the disk.
        local_header.mod_date = (15 << 9) | (3 << 5) | 7;     // 1995-03-07
        local_header.mod_time = (12 << 11) | (30 << 5) | 0;  // 12:30:00
    }
    // The root and the pending long name are globals that outlive a test. pending_long_name must
    // become null once freed, because add_name frees it again on the next call; current_entry must
    // not keep pointing into a destroyed fixture.
    void TearDown() override {
        checkdir(nullptr, CHK_FREE_ROOT);
        std::free(pending_long_name);
        pending_long_name = nullptr;
        long_name_pending = false;
        current_entry = nullptr;
    }
    // Sets the -d root as the entry call does.
    int set_root(const std::string &root) {
        // set_root consults create_dirs, but mapname sets that flag only on its own later call, so
        // it has to be derived from freshen here first.
        option_settings.create_dirs = option_settings.freshen ? 0 : 1;
        // set_root cuts a trailing '/' by writing into its argument, hence a writable,
        // NUL-terminated copy instead of c_str().
        std::vector<char> text(root.begin(), root.end());
        text.push_back('\0');
        return checkdir(text.data(), CHK_SET_ROOT);
    }
    Mapped map(const std::string &name, bool typed = false) {
        // The extra byte copies the terminating NUL. Names must stay within MEMBER_NAME_CAPACITY
        // characters, since mapname copies them with strcpy into buffers of that size plus one.
        std::memcpy(member_name, name.c_str(), name.size() + 1);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        Mapped m;
        m.result = mapname(typed);
        m.out = testing::internal::GetCapturedStdout();
        m.err = testing::internal::GetCapturedStderr();
        m.path = member_name;
        return m;
    }
    // Ends in '/', the form in which set_root stores the root, so expected paths are built by
    // plain concatenation.
    std::string root() const { return dir_.path() + "/"; }

    TempDir dir_;
    EntryInfo entry_;
};

// Both clean_stored_name and the check after the walk in mapname print this text; name_was_cleaned
// keeps the second from repeating it.
const std::string kDots = "warning:  removed \"..\" and \".\" components from ";
const std::string kSlash = "warning:  removed leading \"/\" from ";

TEST_F(MapName, StoredNamesMapToPathsUnderTheRoot) {
    struct Row {
        std::string name;
        const char *options;  // letters: j s V
        std::string path;     // expected, relative to the root ("" when refused)
        std::string err;
        int result;
        bool cleaned;
    };
    // The stored name and " failed" follow this text, so the empty name yields two spaces in a
    // row.
    const std::string failed = "mapname:  conversion of ";
    // A ".." is dropped without removing the component before it: "a/../../x" becomes "a/x", not
    // "x". In "..\x16/..\x16/z" neither component is a plain ".." when the name is cleaned; the
    // walk then drops both escaped slashes, and the pieces join into the single component "....z".
    const std::vector<Row> rows = {
        {"docs/readme.txt", "", "docs/readme.txt", "", PATH_OK, false},
        {std::string("a\x01" "b\x7f\xff" "c\x1f.txt"), "", "abc.txt", "", PATH_OK, false},
        {"c:/tmp/x", "", "c_/tmp/x", "", PATH_OK, false},
        {"file.txt;3", "", "file.txt", "", PATH_OK, false},
        {"file.txt;", "", "file.txt", "", PATH_OK, false},
        {"file.txt;3", "V", "file.txt;3", "", PATH_OK, false},
        {"file;x", "", "file;x", "", PATH_OK, false},
        {"dir;1/f;2", "", "dir;1/f", "", PATH_OK, false},
        {"a b/c d.txt", "s", "a_b/c_d.txt", "", PATH_OK, false},
        {"a b.txt", "", "a b.txt", "", PATH_OK, false},
        {"a/b/c.txt", "j", "c.txt", "", PATH_OK, false},
        // Ctrl-V keeps the next character: a control character, or a ';'
        // that then is no version suffix.
        {"x\x16\x01y", "", "x\x01y", "", PATH_OK, false},
        {"v\x16;1", "", "v;1", "", PATH_OK, false},
        {"caf\xe9.txt", "", "caf\xe9.txt", "", PATH_OK, false},
        // Hostile names stay under the root.
        {"../x", "", "x", kDots + "../x\n", PATH_WARN, true},
        {"a/../../x", "", "a/x", kDots + "a/../../x\n", PATH_WARN, true},
        {"/abs/x", "", "abs/x", kSlash + "/abs/x\n", PATH_WARN, true},
        {"//x/./y", "", "x/y", kSlash + "//x/./y\n" + kDots + "//x/./y\n", PATH_WARN, true},
        {"./x", "", "x", kDots + "./x\n", PATH_WARN, true},
        {"...", "", "...", "", PATH_OK, false},
        {"..", "", "", kDots + "..\n" + failed + ".. failed\n", PATH_ERROR, true},
        {"/", "", "", kSlash + "/\n" + failed + "/ failed\n", PATH_ERROR, true},
        // Dot components that only appear after the walk dropped or
        // escaped characters, and an escaped '/'.
        {"\x16.\x16./x", "", "x", kDots + "\x16.\x16./x\n", PATH_WARN, true},
        {".\x01./..\x02/y", "", "y", kDots + ".\x01./..\x02/y\n", PATH_WARN, true},
        {"a\x16/b", "", "ab", "", PATH_OK, false},
        {"..\x16/..\x16/z", "", "....z", "", PATH_OK, false},
        {"", "", "", failed + " failed\n", PATH_ERROR, false},
        {"\x01\x02", "", "", failed + "\x01\x02 failed\n", PATH_ERROR, false},
        {"dir/\x01", "", "", failed + "dir/\x01 failed\n", PATH_ERROR, false},
    };
    for (const Row &row : rows) {
        // A new root for each row, so that list_tree shows just the directories this row created.
        TempDir root;
        // Must come before the options are set, because it resets option_settings.
        SetUp();
        option_settings.junk_paths = std::strchr(row.options, 'j') != nullptr;
        option_settings.spaces_to_underscores = std::strchr(row.options, 's') != nullptr;
        option_settings.keep_versions = std::strchr(row.options, 'V') != nullptr;
        ASSERT_EQ(set_root(root.path()), PATH_OK);
        Mapped m = map(row.name);
        SCOPED_TRACE("name " + row.name);
        EXPECT_EQ(m.result, row.result);
        EXPECT_EQ(m.err, row.err);
        EXPECT_EQ(m.out, "");
        EXPECT_EQ(name_was_cleaned, row.cleaned);
        // Refused rows are left out: their member_name was not rewritten, and directories may
        // already exist. "dir/\x01" creates "dir" before its empty last component fails.
        if (row.result <= PATH_WARN) {
            EXPECT_EQ(m.path, root.path() + "/" + row.path);
            // Every directory on the way exists, and nothing else was made.
            std::vector<std::string> expected_tree;
            // Collects each prefix that ends in a '/': "a_b/c_d.txt" gives just "a_b/". The file
            // itself is not expected, because mapname creates directories and leaves opening the
            // file to its caller.
            for (size_t slash = row.path.find('/'); slash != std::string::npos;
                 slash = row.path.find('/', slash + 1))
                expected_tree.push_back(row.path.substr(0, slash + 1));
            EXPECT_EQ(corvix_test::list_tree(root.path()), expected_tree);
        }
        checkdir(nullptr, CHK_FREE_ROOT);
    }
}

TEST_F(MapName, WithoutARootPathsAreRelative) {
    // An empty text sets root_length to 0, so start_path puts nothing in front of the name.
    ASSERT_EQ(set_root(""), PATH_OK);
    Mapped m = map("plain.txt");
    EXPECT_EQ(m.result, PATH_OK);
    EXPECT_EQ(m.path, "plain.txt");
}

TEST_F(MapName, RootFormsOfTheSetRootCall) {
    // A bare drive is stored without looking at the disk. "c:" gets a '.' before the slash, giving
    // "c:./", the current directory of that drive; "c:/" loses its slash and gets it back, so it
    // remains the drive's root.
    EXPECT_EQ(set_root("c:"), PATH_OK);
    EXPECT_EQ(map("x").path, "c:./x");
    EXPECT_EQ(set_root("c:/"), PATH_OK);
    EXPECT_EQ(map("x").path, "c:/x");
    EXPECT_EQ(set_root(root() + "out/"), PATH_OK);
    EXPECT_TRUE(is_directory(root() + "out"));
    EXPECT_EQ(map("x").path, root() + "out/x");
    // One level only.
    testing::internal::CaptureStderr();
    // "p" does not exist and make_directory creates a single level, so "p/q" fails and the run is
    // left with no root.
    EXPECT_EQ(set_root(root() + "p/q"), PATH_ERROR);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "checkdir:  can't create extraction directory: " + root() + "p/q\n");
}

TEST_F(MapName, FreshenIntoAMissingRootKeepsItAndCreatesNothing) {
    option_settings.freshen = 1;
    option_settings.update = 1;
    // PATH_SKIP still stores the root. Were it dropped, later names would become relative and
    // could match files in the current directory.
    EXPECT_EQ(set_root(root() + "missing"), PATH_SKIP);
    EXPECT_FALSE(is_directory(root() + "missing"));
    // A name without directories never reaches add_dir, and add_name does not check that the
    // directory above it exists, so mapping succeeds.
    Mapped m = map("x.txt");
    EXPECT_EQ(m.result, PATH_OK);
    EXPECT_EQ(m.path, root() + "missing/x.txt");
    // A member in a missing directory is skipped without creating it.
    m = map("sub/y.txt");
    // add_dir finds "missing/sub" absent while create_dirs is 0 and returns before any message is
    // written.
    EXPECT_EQ(m.result, PATH_SKIP);
    EXPECT_EQ(m.err, "");
    EXPECT_FALSE(is_directory(root() + "missing"));
}

TEST_F(MapName, TypedNamesKeepTheirOwnRoot) {
    TempDir other;
    ASSERT_EQ(set_root(dir_.path()), PATH_OK);
    // A typed absolute name ignores the root; backslashes are separators.
    std::string typed = other.path() + "\\sub\\x.txt";
    // Once the backslashes are turned, the name starts with '/', so start_path begins with that
    // prefix instead of the root. The walk then passes through the existing directories and
    // creates just "sub".
    Mapped m = map(typed, true);
    EXPECT_EQ(m.result, PATH_OK);
    EXPECT_EQ(m.path, other.path() + "/sub/x.txt");
    EXPECT_TRUE(is_directory(other.path() + "/sub"));
    EXPECT_FALSE(name_was_cleaned);
    // A typed relative name goes under the root and is not cleaned.
    m = map("sub/../y.txt", true);
    // add_dir creates "sub" first, so "sub/.." already exists as a directory when it is checked
    // next.
    EXPECT_EQ(m.result, PATH_OK);
    EXPECT_EQ(m.path, root() + "sub/../y.txt");
    EXPECT_EQ(m.err, "");
    // Under -f a typed name may still create its directories.
    option_settings.freshen = 1;
    // mapname recomputes create_dirs as typed or not freshening, so the typed name turns it on
    // despite freshen.
    m = map("new/z.txt", true);
    EXPECT_EQ(m.result, PATH_OK);
    EXPECT_TRUE(is_directory(root() + "new"));
}

TEST_F(MapName, TypedDriveNameIsTakenAsItStands) {
    char saved[PATH_MAX];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    // "d:/new" is a relative path on Linux, so the test has to run inside the temporary directory.
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    ASSERT_EQ(set_root(root() + "ignored"), PATH_OK);
    // Linux has no drive D:; a directory of that name stands in for it.
    ASSERT_EQ(mkdir("d:", 0777), 0);
    // "d:/" becomes the prefix and the walk starts at "new". The prefix is never passed to
    // make_directory, so "d:" has to exist beforehand.
    Mapped m = map("d:\\new\\x.txt", true);
    EXPECT_EQ(chdir(saved), 0);
    EXPECT_EQ(m.result, PATH_OK);
    EXPECT_EQ(m.path, "d:/new/x.txt");
    EXPECT_TRUE(is_directory(root() + "d:/new"));
}

TEST_F(MapName, DirectoryMembers) {
    ASSERT_EQ(set_root(dir_.path()), PATH_OK);
    const std::string docs = root() + "docs/";
    Mapped m = map("docs/");
    EXPECT_EQ(m.result, PATH_DIR_DONE);
    // The format pads the path to 22 columns: a path of 15 characters gets 7 spaces, one of 22 or
    // more gets none.
    EXPECT_EQ(m.out, "   creating: " + docs + std::string(docs.size() < 22 ? 22 - docs.size() : 0, ' ') + "\n");
    EXPECT_EQ(m.path, docs);
    ASSERT_TRUE(is_directory(docs));
    // The directory carries the member's date and time.
    struct stat st;
    ASSERT_EQ(stat(docs.c_str(), &st), 0);
    struct tm t;
    // DOS stamps carry no time zone; the member's time is taken as local time, so it is read back
    // the same way.
    localtime_r(&st.st_mtime, &t);
    EXPECT_EQ(t.tm_year + 1900, 1995);
    EXPECT_EQ(t.tm_mon + 1, 3);
    EXPECT_EQ(t.tm_mday, 7);
    EXPECT_EQ(t.tm_hour, 12);
    EXPECT_EQ(t.tm_min, 30);

    // Existing: skipped silently.
    m = map("docs/");
    EXPECT_EQ(m.result, PATH_SKIP);
    EXPECT_EQ(m.out, "");
    // Quiet: created, not announced, no time set.
    option_settings.quiet = 1;
    m = map("quiet/");
    EXPECT_EQ(m.result, PATH_SKIP);
    EXPECT_EQ(m.out, "");
    EXPECT_TRUE(is_directory(root() + "quiet"));
    // -j: nothing is left to create.
    option_settings.quiet = 0;
    // The walk starts after the last '/', here the end of the name, so no component reaches
    // add_dir. The trailing '/' still marks a directory member, hence PATH_SKIP and not a failed
    // conversion.
    option_settings.junk_paths = 1;
    m = map("junked/");
    EXPECT_EQ(m.result, PATH_SKIP);
    EXPECT_FALSE(is_directory(root() + "junked"));
}

TEST_F(MapName, PathBuilderErrors) {
    ASSERT_EQ(set_root(dir_.path()), PATH_OK);
    corvix_test::write_file(root() + "file", "x");
    Mapped m = map("file/x");
    EXPECT_EQ(m.result, PATH_ERROR);
    EXPECT_EQ(m.err, "checkdir error:  " + root() + "file exists but is not directory\n"
                     "                 unable to process file/x.\n");
    ASSERT_EQ(chmod(dir_.path().c_str(), 0500), 0);
    m = map("locked/x");
    // Restored before any check, so the temporary directory can be cleaned up whatever the
    // outcome.
    chmod(dir_.path().c_str(), 0700);
    // The superuser ignores permission bits, so the directory would be created and there is no
    // error to compare.
    if (geteuid() != 0) {
        EXPECT_EQ(m.result, PATH_ERROR);
        EXPECT_EQ(m.err, "checkdir error:  can't create " + root() + "locked\n"
                         "                 unable to process locked/x.\n");
    }
    // checkdir masks the mode with 7, and its six operations leave 6 and 7 unused.
    EXPECT_EQ(checkdir(nullptr, 6), PATH_BAD_MODE);
    EXPECT_EQ(checkdir(nullptr, 7), PATH_BAD_MODE);
}

TEST_F(MapName, DirectoryPathLimitIs258AndFilePathLimitIs260) {
    ASSERT_EQ(set_root(dir_.path()), PATH_OK);
    const size_t root_length = root().size();
    // Keeps the lengths computed below from wrapping around, as they are unsigned subtractions.
    ASSERT_LT(root_length, 200u);
    // add_dir measures the path before appending the '/'. With a root of 20 characters this
    // component has 238, making exactly 258, which still passes because only a longer path is
    // refused.
    const std::string dir258(258 - root_length, 'd');
    Mapped m = map(dir258 + "/f");
    EXPECT_EQ(m.result, PATH_OK);
    EXPECT_EQ(m.err, "");

    const std::string dir259(259 - root_length, 'e');
    ASSERT_EQ(mkdir((root() + dir259).c_str(), 0777), 0);  // refused even when it exists
    m = map(dir259 + "/f");
    EXPECT_EQ(m.result, PATH_TOO_LONG);
    EXPECT_EQ(m.err, "checkdir error:  path too long: " + root() + dir259 + "\n");

    // add_name checks the length before adding each character, so the one that brings the path to
    // 260 still fits and the next would be the first to warn.
    const std::string file260(260 - root_length, 'f');
    m = map(file260);
    EXPECT_EQ(m.result, PATH_OK);
    EXPECT_EQ(m.err, "");
    EXPECT_EQ(m.path, root() + file260);

    // Two characters over: two warnings; the file keeps its whole name.
    const std::string file262 = file260 + "gh";
    m = map(file262);
    EXPECT_EQ(m.result, PATH_OK);
    const std::string warning = "checkdir warning:  path too long; truncating\n                   " +
                                file262 + "\n                -> " + root() + file260 + "\n";
    EXPECT_EQ(m.err, warning + warning);
    EXPECT_EQ(m.path, root() + file262);
}

TEST_F(MapName, OutputPathLongerThanMemberNameIsRefused) {
    // A root spelled with many "./" stays a short path on disk.
    std::string long_root = dir_.path();
    while (long_root.size() < MEMBER_NAME_CAPACITY - 40) long_root += "/.";
    // The root is now at least MEMBER_NAME_CAPACITY - 40 long. The '/' and 60 more characters put
    // the result at least 21 over the capacity, so take_path refuses to copy it.
    ASSERT_EQ(set_root(long_root), PATH_OK);
    Mapped m = map(std::string(60, 'n'));
    EXPECT_EQ(m.result, PATH_TOO_LONG);
    // add_name may have written truncation warnings earlier, so the last error message is searched
    // for.
    const std::string tail = m.err.substr(m.err.rfind("checkdir error:  path too long: "));
    EXPECT_EQ(tail.back(), '\n');
}

// The file system refuses a component over 255 bytes: the file is created
// under its 8.3 name and remembers the long one.
TEST_F(MapName, RefusedFileNameGetsItsShortNameAndLongNameAttribute) {
    char saved[PATH_MAX];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    // The short relative path matters. add_name tests the path after cutting it to 260 characters;
    // "sub/" takes 4, which leaves 256 of the name, one more than the file system accepts. A
    // longer prefix would leave 255 or fewer, and the name would no longer be refused.
    ASSERT_EQ(set_root(""), PATH_OK);
    const std::string long_name = "readme" + std::string(250, 'y') + ".text";
    Mapped m = map("sub/" + long_name);
    EXPECT_EQ(m.result, PATH_OK);
    EXPECT_EQ(m.path, "sub/readmeyy.tex");
    EXPECT_TRUE(long_name_pending);
    ASSERT_NE(pending_long_name, nullptr);
    // The pending copy is made from the component, not from the cut path, so all 261 characters
    // survive.
    EXPECT_EQ(std::string(pending_long_name), long_name);

    // The driver opens the file; closing it writes the long name.
    output_sink.out_fd = open(member_name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ASSERT_GE(output_sink.out_fd, 0);
    close_output_file();
    EXPECT_FALSE(long_name_pending);
    EXPECT_EQ(pending_long_name, nullptr);
    std::vector<char> value(400);
    ssize_t n = getxattr("sub/readmeyy.tex", "user..LONGNAME", value.data(), value.size());
    // Saved at once, because the chdir below may change errno. The directory is restored before
    // the skip and the assertions, which can leave the test early.
    const int error = errno;
    EXPECT_EQ(chdir(saved), 0);
    if (n < 0 && (error == ENOTSUP || error == EOPNOTSUPP))
        GTEST_SKIP() << "the temporary file system keeps no user extended attributes";
    // Four header bytes precede the text, and the last two hold its length with the low byte
    // first: 261 is stored as 0x05, 0x01, for 265 bytes in total.
    ASSERT_EQ(n, static_cast<ssize_t>(4 + long_name.size()));
    EXPECT_EQ(static_cast<uint8_t>(value[0]), 0xFD);
    EXPECT_EQ(static_cast<uint8_t>(value[1]), 0xFF);
    EXPECT_EQ(static_cast<uint8_t>(value[2]) | (static_cast<uint8_t>(value[3]) << 8),
              static_cast<int>(long_name.size()));
    EXPECT_EQ(std::string(value.data() + 4, long_name.size()), long_name);
}

TEST_F(MapName, VolumeLabelsAreNeverApplied) {
    ASSERT_EQ(set_root(dir_.path()), PATH_OK);
    entry_.is_volume_label = true;
    option_settings.label_volumes = 2;
    // The root does not start with a drive, so start_path takes 'c'. label_allowed turns it down
    // before a component is handled, so nothing is printed or created.
    Mapped m = map("MYDISK");
    EXPECT_EQ(m.result, PATH_LABEL_SKIPPED);
    EXPECT_EQ(m.out, "");
    EXPECT_EQ(m.err, "");
    EXPECT_TRUE(corvix_test::list_tree(dir_.path()).empty());
}

TEST(ShortName, TableOfConversions) {
    // Expected results: the base keeps 8 characters and the extension 3. Dots before the last
    // become '_', so "archive.tar.gz" has the base "archive_tar", cut to "archive_". In a name
    // over 8 characters without a dot, the last '_' may serve as the dot: "long_file_name" gives
    // "long_fil.nam". A leading dot can add a character, as in ".x" to "_.x", which is why
    // start_path reserves extra room.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"readme.txt", "readme.txt"},
        {"verylongfilename", "verylong"},
        {"verylongfilename.text", "verylong.tex"},
        {"abcdefghijkl.txt", "abcdefgh.txt"},
        {"12345678.1234", "12345678.123"},
        {"a.b.c", "a_b.c"},
        {"archive.tar.gz", "archive_.gz"},
        {"name.with.many.dots.html", "name_wit.htm"},
        {"long_file_name", "long_fil.nam"},
        {"abcdefghij_k", "abcdefgh.k"},
        {"abcdefgh_", "abcdefgh"},
        {"__init__", "__init__"},
        {"[x].y", "_x_.y"},
        {".profile", "_.pro"},
        {".x", "_.x"},
        {"..x", "_.x"},
        {".a.b", "_a.b"},
        {"x.", "x."},
        {".", ""},
        {"..", ".."},
    };
    for (const auto &[component, expected] : rows) {
        // The short name is appended to what the buffer already holds.
        char out[64] = "pre/";
        // add_dir and add_name depend on this appending: they pass the end of short_path and then
        // advance by the length of what was written.
        make_short_name(component.c_str(), out);
        EXPECT_EQ(std::string(out), "pre/" + expected) << component;
    }
}

}  // namespace
}  // namespace corvix
