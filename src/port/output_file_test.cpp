// Output files: written under no name (or a temporary one), they take their
// name only when committed, replacing whatever stood there without writing
// into it; discarded or interrupted, they leave nothing behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "harness.h"
#include "port/port.h"

namespace corvix {
namespace {

using corvix_test::list_tree;
using corvix_test::read_file;
using corvix_test::TempDir;
using corvix_test::write_file;

// What stands at a path, as lstat sees it.
char kind_of(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return '-';
    if (S_ISREG(st.st_mode)) return 'f';
    if (S_ISLNK(st.st_mode)) return 'l';
    if (S_ISFIFO(st.st_mode)) return 'p';
    if (S_ISDIR(st.st_mode)) return 'd';
    return '?';
}

void write_all(int fd, const std::string &data) { ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size())); }

class OutputFiles : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!GetParam()) fs_.refuse_unnamed_files();
        dir_fd_ = open(dir_.path().c_str(), O_PATH | O_DIRECTORY);
        ASSERT_GE(dir_fd_, 0);
    }
    void TearDown() override { close(dir_fd_); }
    TempDir dir_;
    FileSystemRun fs_;
    int dir_fd_ = -1;
};

// Whatever stands at the name is replaced by the new file, never written
// into: another link to a file keeps its data, a link's target is not
// touched, and a FIFO does not block.
TEST_P(OutputFiles, CommitReplacesWhatStandsAtTheName) {
    write_file(dir_.file("victim"), "victim");
    write_file(dir_.file("target"), "target");
    ASSERT_EQ(link(dir_.file("victim").c_str(), dir_.file("hard").c_str()), 0);
    ASSERT_EQ(symlink(dir_.file("target").c_str(), dir_.file("soft").c_str()), 0);
    ASSERT_EQ(mkfifo(dir_.file("fifo").c_str(), 0600), 0);
    write_file(dir_.file("plain"), "old");
    ASSERT_EQ(chmod(dir_.file("plain").c_str(), 0444), 0);
    for (const char *name : {"hard", "soft", "fifo", "plain", "new"}) {
        SCOPED_TRACE(name);
        const char before = kind_of(dir_.file(name));
        OutputFile file(fs_);
        ASSERT_TRUE(file.create(dir_fd_));
        write_all(file.fd(), std::string("new ") + name);
        EXPECT_EQ(kind_of(dir_.file(name)), before) << "nothing is placed before the commit";
        ASSERT_TRUE(file.commit(name, std::string(name) != "new"));
        EXPECT_EQ(kind_of(dir_.file(name)), 'f');
        EXPECT_EQ(read_file(dir_.file(name)), std::string("new ") + name);
    }
    EXPECT_EQ(read_file(dir_.file("victim")), "victim");
    EXPECT_EQ(read_file(dir_.file("target")), "target");
    // Nothing but the names placed and the originals.
    EXPECT_EQ(list_tree(dir_.path()),
              (std::vector<std::string>{"fifo", "hard", "new", "plain", "soft", "target", "victim"}));
}

TEST_P(OutputFiles, DiscardedOrUncommittedFilesLeaveNothing) {
    {
        OutputFile file(fs_);
        ASSERT_TRUE(file.create(dir_fd_));
        write_all(file.fd(), "partial");
        file.discard();
        EXPECT_EQ(file.fd(), -1);
    }
    {
        OutputFile file(fs_);
        ASSERT_TRUE(file.create(dir_fd_));
        write_all(file.fd(), "dropped when it goes");
    }
    EXPECT_TRUE(list_tree(dir_.path()).empty());
    // A commit that cannot be made (a directory at the name) drops the file.
    ASSERT_EQ(mkdir(dir_.file("d").c_str(), 0777), 0);
    OutputFile file(fs_);
    ASSERT_TRUE(file.create(dir_fd_));
    write_all(file.fd(), "x");
    EXPECT_FALSE(file.commit("d", true));
    EXPECT_EQ(list_tree(dir_.path()), std::vector<std::string>{"d/"});
}

// A new file meets a name that appeared meanwhile: it still takes it.
TEST_P(OutputFiles, NameThatAppearedMeanwhileIsReplaced) {
    OutputFile file(fs_);
    ASSERT_TRUE(file.create(dir_fd_));
    write_all(file.fd(), "member");
    write_file(dir_.file("late"), "late");
    ASSERT_TRUE(file.commit("late", false));
    EXPECT_EQ(read_file(dir_.file("late")), "member");
    EXPECT_EQ(list_tree(dir_.path()), std::vector<std::string>{"late"});
}

// An interrupt while a file is written leaves no trace of it.
TEST_P(OutputFiles, InterruptLeavesNothing) {
    for (int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal_number);
        std::fflush(stdout);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            SignalScope signals;
            OutputFile file(fs_);
            if (!file.create(dir_fd_)) _exit(1);
            if (write(file.fd(), "partial", 7) != 7) _exit(1);
            raise(signal_number);
            _exit(2);  // not reached: the signal ends the process
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), signal_number);
        EXPECT_TRUE(list_tree(dir_.path()).empty());
    }
}

// A file created for its name has no name until it is committed, where the
// file system keeps unnamed files; where it keeps none, it is not made
// under its name at all (the caller takes a temporary one).  In a hidden
// folder it is made under its name at once.  Something at the name is
// found as the file is made, or, known to be free, as it takes the name,
// and is never replaced.
TEST_P(OutputFiles, FilesCreatedForTheirNamesHaveThemOnlyOnceComplete) {
    const bool unnamed = GetParam();
    {
        OutputFile file(fs_);
        ASSERT_EQ(file.create_named(dir_fd_, "new"), unnamed);
        if (!unnamed) {
            EXPECT_EQ(errno, EAGAIN);
        } else {
            write_all(file.fd(), "member");
            EXPECT_EQ(kind_of(dir_.file("new")), '-') << "no name before the commit";
            ASSERT_TRUE(file.commit("", false));
            EXPECT_EQ(read_file(dir_.file("new")), "member");
        }
    }
    EXPECT_EQ(list_tree(dir_.path()), unnamed ? std::vector<std::string>{"new"} : std::vector<std::string>{});
    {
        OutputFile file(fs_);
        ASSERT_TRUE(file.create_named(dir_fd_, "hidden", false, true));
        EXPECT_EQ(kind_of(dir_.file("hidden")), 'f');
        ASSERT_TRUE(file.commit("", false));
    }
    write_file(dir_.file("there"), "there");
    {
        OutputFile file(fs_);
        EXPECT_FALSE(file.create_named(dir_fd_, "there"));
        EXPECT_EQ(errno, unnamed ? EEXIST : EAGAIN);
    }
    if (unnamed) {
        OutputFile file(fs_);
        ASSERT_TRUE(file.create_named(dir_fd_, "there", true));
        write_all(file.fd(), "member");
        EXPECT_FALSE(file.commit("", false));
        EXPECT_EQ(errno, EEXIST);
    }
    EXPECT_EQ(read_file(dir_.file("there")), "there");
}

INSTANTIATE_TEST_SUITE_P(Kinds, OutputFiles, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "unnamed" : "named";
                         });

// Directories are opened beneath the one before, through no link.
TEST(Beneath, DirectoriesOpenThroughNoLink) {
    TempDir dir;
    FileSystemRun fs;
    ASSERT_EQ(mkdir(dir.file("real").c_str(), 0777), 0);
    ASSERT_EQ(symlink("real", dir.file("link").c_str()), 0);
    ASSERT_EQ(symlink("/tmp", dir.file("away").c_str()), 0);
    write_file(dir.file("file"), "");
    const int root = open(dir.path().c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(root, 0);
    const int real = fs.open_directory_at(root, "real");
    EXPECT_GE(real, 0);
    EXPECT_LT(fs.open_directory_at(root, "link"), 0);
    EXPECT_LT(fs.open_directory_at(root, "away"), 0);
    EXPECT_LT(fs.open_directory_at(root, "file"), 0);
    EXPECT_LT(fs.open_directory_at(root, "missing"), 0);
    FileStatus status;
    ASSERT_TRUE(fs.status_at(root, "link", &status));
    EXPECT_TRUE(status.is_symlink);
    EXPECT_FALSE(fs.status_at(root, "missing", &status));
    close(real);
    close(root);
}

}  // namespace
}  // namespace corvix
