// POSIX implementations of the system services.
#include "os2/system.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace corvix {

namespace {

// What one run learns about the file system, so that the same question is
// not asked of the kernel once per member.  Everything here is forgotten at
// the start of a run, and whatever a change made by this process could
// falsify is forgotten when the change is made.
struct RunFacts {
    // Parent directory -> longest name it takes, for file systems that take
    // every byte but '/' and NUL in a name; 0 for any other file system.
    std::unordered_map<std::string, long> name_limits;
    // Paths known to be directories (stat'ed as one, or made, in this run).
    std::unordered_set<std::string> directories;
    bool mask_known = false;
    mode_t mask = 0;
    // The last lstat, kept for one repeat of the same question.
    bool link_memo = false;
    bool link_found = false;
    std::string link_path;
    struct stat link_stat {};
    // The last local calendar time converted.
    bool time_memo = false;
    int time_fields[6] = {};
    time_t time_result = 0;
};
RunFacts facts;
constexpr size_t FACTS_LIMIT = 4096;  // entries per table before it starts afresh

// A change to the file system by this process: lstat results may be stale.
void changed_file_system() { facts.link_memo = false; }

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

bool link_status_again(const char *path, FileStatus *status) {
    if (facts.link_memo && facts.link_path == path) {
        facts.link_memo = false;
        if (!facts.link_found) return false;
        fill_status(facts.link_stat, status);
        return true;
    }
    return link_status(path, status);
}

bool link_status(const char *path, FileStatus *status) {
    struct stat st;
    const bool found = lstat(path, &st) == 0;
    facts.link_memo = true;
    facts.link_found = found;
    facts.link_path = path;
    facts.link_stat = st;
    if (!found) return false;
    fill_status(st, status);
    return true;
}

void begin_file_system_run() { facts = RunFacts{}; }

bool directory_known(const char *path) { return facts.directories.count(path) != 0; }

void remember_directory(const char *path) {
    if (facts.directories.size() >= FACTS_LIMIT) facts.directories.clear();
    facts.directories.insert(path);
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

bool make_directory(const char *path) {
    changed_file_system();
    return mkdir(path, 0777) == 0;
}

void make_writable(const char *path) {
    changed_file_system();
    struct stat st;
    if (stat(path, &st) == 0) chmod(path, (st.st_mode & 07777) | S_IRUSR | S_IWUSR);
}

bool remove_file(const char *path) {
    // A link to a directory may be what goes.
    changed_file_system();
    facts.directories.clear();
    return unlink(path) == 0;
}

int open_write(const char *path) {
    changed_file_system();
    int fd;
    do {
        fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The longest name that the file system holding `directory` takes, when it
// is one that takes every byte but '/' and NUL; 0 otherwise or when unknown.
static long plain_name_limit(const std::string &directory) {
    auto known = facts.name_limits.find(directory);
    if (known != facts.name_limits.end()) return known->second;
    struct statfs info;
    if (statfs(directory.c_str(), &info) != 0) return 0;  // asked again next time
    long limit = 0;
    switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x01021994:  // tmpfs
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x794C7630:  // overlay
    case 0xF2F52010:  // f2fs
        limit = static_cast<long>(info.f_namelen);
        break;
    default: break;
    }
    if (facts.name_limits.size() >= FACTS_LIMIT) facts.name_limits.clear();
    facts.name_limits.emplace(directory, limit);
    return limit;
}

bool name_accepted(const char *path) {
    // Where the parent directory exists on a file system that takes any
    // name up to its length limit, the answer needs no probe: the parent
    // resolved, so only the last component and the whole length can fail.
    const size_t length = std::strlen(path);
    const char *slash = std::strrchr(path, '/');
    const char *last = slash != nullptr ? slash + 1 : path;
    if (length < PATH_MAX && *last != '\0') {
        const std::string parent = slash == nullptr ? std::string(".")
                                   : slash == path  ? std::string("/")
                                                    : std::string(path, static_cast<size_t>(slash - path));
        const long limit = plain_name_limit(parent);
        if (limit > 0) return static_cast<long>(std::strlen(last)) <= limit;
    }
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
    // mktime reads the time zone file each time: members mostly share
    // their time stamps, so the last answer is kept.
    const int fields[6] = {local.year, local.month, local.day, local.hour, local.minute, local.second};
    if (facts.time_memo && std::memcmp(fields, facts.time_fields, sizeof fields) == 0) {
        *seconds = static_cast<int64_t>(facts.time_result);
        return true;
    }
    errno = 0;
    time_t r = mktime(&t);
    if (r == static_cast<time_t>(-1) && errno != 0) return false;
    facts.time_memo = true;
    std::memcpy(facts.time_fields, fields, sizeof fields);
    facts.time_result = r;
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
    changed_file_system();
    int r = fd >= 0 ? futimens(fd, times) : utimensat(AT_FDCWD, path, times, 0);
    return r == 0 ? 0 : errno;
}

int set_permissions(const char *path, int fd, uint32_t mode) {
    mode_t m = static_cast<mode_t>(mode & 07777);
    changed_file_system();
    int r = fd >= 0 ? fchmod(fd, m) : chmod(path, m);
    return r == 0 ? 0 : errno;
}

int set_extended_attribute(const char *path, int fd, const char *name, const void *value,
                           size_t size) {
    changed_file_system();
    int r = fd >= 0 ? fsetxattr(fd, name, value, size, 0) : setxattr(path, name, value, size, 0);
    return r == 0 ? 0 : errno;
}

uint32_t creation_mask() {
    // umask can only be read by setting it; the library is single-threaded
    // and does not change it, so one reading serves the run.
    if (!facts.mask_known) {
        facts.mask = umask(022);
        umask(facts.mask);
        facts.mask_known = true;
    }
    return static_cast<uint32_t>(facts.mask);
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
