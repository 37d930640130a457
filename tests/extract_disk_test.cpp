// Extraction to disk through the command: overwrite decisions and their
// questions, names that try to leave the extraction directory, symbolic
// links at the output path, restored times and permissions, and the
// write-error question.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "harness.h"
#include "zip_builder.h"

using namespace corvix_test;

namespace {

// Each search restarts one character after the last match, so overlapping matches count too: "aa"
// occurs twice in "aaa". An empty search text would count every position, the end included, so
// callers pass real text.
int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Sets the modification time to noon on 1 January of the given year, local time, and leaves the
// access time as it was. A failed ASSERT returns from this helper only; the calling test carries
// on with the failure recorded.
void set_local_mtime(const std::string &path, int year) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = 0;
    t.tm_mday = 1;
    t.tm_hour = 12;
    // A negative value lets mktime work out whether daylight saving applies, instead of shifting
    // the time by a wrong guess.
    t.tm_isdst = -1;
    struct timespec times[2] = {{0, UTIME_OMIT}, {mktime(&t), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The child sees the same local time zone as the test.
RunOptions with_time_zone(RunOptions options) {
    // DOS time stamps in an archive carry no zone, so both processes must convert them by the same
    // rules. If TZ is unset here, nothing is added.
    if (const char *tz = std::getenv("TZ")) options.env.emplace_back("TZ", tz);
    return options;
}

// Each row runs the command on a fresh directory with two members, a.txt and b.txt. Two are needed
// to tell a reply that settles one file from a reply that settles the rest.
TEST(ExtractDisk, OverwriteDecisionsAndReplies) {
    // Older and newer are relative to the members' date of 15 June 2000; the files on disk are
    // dated 1990 or 2050.
    enum State { absent, older, newer };
    struct Row {
        const char *options;   // one option word, or ""
        State state;           // of both existing files
        const char *replies;   // standard input, then its end
        const char *a, *b;     // contents afterwards ("" when absent)
        // Counts each time the question appears, so a repeat after an invalid reply counts again.
        int prompts;
        int status;
        const char *err_part;  // must appear on standard error, or ""
    };
    // y and n settle one file each, so two files give two prompts, while A and N settle the rest
    // after one. An invalid reply is asked again: x, y, n makes three prompts. Input that ends
    // before a reply acts as N and gives status 1. With -u or -f a newer file stays without a
    // question, and -uo keeps it too. A missing file is made under -u but not under -f.
    const std::vector<Row> rows = {
        {"", absent, "", "new-a", "new-b", 0, 0, ""},
        {"", older, "y\ny\n", "new-a", "new-b", 2, 0, ""},
        {"", older, "y\nn\n", "new-a", "old", 2, 0, ""},
        {"", older, "A\n", "new-a", "new-b", 1, 0, ""},
        {"", older, "N\n", "old", "old", 1, 0, ""},
        {"", older, "", "old", "old", 1, 1, " NULL\n(assuming [N]one)\n"},
        {"", older, "x\ny\nn\n", "new-a", "old", 3, 0, "error:  invalid response [x]\n"},
        {"", newer, "y\nn\n", "new-a", "old", 2, 0, ""},
        {"-n", older, "", "old", "old", 0, 0, ""},
        {"-n", absent, "", "new-a", "new-b", 0, 0, ""},
        {"-o", older, "", "new-a", "new-b", 0, 0, ""},
        {"-o", newer, "", "new-a", "new-b", 0, 0, ""},
        {"-u", absent, "", "new-a", "new-b", 0, 0, ""},
        {"-u", newer, "", "old", "old", 0, 0, ""},
        {"-u", older, "y\nn\n", "new-a", "old", 2, 0, ""},
        {"-uo", older, "", "new-a", "new-b", 0, 0, ""},
        {"-uo", newer, "", "old", "old", 0, 0, ""},
        {"-f", absent, "", "", "", 0, 0, ""},
        {"-f", newer, "", "old", "old", 0, 0, ""},
        {"-f", older, "A\n", "new-a", "new-b", 1, 0, ""},
        {"-fo", older, "", "new-a", "new-b", 0, 0, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string("options '") + row.options + "' state " + std::to_string(row.state) +
                     " replies '" + row.replies + "'");
        TempDir t;
        ZipBuilder zip;
        for (const char *name : {"a.txt", "b.txt"}) {
            // The first letter of the name makes the contents distinct, "new-a" and "new-b", so a
            // mix-up between the members would show.
            ZipMember &m = zip.add(name, std::string("new-") + name[0]);
            m.mod_date = dos_date(2000, 6, 15);
        }
        const std::string archive = zip.write(t.file("x.zip"));
        const std::string out = t.file("out");
        ASSERT_EQ(mkdir(out.c_str(), 0777), 0);
        // The directory itself exists in every row; only the files in it differ. Both get the same
        // age, so a difference in outcome between them comes from the replies alone.
        if (row.state != absent) {
            for (const char *name : {"/a.txt", "/b.txt"}) {
                write_file(out + name, "old");
                set_local_mtime(out + name, row.state == older ? 1990 : 2050);
            }
        }
        std::vector<std::string> args;
        // An empty option word is left out altogether, since passing it would hand the command an
        // empty argument.
        if (*row.options) args.push_back(row.options);
        args.insert(args.end(), {archive, "-d", out});
        RunOptions options;
        options.stdin_data = row.replies;
        RunResult r = run_corvix(args, with_time_zone(options));
        EXPECT_EQ(r.status, row.status) << r.err;
        // A missing file is read as an empty string, which is how the -f row with absent files
        // states that nothing was made.
        EXPECT_EQ(file_exists(out + "/a.txt") ? read_file(out + "/a.txt") : "", row.a);
        EXPECT_EQ(file_exists(out + "/b.txt") ? read_file(out + "/b.txt") : "", row.b);
        EXPECT_EQ(count_of(r.err, "? [y]es, [n]o, [A]ll, [N]one, [r]ename: "), row.prompts) << r.err;
        // The first question must concern a.txt, the first member, and show its path with the
        // extraction directory in front.
        if (row.prompts > 0) {
            EXPECT_NE(r.err.find("replace " + out + "/a.txt? [y]es, [n]o, [A]ll, [N]one, [r]ename: "),
                      std::string::npos);
        }
        // An empty err_part is found at position 0, so rows that leave it empty pass here whatever
        // was printed.
        EXPECT_NE(r.err.find(row.err_part), std::string::npos) << r.err;
    }
}

// The reply takes two lines of input: r, then the new name. The bare name typed is placed under
// the -d directory, and the existing file keeps its contents.
TEST(ExtractDisk, RenameReplyWritesUnderTheTypedName) {
    TempDir t;
    ZipBuilder zip;
    zip.add("a.txt", "new-a").mod_date = dos_date(2000, 6, 15);
    const std::string archive = zip.write(t.file("x.zip"));
    const std::string out = t.file("out");
    ASSERT_EQ(mkdir(out.c_str(), 0777), 0);
    write_file(out + "/a.txt", "old");
    RunOptions options;
    options.stdin_data = "r\nrenamed.txt\n";
    RunResult r = run_corvix({archive, "-d", out}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("new name: "), std::string::npos);
    EXPECT_EQ(read_file(out + "/a.txt"), "old");
    EXPECT_EQ(read_file(out + "/renamed.txt"), "new-a");
}

// Parent components are dropped, not resolved: a/../../up2.txt becomes a/up2.txt, keeping the a,
// where resolving it would climb out. An absolute name loses its leading slash and is rebuilt
// below the extraction directory.
TEST(ExtractDisk, HostileNamesStayInsideTheExtractionDirectory) {
    TempDir t;
    const std::string absolute = t.path() + "/abs.txt";
    ZipBuilder zip;
    zip.add("../up1.txt", "1");
    zip.add("a/../../up2.txt", "2");
    zip.add(absolute, "3");
    zip.add("./dot.txt", "4");
    zip.add("sub/../../../up3.txt", "5");
    // Nothing is left of this name once its only component is dropped, so this member fails while
    // the others are still extracted.
    zip.add("..", "6");
    // The 0x16 bytes hide a parent component. The file is expected at out/up4.txt, so both the
    // bytes and the ".." they uncover have to go; looking for ".." only before the bytes are
    // dropped would miss it.
    zip.add(std::string("\x16.\x16./up4.txt"), "7");
    const std::string archive = zip.write(t.file("x.zip"));
    ASSERT_EQ(mkdir(t.file("out").c_str(), 0777), 0);

    // With a -d directory and, without one, from the current directory.
    for (bool with_root : {true, false}) {
        SCOPED_TRACE(with_root ? "-d out" : "cwd out");
        RunOptions options;
        // Both passes write into the same directory, so -o keeps the second from stopping to ask
        // about the files of the first.
        std::vector<std::string> args = {"-o", archive};
        if (with_root)
            args.insert(args.end(), {"-d", t.file("out")});
        else
            options.cwd = t.file("out");
        RunResult r = run_corvix(args, options);
        EXPECT_EQ(r.status, 2) << r.err;  // ".." cannot be converted
        EXPECT_NE(r.err.find("warning:  removed \"..\" and \".\" components from ../up1.txt\n"),
                  std::string::npos);
        EXPECT_NE(r.err.find("warning:  removed leading \"/\" from " + absolute + "\n"), std::string::npos);
        EXPECT_NE(r.err.find("mapname:  conversion of .. failed\n"), std::string::npos);
        // rfind with position 0 is a prefix test. The walk starts at the parent of the extraction
        // directory, so up1.txt or abs.txt written there would fail it.
        for (const std::string &entry : list_tree(t.path()))
            EXPECT_TRUE(entry == "x.zip" || entry.rfind("out/", 0) == 0) << entry;
        EXPECT_EQ(read_file(t.file("out/up1.txt")), "1");
        EXPECT_EQ(read_file(t.file("out/a/up2.txt")), "2");
        // The whole absolute path reappears under the extraction directory, with the directories
        // of its path created on the way.
        EXPECT_EQ(read_file(t.file("out") + absolute), "3");
        EXPECT_EQ(read_file(t.file("out/dot.txt")), "4");
        EXPECT_EQ(read_file(t.file("out/sub/up3.txt")), "5");
        EXPECT_EQ(read_file(t.file("out/up4.txt")), "7");
    }
}

// Following a link would write outside the extraction directory. One link has an existing target,
// whose contents would change; the other has none, and writing through it would create one.
TEST(ExtractDisk, SymbolicLinkAtTheOutputPathIsReplacedNotFollowed) {
    TempDir t;
    ZipBuilder zip;
    zip.add("link.txt", "from the archive");
    const std::string archive = zip.write(t.file("x.zip"));
    ASSERT_EQ(mkdir(t.file("out").c_str(), 0777), 0);
    write_file(t.file("target.txt"), "outside");
    ASSERT_EQ(symlink(t.file("target.txt").c_str(), t.file("out/link.txt").c_str()), 0);
    // A link that leads nowhere is replaced just the same.
    ASSERT_EQ(symlink(t.file("nowhere").c_str(), t.file("out/dangling.txt").c_str()), 0);
    zip.add("dangling.txt", "also from the archive");
    // The builder keeps its members, so this second write replaces the archive with one that holds
    // both link.txt and dangling.txt.
    zip.write(archive);

    RunResult r = run_corvix({"-o", archive, "-d", t.file("out")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(t.file("target.txt")), "outside");
    EXPECT_FALSE(file_exists(t.file("nowhere")));
    for (const char *name : {"out/link.txt", "out/dangling.txt"}) {
        struct stat st;
        // lstat looks at the entry itself. stat would follow a surviving link to target.txt and
        // report a regular file, hiding the failure.
        ASSERT_EQ(lstat(t.file(name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    }
    EXPECT_EQ(read_file(t.file("out/link.txt")), "from the archive");
    EXPECT_EQ(read_file(t.file("out/dangling.txt")), "also from the archive");
}

// Covers a stored Unix mode, the DOS read-only and directory attributes, and a member with no
// attributes set, each with the same time stamp. The extraction directory is not made beforehand;
// the run creates it.
TEST(ExtractDisk, TimesAndPermissionsAreRestored) {
    TempDir t;
    ZipBuilder zip;
    ZipMember &unix_member = zip.add("unix.txt", "u");
    // Host 3 marks Unix in the zip format, where the upper 16 bits of the external attributes hold
    // the mode: here a regular file (0100000) with permissions 0640.
    unix_member.made_by_host = 3;
    unix_member.external_attributes = 0100640u << 16;
    ZipMember &read_only = zip.add("ro.txt", "r");
    read_only.external_attributes = 0x01;
    zip.add("plain.txt", "p");
    ZipMember &dir = zip.add("d/", "");
    dir.external_attributes = 0x10;
    for (ZipMember &m : zip.members) {
        m.mod_date = dos_date(2001, 2, 3);
        // DOS times count seconds in steps of two, so an even second is needed for the exact
        // comparison below.
        m.mod_time = dos_time(4, 5, 6);
    }
    const std::string archive = zip.write(t.file("x.zip"));
    RunOptions options;
    // A fixed umask makes the default modes predictable: 0666 becomes 0644 for plain.txt, and 0777
    // becomes 0755 for the directory. Inherited from the caller, it could differ between machines.
    options.child_setup = [] { umask(022); };
    RunResult r = run_corvix({archive, "-d", t.file("out")}, with_time_zone(options));
    EXPECT_EQ(r.status, 0) << r.err;

    struct Row {
        const char *name;
        unsigned mode;
    };
    for (const Row &row : {Row{"out/unix.txt", 0640}, Row{"out/ro.txt", 0444}, Row{"out/plain.txt", 0644},
                           Row{"out/d", 0755}}) {
        SCOPED_TRACE(row.name);
        struct stat st;
        ASSERT_EQ(stat(t.file(row.name).c_str(), &st), 0);
        // The mask strips the file type bits, so files and the directory compare by permissions
        // alone.
        EXPECT_EQ(st.st_mode & 07777, row.mode);
        struct tm local;
        localtime_r(&st.st_mtime, &local);
        EXPECT_EQ(local.tm_year + 1900, 2001);
        EXPECT_EQ(local.tm_mon + 1, 2);
        EXPECT_EQ(local.tm_mday, 3);
        EXPECT_EQ(local.tm_hour, 4);
        EXPECT_EQ(local.tm_min, 5);
        EXPECT_EQ(local.tm_sec, 6);
    }
}

// A member that cannot be written completely (a file-size limit stands in
// for a full disk) leaves nothing under its name and makes the run's result
// a failed write, whatever the reply; 'y' goes on with the next member.
TEST(ExtractDisk, WriteErrorQuestion) {
    struct Row {
        const char *reply;
        bool second_extracted;
    };
    // Only a lower-case y goes on. Upper-case Y, n and the end of input all stop the run before
    // small.txt.
    const std::vector<Row> rows = {
        {"y\n", true},
        {"Y\n", false},
        {"n\n", false},
        {"", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string("reply '") + row.reply + "'");
        TempDir t;
        ZipBuilder zip;
        // 100000 bytes far exceed the limit of 4096 set below, while the two bytes of small.txt
        // fit, so only the first member can fail.
        zip.add("big.bin", std::string(100000, 'b'));
        zip.add("small.txt", "hi");
        const std::string archive = zip.write(t.file("x.zip"));
        RunOptions options;
        options.stdin_data = row.reply;
        options.child_setup = [] {
            // By default SIGXFSZ would kill the process at the limit. Ignored, it lets the write
            // fail with an error that the command can report.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {4096, 4096};
            setrlimit(RLIMIT_FSIZE, &limit);
        };
        RunResult r = run_corvix({archive, "-d", t.file("out")}, options);
        EXPECT_EQ(r.status, 50) << r.err;
        const std::string question = "\n" + t.file("out/big.bin") + ":  write error (disk full?).  Continue? (y/n/^C) ";
        EXPECT_EQ(count_of(r.err, question), 1) << r.err;
        EXPECT_FALSE(file_exists(t.file("out/big.bin")));
        // Counting all entries, not just looking for big.bin, also catches a partial file left
        // under some other name.
        EXPECT_EQ(list_tree(t.file("out")).size(), row.second_extracted ? 1u : 0u) << "no temporary file is left";
        EXPECT_EQ(file_exists(t.file("out/small.txt")), row.second_extracted);
        if (row.second_extracted) {
            EXPECT_EQ(read_file(t.file("out/small.txt")), "hi");
        }
    }
}

// Written files wait, still open, for a worker to set their times and
// close them: under a small limit on open files, those waiting must not
// keep later members from being made.  Every member is written, silently.
TEST(ExtractDisk, FewOpenFilesAllowed) {
    TempDir t;
    ZipBuilder zip;
    std::vector<std::string> names;
    // The 400 members spread over four directories and alternate between deflated (method 8) and
    // stored (method 0), so both ways of writing run under the limit.
    for (int i = 0; i < 400; ++i) {
        names.push_back("d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt");
        zip.add(names.back(), "member " + std::to_string(i) + "\n", i % 2 == 0 ? 8 : 0);
    }
    const std::string archive = zip.write(t.file("x.zip"));
    RunOptions options;
    options.env = {{"CORVIX_THREADS", "2"}};
    options.child_setup = [] {
        struct rlimit limit;
        // The current limits are read first so that only the soft limit changes and the hard one
        // is passed back as it was.
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 20;
        setrlimit(RLIMIT_NOFILE, &limit);
    };
    RunResult r = run_corvix({"-qq", archive, "-d", t.file("out")}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The tree lists directories as well: 400 files and d0 to d3 make 404 entries.
    EXPECT_EQ(list_tree(t.file("out")).size(), names.size() + 4);
    // A step of 37 samples eleven files. Being odd, it switches between deflated and stored
    // members and passes through all four directories.
    for (int i = 0; i < 400; i += 37) EXPECT_EQ(read_file(t.file("out/" + names[i])), "member " + std::to_string(i) + "\n");
}

// However little memory the process may take, testing and extracting end
// with a result code (0, or one of the out-of-memory codes), never with a
// signal: a container that finds no memory ends the call, a worker's job
// the member, and nothing large is put on a stack that may not grow.
TEST(ExtractDisk, AnyMemoryLimitEndsWithAResultCode) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' runtimes need more address space than the limits leave";
#else
    TempDir t;
    ZipBuilder zip;
    std::string text;
    for (int i = 0; i < 3000; ++i) {
        // The text grows by one line per member, and each takes a prefix of it. substr stops at
        // the end of a short text, so member 0 has 22 bytes instead of 64; the last has 3063.
        text += "line " + std::to_string(i * 7919 % 10007) + " of the members\n";
        zip.add("d" + std::to_string(i % 50) + "/m" + std::to_string(i) + ".txt", text.substr(0, 64 + i % 6000),
                8);
    }
    const std::string archive = zip.write(t.file("x.zip"));
    int failed_for_memory = 0;
    // 61 limits, each used once for testing and once for extracting, so that memory can run out at
    // many different points of a run.
    for (rlim_t megabytes = 16; megabytes <= 256; megabytes += 4) {
        for (const bool extract : {false, true}) {
            SCOPED_TRACE(testing::Message() << megabytes << " MB, " << (extract ? "extracting" : "testing"));
            RunOptions options;
            // Each thread's stack takes address space, which is what the limit counts, so many
            // threads bring the shortage on sooner.
            options.env = {{"CORVIX_THREADS", "64"}};
            options.child_setup = [megabytes] {
                // The shift turns megabytes into bytes: 16 becomes 16777216. The value is captured
                // by copy, so the setup does not depend on the loop variable.
                struct rlimit limit = {megabytes << 20, megabytes << 20};
                setrlimit(RLIMIT_AS, &limit);
            };
            // One tree, written over run after run.
            RunResult r = extract ? run_corvix({"-qq", "-o", archive, "-d", t.file("out")}, options)
                                  : run_corvix({"-tqq", archive}, options);
            EXPECT_EQ(r.signal, 0) << r.err.substr(0, 2000);
            EXPECT_FALSE(r.timed_out);
            EXPECT_TRUE(r.status == 0 || (r.status >= 4 && r.status <= 8)) << r.status << "\n" << r.err.substr(0, 2000);
            // Adds one for each run that ended with a nonzero status. If the total stayed at zero,
            // no limit would have been tight enough to test anything.
            failed_for_memory += r.status != 0;
        }
    }
    // The limits reach down to where memory does run out.
    EXPECT_GT(failed_for_memory, 0);
#endif
}

}  // namespace

namespace {

// Linux has no drive letters: "c:" is a directory name like any other, as
// the extraction directory and as the directory part of an archive word.
TEST(ExtractDisk, DriveLetterFormsAreOrdinaryNames) {
    TempDir t;
    ZipBuilder zip;
    zip.add("a.txt", "A");
    zip.write(t.file("x.zip"));
    RunOptions here;
    // Relative names such as c: and x.zip resolve against this directory, which keeps the odd
    // names inside the temporary tree.
    here.cwd = t.path();
    RunResult r = run_corvix({"-o", "x.zip", "-d", "c:"}, here);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(t.file("c:/a.txt")), "A");

    ASSERT_EQ(mkdir(t.file("d:").c_str(), 0777), 0);
    // With an archive inside d:, a colon taken as the end of a directory part would find y.zip and
    // give status 0 instead of the 9 expected for the first pattern.
    zip.write(t.file("d:/y.zip"));
    // No name in the current directory matches "d:*.zip"; ':' does not end a directory part.
    RunResult listed = run_corvix({"-lqq", "d:*.zip"}, here);
    EXPECT_EQ(listed.status, 9) << listed.err;
    // With the slash, d: is the directory part and *.zip matches y.zip in it.
    RunResult found = run_corvix({"-lqq", "d:/*.zip"}, here);
    EXPECT_EQ(found.status, 0) << found.err;
}

}  // namespace
