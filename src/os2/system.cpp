// POSIX implementations of the system services.
#include "os2/system.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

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

bool descriptor_status(int fd, FileStatus *status) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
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

bool name_accepted(const char *path) {
    // Non-blocking and without a controlling terminal: the probe must not
    // hang on a FIFO or take over a terminal that happens to be there.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return true;
    }
    return errno != ENAMETOOLONG && errno != EINVAL && errno != EILSEQ;
}

bool seconds_of_local_time(const LocalTime &local, int64_t *seconds) {
    struct tm t;
    std::memset(&t, 0, sizeof t);
    t.tm_year = local.year - 1900;
    t.tm_mon = local.month - 1;
    t.tm_mday = local.day;
    t.tm_hour = local.hour;
    t.tm_min = local.minute;
    t.tm_sec = local.second;
    t.tm_isdst = -1;
    errno = 0;
    time_t r = mktime(&t);
    if (r == static_cast<time_t>(-1) && errno != 0) return false;
    *seconds = static_cast<int64_t>(r);
    return true;
}

bool local_time_of(int64_t seconds, LocalTime *local) {
    time_t s = static_cast<time_t>(seconds);
    struct tm t;
    if (localtime_r(&s, &t) == nullptr) return false;
    *local = LocalTime{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
    return true;
}

int set_modification_time(const char *path, int fd, int64_t seconds) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = 0;
    int r = fd >= 0 ? futimens(fd, times) : utimensat(AT_FDCWD, path, times, 0);
    return r == 0 ? 0 : errno;
}

int set_permissions(const char *path, int fd, uint32_t mode) {
    mode_t m = static_cast<mode_t>(mode & 07777);
    int r = fd >= 0 ? fchmod(fd, m) : chmod(path, m);
    return r == 0 ? 0 : errno;
}

int set_extended_attribute(const char *path, int fd, const char *name, const void *value,
                           size_t size) {
    int r = fd >= 0 ? fsetxattr(fd, name, value, size, 0) : setxattr(path, name, value, size, 0);
    return r == 0 ? 0 : errno;
}

uint32_t creation_mask() {
    // umask can only be read by setting it; the library is single-threaded.
    mode_t old = umask(022);
    umask(old);
    return static_cast<uint32_t>(old);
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
