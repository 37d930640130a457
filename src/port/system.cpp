// POSIX implementations of the file and stream services, and one run's
// cached view of the file system.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "port/port.h"

namespace corvix {

namespace {

constexpr size_t FACTS_LIMIT = 4096;  // entries per table before it starts afresh

void fill_status(const struct stat &st, FileStatus *status) {
    status->is_directory = S_ISDIR(st.st_mode);
    status->is_symlink = S_ISLNK(st.st_mode);
    status->executable = (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    status->writable = (st.st_mode & S_IWUSR) != 0;
    status->size = st.st_size;
    status->mtime = st.st_mtime;
    status->mode = st.st_mode;
}

// The creation mask as the kernel reports it, without the set-and-restore
// of umask(), which would race with other threads creating files.
bool mask_from_proc(uint32_t *mask) {
    FILE *f = std::fopen("/proc/self/status", "re");
    if (f == nullptr) return false;
    char line[256];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f) != nullptr) {
        unsigned value;
        if (std::sscanf(line, "Umask: %o", &value) == 1) {
            *mask = value & 0777;
            found = true;
        }
    }
    std::fclose(f);
    return found;
}

}  // namespace

bool file_status(const char *path, FileStatus *status) {
    struct stat st;
    if (stat(path, &st) != 0) return false;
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

void make_writable(const char *path) {
    struct stat st;
    if (stat(path, &st) == 0) chmod(path, (st.st_mode & 07777) | S_IRUSR | S_IWUSR);
}

bool read_line(FILE *in, char *buffer, int capacity) {
    if (std::fgets(buffer, capacity, in) == nullptr) {
        buffer[0] = '\0';
        return false;
    }
    return true;
}

bool local_time_of(int64_t seconds, LocalTime *local) {
    time_t s = static_cast<time_t>(seconds);
    struct tm t;
    if (localtime_r(&s, &t) == nullptr) return false;
    *local = LocalTime{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
    return true;
}

// ---- FileSystemRun ------------------------------------------------------------

bool FileSystemRun::link_status(const char *path, FileStatus *status) {
    struct stat st;
    const bool found = lstat(path, &st) == 0;
    link_memo_ = true;
    link_found_ = found;
    link_path_ = path;
    if (!found) return false;
    fill_status(st, &link_status_);
    *status = link_status_;
    return true;
}

bool FileSystemRun::link_status_again(const char *path, FileStatus *status) {
    if (link_memo_ && link_path_ == path) {
        link_memo_ = false;
        if (!link_found_) return false;
        *status = link_status_;
        return true;
    }
    return link_status(path, status);
}

bool FileSystemRun::directory_known(const char *path) const { return directories_.count(path) != 0; }

void FileSystemRun::remember_directory(const char *path) {
    if (directories_.size() >= FACTS_LIMIT) directories_.clear();
    directories_.insert(path);
}

bool FileSystemRun::make_directory(const char *path) {
    changed();
    return mkdir(path, 0777) == 0;
}

bool FileSystemRun::remove_file(const char *path) {
    // A link to a directory may be what goes.
    changed();
    directories_.clear();
    return unlink(path) == 0;
}

int FileSystemRun::open_write(const char *path) {
    changed();
    int fd;
    do {
        fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The longest name that the file system holding `directory` takes, when it
// is one that takes every byte but '/' and NUL; 0 otherwise or when unknown.
long FileSystemRun::plain_name_limit(const std::string &directory) {
    auto known = name_limits_.find(directory);
    if (known != name_limits_.end()) return known->second;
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
    if (name_limits_.size() >= FACTS_LIMIT) name_limits_.clear();
    name_limits_.emplace(directory, limit);
    return limit;
}

bool FileSystemRun::name_accepted(const char *path) {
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

bool FileSystemRun::seconds_of_local_time(const LocalTime &local, int64_t *seconds) {
    // mktime reads the time zone file each time: members mostly share
    // their time stamps, so the last answer is kept.
    const int fields[6] = {local.year, local.month, local.day, local.hour, local.minute, local.second};
    if (time_memo_ && std::memcmp(fields, time_fields_, sizeof fields) == 0) {
        *seconds = time_result_;
        return true;
    }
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
    time_memo_ = true;
    std::memcpy(time_fields_, fields, sizeof fields);
    time_result_ = static_cast<int64_t>(r);
    *seconds = time_result_;
    return true;
}

int FileSystemRun::set_modification_time(const char *path, int fd, int64_t seconds) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = 0;
    changed();
    int r = fd >= 0 ? futimens(fd, times) : utimensat(AT_FDCWD, path, times, 0);
    return r == 0 ? 0 : errno;
}

int FileSystemRun::set_permissions(const char *path, int fd, uint32_t mode) {
    mode_t m = static_cast<mode_t>(mode & 07777);
    changed();
    int r = fd >= 0 ? fchmod(fd, m) : chmod(path, m);
    return r == 0 ? 0 : errno;
}

int FileSystemRun::set_extended_attribute(const char *path, int fd, const char *name, const void *value,
                                          size_t size) {
    changed();
    int r = fd >= 0 ? fsetxattr(fd, name, value, size, 0) : setxattr(path, name, value, size, 0);
    return r == 0 ? 0 : errno;
}

uint32_t FileSystemRun::creation_mask() {
    if (!mask_known_) {
        if (!mask_from_proc(&mask_)) {
            // Kernels before 4.7 do not report it: umask can then only be
            // read by setting it.
            const mode_t m = umask(022);
            umask(m);
            mask_ = static_cast<uint32_t>(m);
        }
        mask_known_ = true;
    }
    return mask_;
}

}  // namespace corvix
