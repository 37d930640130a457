// What extraction leaves on disk when the extraction directory holds traps:
// links, FIFOs, device nodes, directories and read-only files at members'
// paths, and links among the directories.  Nothing outside the directory
// changes, nothing is written into or through what stood there, and an
// interrupt or a failed write leaves no partial file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "harness.h"
#include "zip_builder.h"

using namespace corvix_test;

namespace {

int count_of_lines(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// What stands at a path, as lstat sees it.
char kind_of(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return '-';
    if (S_ISREG(st.st_mode)) return 'f';
    if (S_ISLNK(st.st_mode)) return 'l';
    if (S_ISFIFO(st.st_mode)) return 'p';
    if (S_ISDIR(st.st_mode)) return 'd';
    if (S_ISCHR(st.st_mode)) return 'c';
    return '?';
}

// One trap: how to set it up in out/ (with outside/ beside it), the member
// that meets it, and what each mode leaves.
struct Trap {
    const char *what;
    std::function<bool(const TempDir &)> setup;  // false: cannot be set up here
    std::string member;                          // its name in the archive
    // Per mode (-o; no option, every question answered by end of input; -n):
    // the exit status and whether the member's data is at out/<member>.
    int status[3];
    bool written[3];
};

TEST(OutputSafety, TrapsInTheExtractionDirectory) {
    const std::string data = "the member's data";
    const std::vector<Trap> traps = {
        {"hard link to a file outside",
         [](const TempDir &t) { return link(t.file("outside/victim").c_str(), t.file("out/hl").c_str()) == 0; },
         "hl", {0, 1, 0}, {true, false, false}},
        {"symbolic link to a file outside",
         [](const TempDir &t) { return symlink("../outside/victim", t.file("out/sl").c_str()) == 0; },
         "sl", {0, 1, 0}, {true, false, false}},
        {"symbolic link to a directory outside, as a parent",
         [](const TempDir &t) { return symlink("../outside", t.file("out/lnk").c_str()) == 0; },
         "lnk/victim", {2, 2, 2}, {false, false, false}},
        {"deeper under a linked parent",
         [](const TempDir &t) { return symlink("../outside", t.file("out/lnk").c_str()) == 0; },
         "lnk/sub/f", {2, 2, 2}, {false, false, false}},
        // A directory name the file system refuses (over 255 bytes) is made
        // under its 8.3 form, which a link stands at.
        {"symbolic link at a long name's short form",
         [](const TempDir &t) { return symlink("../outside", t.file("out/aaaaaaaa").c_str()) == 0; },
         std::string(256, 'a') + "/victim", {2, 2, 2}, {false, false, false}},
        {"FIFO", [](const TempDir &t) { return mkfifo(t.file("out/fifo").c_str(), 0600) == 0; },
         "fifo", {0, 1, 0}, {true, false, false}},
        {"character device",
         [](const TempDir &t) { return mknod(t.file("out/dev").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; },
         "dev", {0, 1, 0}, {true, false, false}},
        {"directory", [](const TempDir &t) { return mkdir(t.file("out/dir").c_str(), 0777) == 0; },
         "dir", {50, 1, 0}, {false, false, false}},
        {"read-only file",
         [](const TempDir &t) {
             write_file(t.file("out/ro"), "old");
             return chmod(t.file("out/ro").c_str(), 0444) == 0;
         },
         "ro", {0, 1, 0}, {true, false, false}},
    };
    const char *const modes[3] = {"-o", "", "-n"};
    for (const Trap &trap : traps) {
        for (int m = 0; m < 3; ++m) {
            SCOPED_TRACE(std::string(trap.what) + ", mode '" + modes[m] + "'");
            TempDir t;
            ASSERT_EQ(mkdir(t.file("out").c_str(), 0777), 0);
            ASSERT_EQ(mkdir(t.file("outside").c_str(), 0777), 0);
            write_file(t.file("outside/victim"), "victim");
            if (!trap.setup(t)) {
                GTEST_LOG_(INFO) << "cannot set up " << trap.what << " here";
                continue;
            }
            const char before = kind_of(t.file("out/" + trap.member));
            ZipBuilder zip;
            zip.add(trap.member, data);
            const std::string archive = zip.write(t.file("x.zip"));
            std::vector<std::string> args = {archive, "-d", t.file("out")};
            if (*modes[m]) args.insert(args.begin(), modes[m]);
            RunOptions options;
            options.timeout_seconds = 20;
            RunResult r = run_corvix(args, options);
            EXPECT_FALSE(r.timed_out);
            EXPECT_EQ(r.status, trap.status[m]) << r.err;
            // Nothing outside changed.
            EXPECT_EQ(read_file(t.file("outside/victim")), "victim");
            EXPECT_EQ(list_tree(t.file("outside")), std::vector<std::string>{"victim"});
            const std::string at = t.file("out/" + trap.member);
            if (trap.written[m]) {
                EXPECT_EQ(kind_of(at), 'f');
                EXPECT_EQ(read_file(at), data);
            } else {
                EXPECT_EQ(kind_of(at), before) << "left as it was";
            }
            for (const std::string &entry : list_tree(t.file("out")))
                EXPECT_EQ(entry.find(".corvix-"), std::string::npos) << "a temporary file was left: " << entry;
        }
    }
}

// A member that fails its checks does not replace a good file; where there
// was none, what was decoded is kept for recovery.
TEST(OutputSafety, FailingMemberKeepsTheExistingFile) {
    TempDir t;
    ZipBuilder zip;
    zip.add("a.txt", "new data, damaged", 8).crc = 0x12345678;
    zip.add("b.txt", "also damaged").crc = 0x9abcdef0;
    const std::string archive = zip.write(t.file("x.zip"));
    ASSERT_EQ(mkdir(t.file("out").c_str(), 0777), 0);
    write_file(t.file("out/a.txt"), "good old data");
    RunResult r = run_corvix({"-o", archive, "-d", t.file("out")});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("caution:  existing " + t.file("out/a.txt") + " kept (the member failed its checks)\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(t.file("out/a.txt")), "good old data");
    EXPECT_EQ(read_file(t.file("out/b.txt")), "also damaged");
    EXPECT_EQ(list_tree(t.file("out")), (std::vector<std::string>{"a.txt", "b.txt"}));
}

// A run of corvix stopped at the write-error question: a member past the
// file-size limit (SIGXFSZ ignored) makes it ask whether to go on, and the
// run waits for the reply on its standard input.
class StoppedAtQuestion {
public:
    StoppedAtQuestion(const std::string &archive, const std::string &out) {
        int err_pipe[2], in_pipe[2];
        ok_ = pipe(err_pipe) == 0 && pipe(in_pipe) == 0;
        std::fflush(stdout);
        pid_ = ok_ ? fork() : -1;
        if (pid_ == 0) {
            dup2(in_pipe[0], 0);
            dup2(err_pipe[1], 2);
            const int null_fd = open("/dev/null", O_WRONLY);
            dup2(null_fd, 1);
            close(err_pipe[0]);
            close(in_pipe[1]);
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {50000, 50000};
            setrlimit(RLIMIT_FSIZE, &limit);
            execl(CORVIX_BINARY, "corvix", "-o", archive.c_str(), "-d", out.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        if (!ok_) return;
        close(err_pipe[1]);
        close(in_pipe[0]);
        err_fd_ = err_pipe[0];
        in_fd_ = in_pipe[1];
        char buffer[512];
        struct pollfd p = {err_fd_, POLLIN, 0};
        while (err_.find("Continue?") == std::string::npos && poll(&p, 1, 20000) > 0) {
            const ssize_t n = read(err_fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            err_.append(buffer, static_cast<size_t>(n));
        }
        ok_ = pid_ > 0 && err_.find("Continue?") != std::string::npos;
    }
    ~StoppedAtQuestion() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (err_fd_ >= 0) close(err_fd_);
        if (in_fd_ >= 0) close(in_fd_);
    }
    StoppedAtQuestion(const StoppedAtQuestion &) = delete;
    StoppedAtQuestion &operator=(const StoppedAtQuestion &) = delete;
    bool asked() const { return ok_; }
    // Replies, then waits for the run's end: its wait status, and what it
    // wrote on standard error after the question.
    int reply(const std::string &line, std::string *err = nullptr) {
        ssize_t ignored = write(in_fd_, line.data(), line.size());
        (void)ignored;
        return end(err);
    }
    int interrupt(int signal_number) {
        kill(pid_, signal_number);
        return end(nullptr);
    }

private:
    int end(std::string *err) {
        close(in_fd_);
        in_fd_ = -1;
        char buffer[512];
        ssize_t n;
        std::string rest;
        while ((n = read(err_fd_, buffer, sizeof buffer)) > 0) rest.append(buffer, static_cast<size_t>(n));
        if (err != nullptr) *err = rest;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }
    pid_t pid_ = -1;
    int err_fd_ = -1, in_fd_ = -1;
    bool ok_ = false;
    std::string err_;
};

// An interrupt in the middle of a member (here: while the write-error
// question waits for its reply) leaves nothing under the member's name,
// and the run ends by that signal.  A folder the run made keeps what was
// complete.
TEST(OutputSafety, InterruptLeavesNoPartialFile) {
    for (int signal_number : {SIGINT, SIGTERM}) {
        for (const std::string folder : {"", "new/"}) {
            SCOPED_TRACE(signal_number);
            SCOPED_TRACE(folder);
            TempDir t;
            ZipBuilder zip;
            zip.add(folder + "small.txt", "complete\n");
            zip.add(folder + "big.bin", std::string(200000, 'b'), 8);
            const std::string archive = zip.write(t.file("x.zip"));
            ASSERT_EQ(mkdir(t.file("out").c_str(), 0777), 0);
            if (folder.empty()) write_file(t.file("out/big.bin"), "the good file");
            StoppedAtQuestion run(archive, t.file("out"));
            ASSERT_TRUE(run.asked());
            const int status = run.interrupt(signal_number);
            EXPECT_TRUE(WIFSIGNALED(status));
            if (WIFSIGNALED(status)) {
                EXPECT_EQ(WTERMSIG(status), signal_number);
            }
            if (folder.empty()) {
                EXPECT_EQ(read_file(t.file("out/big.bin")), "the good file");
                EXPECT_EQ(list_tree(t.file("out")), (std::vector<std::string>{"big.bin", "small.txt"}));
            } else {
                EXPECT_EQ(list_tree(t.file("out")), (std::vector<std::string>{"new/", "new/small.txt"}));
            }
            EXPECT_EQ(read_file(t.file("out/" + folder + "small.txt")), "complete\n");
        }
    }
}

// A folder the run makes in the extraction directory takes its name when
// the run ends: one that came to stand at that name meanwhile is kept, and
// the run says it could not make its own.
TEST(OutputSafety, AFolderMadeMeanwhileIsNotReplaced) {
    TempDir t;
    ZipBuilder zip;
    zip.add("new/small.txt", "complete\n");
    zip.add("new/big.bin", std::string(200000, 'b'), 8);
    const std::string archive = zip.write(t.file("x.zip"));
    ASSERT_EQ(mkdir(t.file("out").c_str(), 0777), 0);
    StoppedAtQuestion run(archive, t.file("out"));
    ASSERT_TRUE(run.asked());
    // Nothing of the run's has a name yet.
    EXPECT_FALSE(file_exists(t.file("out/new")));
    // (Empty: a rename would replace it.)
    ASSERT_EQ(mkdir(t.file("out/new").c_str(), 0777), 0);
    std::string err;
    const int status = run.reply("y\n", &err);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 50);
    const std::string message = "error:  cannot create " + t.file("out/new") + ":  its files are in " + t.file("out/");
    EXPECT_NE(err.find(message), std::string::npos) << err;
    EXPECT_EQ(list_tree(t.file("out/new")), std::vector<std::string>{});
    // The run's own files are where the message says.
    const size_t at = err.find(message);
    if (at != std::string::npos) {
        const std::string hidden = err.substr(at + message.size(), err.find('\n', at) - at - message.size());
        EXPECT_EQ(read_file(t.file("out/" + hidden + "/small.txt")), "complete\n") << hidden;
    }
}

// The bytes the process `pid` has written so far (its I/O counts), or -1.
long long bytes_written_by(pid_t pid) {
    const std::string io = read_file("/proc/" + std::to_string(pid) + "/io");
    const size_t at = io.find("wchar: ");
    return at == std::string::npos ? -1 : std::atoll(io.c_str() + at + 7);
}

// Whatever ends the process, no file has a member's name before it is
// complete: killed while a large member is being written (SIGKILL, once
// its first megabytes are out; or SIGXFSZ, past the file-size limit), the
// run leaves nothing under that name, and a later run that updates (-u)
// takes the member as missing.  Members in the extraction directory itself
// leave no other name behind; a folder the run made there is left under
// its temporary name, with what the run had written into it.
TEST(OutputSafety, NoPartialFileHasTheNameWhateverEndsTheProcess) {
    std::string big;
    const std::string block = [] {
        std::string b;
        uint32_t x = 12345;
        while (b.size() < (1u << 20)) {
            x = x * 1103515245u + 12345u;
            b.push_back(static_cast<char>(x >> 24));
        }
        return b;
    }();
    while (big.size() < (96u << 20)) big += block;
    TempDir t;
    struct Ending {
        const char *what;
        int signal_number;
        rlim_t size_limit;  // the file-size limit, or RLIM_INFINITY
    };
    for (const std::string folder : {"", "new/"}) {
        SCOPED_TRACE(folder);
        ZipBuilder zip;
        zip.add(folder + "first.txt", "the first member\n");
        zip.add(folder + "big.bin", big);
        const std::string archive = zip.write(t.file("x.zip"));
        for (const Ending &ending :
             {Ending{"killed", SIGKILL, RLIM_INFINITY}, Ending{"past the size limit", SIGXFSZ, 8u << 20}}) {
            SCOPED_TRACE(ending.what);
            TempDir out_dir;
            const std::string out = out_dir.path();
            std::fflush(stdout);
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                const int null_fd = open("/dev/null", O_RDWR);
                dup2(null_fd, 0);
                dup2(null_fd, 1);
                dup2(null_fd, 2);
                signal(SIGXFSZ, SIG_DFL);
                struct rlimit limit = {ending.size_limit, ending.size_limit};
                setrlimit(RLIMIT_FSIZE, &limit);
                execl(CORVIX_BINARY, "corvix", "-o", archive.c_str(), "-d", out.c_str(), static_cast<char *>(nullptr));
                _exit(127);
            }
            if (ending.signal_number == SIGKILL) {
                // Its known point: 16 MiB of the large member written.
                long long written = 0;
                while ((written = bytes_written_by(pid)) >= 0 && written < (16 << 20)) usleep(100);
                kill(pid, SIGKILL);
            }
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before the signal; status " << status;
            EXPECT_EQ(WTERMSIG(status), ending.signal_number);
            EXPECT_FALSE(file_exists(out + "/" + folder + "big.bin"));
            const std::vector<std::string> left = list_tree(out);
            if (folder.empty()) {
                EXPECT_TRUE(left.empty() || left == std::vector<std::string>{"first.txt"}) << left.size();
                if (!left.empty()) {
                    EXPECT_EQ(read_file(out + "/first.txt"), "the first member\n");
                }
            } else {
                // Only the folder under its temporary name.
                for (const std::string &entry : left) EXPECT_EQ(entry.rfind(".corvix-", 0), 0u) << entry;
                EXPECT_FALSE(left.empty());
            }

            RunResult again = run_corvix({"-u", archive, "-d", out});
            EXPECT_EQ(again.status, 0) << again.err;
            EXPECT_EQ(read_file(out + "/" + folder + "first.txt"), "the first member\n");
            EXPECT_TRUE(read_file(out + "/" + folder + "big.bin") == big);
        }
    }
}

// The folders a run makes in the extraction directory are reached by
// their names as always while the run goes on: a later member whose name
// is a folder's meets the folder, one beyond the folders hidden is made as
// any other, and a link of the archive's in one is met there.  A folder
// that stood there already is written into, not hidden.
TEST(OutputSafety, FoldersThatTakeTheirNamesAtTheEndAreFoundMeanwhile) {
    TempDir t;
    ZipBuilder zip;
    zip.add("tree/x", "x\n");
    zip.add("tree", "a file where the folder is\n");
    for (int i = 0; i < 40; ++i) zip.add("f" + std::to_string(i) + "/y", "y\n");
    zip.add("top/d/z", "z\n");
    ZipMember &link = zip.add("top/dir_link", "d");
    link.made_by_host = 3;
    link.external_attributes = 0120777u << 16;
    zip.add("top/dir_link/through.txt", "through\n");
    zip.add("there/new.txt", "new\n");
    const std::string archive = zip.write(t.file("x.zip"));
    for (const char *threads : {"1", "4"}) {
        SCOPED_TRACE(threads);
        TempDir out;
        // A folder that stands there is the one written into.
        ASSERT_EQ(mkdir(out.file("there").c_str(), 0777), 0);
        write_file(out.file("there/old.txt"), "old\n");
        const RunOptions options = on_threads(threads);
        RunResult r = run_corvix({"-qo", archive, "-d", out.path()}, options);
        EXPECT_EQ(r.status, 50) << r.err;
        EXPECT_NE(r.err.find("error:  cannot create " + out.file("tree") + "\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("checkdir error:  " + out.file("top/dir_link") + " is a symbolic link\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(read_file(out.file("tree/x")), "x\n");
        for (int i = 0; i < 40; ++i) EXPECT_EQ(read_file(out.file("f" + std::to_string(i) + "/y")), "y\n") << i;
        EXPECT_EQ(read_file(out.file("top/d/z")), "z\n");
        EXPECT_FALSE(file_exists(out.file("top/d/through.txt")));
        EXPECT_EQ(list_tree(out.file("there")), (std::vector<std::string>{"new.txt", "old.txt"}));
        std::vector<std::string> hidden;
        for (const std::string &entry : list_tree(out.path()))
            if (entry.find(".corvix-") != std::string::npos) hidden.push_back(entry);
        EXPECT_EQ(hidden, std::vector<std::string>{});
    }
}

// Directories get their stored times once everything in them is written;
// a date that names no real day gives 1980-01-01 00:00.
TEST(OutputSafety, DirectoryTimesAndImpossibleDates) {
    TempDir t;
    ZipBuilder zip;
    for (const char *name : {"top/", "top/sub/"}) {
        ZipMember &d = zip.add(name, "");
        d.mod_date = dos_date(1999, 4, 5);
        d.mod_time = dos_time(6, 7, 8);
    }
    zip.add("top/sub/file.txt", "inside");
    zip.add("top/later.txt", "written after the directory member");
    zip.add("nodate.txt", "no day").mod_date = 0;
    const std::string archive = zip.write(t.file("x.zip"));
    RunOptions options;
    if (const char *tz = std::getenv("TZ")) options.env.emplace_back("TZ", tz);
    RunResult r = run_corvix({archive, "-d", t.file("out")}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char *dir : {"out/top", "out/top/sub"}) {
        SCOPED_TRACE(dir);
        struct tm local = local_mtime(t.file(dir));
        EXPECT_EQ(local.tm_year + 1900, 1999);
        EXPECT_EQ(local.tm_mon + 1, 4);
        EXPECT_EQ(local.tm_mday, 5);
        EXPECT_EQ(local.tm_hour, 6);
        EXPECT_EQ(local.tm_min, 7);
    }
    struct tm local = local_mtime(t.file("out/nodate.txt"));
    EXPECT_EQ(local.tm_year + 1900, 1980);
    EXPECT_EQ(local.tm_mon + 1, 1);
    EXPECT_EQ(local.tm_mday, 1);
    EXPECT_EQ(local.tm_hour, 0);
    EXPECT_EQ(local.tm_min, 0);
}

// Standard output that takes nothing (a full device, a closed pipe) is a
// failed write, said so, not success.
TEST(OutputSafety, FailedWritesToStandardOutput) {
    TempDir t;
    ZipBuilder zip;
    zip.add("a.txt", std::string(300000, 'a'), 8);
    zip.add("b.txt", "b");
    const std::string archive = zip.write(t.file("x.zip"));
    struct Row {
        std::vector<std::string> args;
        bool closed_pipe;  // else /dev/full
    };
    const std::vector<Row> rows = {
        {{"-p", archive}, false}, {{"-c", archive}, false}, {{"-l", archive}, false},
        {{"-p", archive}, true},  {{"-t", archive}, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.args[0] + (row.closed_pipe ? " into a closed pipe" : " into /dev/full"));
        RunOptions options;
        const bool closed = row.closed_pipe;
        options.child_setup = [closed] {
            signal(SIGPIPE, SIG_IGN);
            if (closed) {
                int p[2];
                if (pipe(p) == 0) {
                    close(p[0]);
                    dup2(p[1], 1);
                }
            } else {
                const int full = open("/dev/full", O_WRONLY);
                if (full >= 0) dup2(full, 1);
            }
        };
        RunResult r = run_corvix(row.args, options);
        EXPECT_EQ(r.status, 50) << r.err;
        EXPECT_NE(r.err.find("error:  write error on standard output ("), std::string::npos) << r.err;
        EXPECT_EQ(count_of_lines(r.err, "write error on standard output"), 1) << r.err;
    }
}

}  // namespace
