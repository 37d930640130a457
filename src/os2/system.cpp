// POSIX implementations of the system services.
#include "os2/system.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace corvix {

namespace {

void fill_status(const struct stat &st, FileStatus *status) {
    status->is_directory = S_ISDIR(st.st_mode);
    status->is_symlink = S_ISLNK(st.st_mode);
    status->executable = (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    status->writable = (st.st_mode & S_IWUSR) != 0;
    status->size = st.st_size;
    status->mtime = st.st_mtime;
    status->mode = st.st_mode;
}

}  // namespace

bool file_status(const char *path, FileStatus *status) {
    struct stat st;
    if (stat(path, &st) != 0) return false;
    fill_status(st, status);
    return true;
}

bool link_status(const char *path, FileStatus *status) {
    struct stat st;
    if (lstat(path, &st) != 0) return false;
    fill_status(st, status);
    return true;
}

int open_read(const char *path) {
    int fd;
    do {
        fd = open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int64_t read_fd(int fd, void *buffer, size_t n) {
    size_t done = 0;
    auto *p = static_cast<char *>(buffer);
    // A regular file returns short counts only at its end; a pipe or a
    // slow device may return less, so keep reading until n or the end.
    while (done < n) {
        ssize_t got = read(fd, p + done, n - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            return done > 0 ? static_cast<int64_t>(done) : -1;
        }
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return static_cast<int64_t>(done);
}

int64_t seek_fd(int fd, int64_t offset) {
    off_t r = lseek(fd, static_cast<off_t>(offset), SEEK_SET);
    return r < 0 ? -1 : static_cast<int64_t>(r);
}

void close_fd(int fd) {
    if (fd >= 0) close(fd);
}

size_t write_fd(int fd, const void *data, size_t n) {
    size_t done = 0;
    const auto *p = static_cast<const char *>(data);
    while (done < n) {
        ssize_t put = write(fd, p + done, n - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (put == 0) break;
        done += static_cast<size_t>(put);
    }
    return done;
}

bool make_directory(const char *path) { return mkdir(path, 0777) == 0; }

void make_writable(const char *path) {
    struct stat st;
    if (stat(path, &st) == 0) chmod(path, (st.st_mode & 07777) | S_IRUSR | S_IWUSR);
}

bool remove_file(const char *path) { return unlink(path) == 0; }

int open_write(const char *path) {
    int fd;
    do {
        fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool read_stdin_line(char *buffer, int capacity) {
    if (std::fgets(buffer, capacity, stdin) == nullptr) {
        buffer[0] = '\0';
        return false;
    }
    return true;
}

namespace {

const char segv_message[] = "error:  zipfile probably corrupt (segmentation violation)\n";

void fatal_signal_handler(int signal_number) {
    if (signal_number == SIGSEGV) {
        // Only async-signal-safe calls here.
        ssize_t ignored = write(2, segv_message, sizeof segv_message - 1);
        (void)ignored;
        _exit(3);
    }
    // An interrupted run must not look like a success to the parent: take
    // the default action and raise the signal again.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(signal_number, &dfl, nullptr);
    raise(signal_number);
}

}  // namespace

void install_signal_handlers() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = fatal_signal_handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGSEGV, &action, nullptr);
}

}  // namespace corvix
