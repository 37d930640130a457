// POSIX implementations of the file and stream services, and one run's
// cached view of the file system.
#include <fcntl.h>
#include <sched.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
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

namespace {
// Reads until n bytes, the end or an error, through read_some(at, room),
// which reads at most `room` bytes at `at` bytes into the buffer.  A
// regular file returns short counts only at its end; a pipe or a slow
// device may return less, so reading goes on until n or the end.
template <class ReadSome>
int64_t read_fully(size_t n, ReadSome read_some) {
    size_t done = 0;
    while (done < n) {
        const ssize_t got = read_some(done, n - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            return done > 0 ? static_cast<int64_t>(done) : -1;
        }
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return static_cast<int64_t>(done);
}
}  // namespace

int64_t read_fd_at(int fd, void *buffer, size_t n, int64_t offset) {
    auto *p = static_cast<char *>(buffer);
    return read_fully(n, [&](size_t at, size_t room) {
        return pread(fd, p + at, room, static_cast<off_t>(offset + static_cast<int64_t>(at)));
    });
}

unsigned usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<unsigned>(count) : 1;
}

size_t open_file_limit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return static_cast<size_t>(limit.rlim_cur);
}

int64_t read_fd(int fd, void *buffer, size_t n) {
    auto *p = static_cast<char *>(buffer);
    return read_fully(n, [&](size_t at, size_t room) { return read(fd, p + at, room); });
}

int64_t seek_fd(int fd, int64_t offset) {
    off_t r = lseek(fd, static_cast<off_t>(offset), SEEK_SET);
    return r < 0 ? -1 : static_cast<int64_t>(r);
}

void close_fd(int fd) {
    if (fd >= 0) close(fd);
}

int duplicate_fd(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 0); }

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

int open_root_directory(const char *path) {
    if (path == nullptr || *path == '\0') path = ".";
    int fd;
    do {
        fd = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int open_directory_for_attributes(int dir_fd, const char *name) {
    return openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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


bool FileSystemRun::status_at(int dir_fd, const char *name, FileStatus *status) {
    struct stat st;
    if (dir_fd < 0 || fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    fill_status(st, status);
    return true;
}

bool FileSystemRun::make_directory_at(int dir_fd, const char *name) { return mkdirat(dir_fd, name, 0777) == 0; }

int FileSystemRun::open_directory_at(int dir_fd, const char *path) {
    // "." and ".." (only a typed name has them) are never links.
    if (std::strcmp(path, ".") == 0 || std::strcmp(path, "..") == 0)
        return openat(dir_fd, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (openat2_state_.load(std::memory_order_relaxed) >= 0) {
        struct open_how how {};
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        const long fd = syscall(SYS_openat2, dir_fd, path, &how, sizeof how);
        if (fd >= 0 || errno != ENOSYS) {
            openat2_state_.store(1, std::memory_order_relaxed);
            return static_cast<int>(fd);
        }
        openat2_state_.store(-1, std::memory_order_relaxed);
    }
    // Without openat2: one component at a time, a final symbolic link opened
    // as itself, which is no directory.
    int fd = dir_fd;
    const char *component = path;
    for (;;) {
        const char *slash = std::strchr(component, '/');
        const std::string name = slash != nullptr ? std::string(component, slash) : std::string(component);
        const int next = openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        if (fd != dir_fd) close(fd);
        if (next < 0 || slash == nullptr) {
            errno = error;
            return next;
        }
        fd = next;
        component = slash + 1;
    }
}




// The longest name that the file system holding `directory` takes, when it
// is one that takes every byte but '/' and NUL; 0 otherwise or when unknown.
long FileSystemRun::plain_name_limit(std::string_view directory) {
    auto known = name_limits_.find(directory);
    if (known != name_limits_.end()) return known->second;
    const std::string path(directory);
    struct statfs info;
    if (statfs(path.c_str(), &info) != 0) return 0;  // asked again next time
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
    name_limits_.emplace(path, limit);
    return limit;
}

namespace {

// The directory holding `path` (a name of `length` bytes, not ending in '/').
std::string_view parent_of(const char *path, size_t length) {
    const char *slash = static_cast<const char *>(memrchr(path, '/', length));
    if (slash == nullptr) return ".";
    if (slash == path) return "/";
    return std::string_view(path, static_cast<size_t>(slash - path));
}

}  // namespace

void FileSystemRun::directory_made(const char *path) {
    const size_t length = std::strlen(path);
    if (length == 0 || path[length - 1] == '/') return;
    const auto parent = name_limits_.find(parent_of(path, length));
    if (parent == name_limits_.end() || parent->second == 0) return;
    if (name_limits_.size() >= FACTS_LIMIT) return;
    name_limits_.emplace(std::string(path, length), parent->second);
}

bool FileSystemRun::name_accepted(const char *path) {
    // Where the parent directory exists on a file system that takes any
    // name up to its length limit, the answer needs no probe: the parent
    // resolved, so only the last component and the whole length can fail.
    const size_t length = std::strlen(path);
    const char *slash = std::strrchr(path, '/');
    const char *last = slash != nullptr ? slash + 1 : path;
    if (length < PATH_MAX && *last != '\0') {
        const long limit = plain_name_limit(parent_of(path, length));
        if (limit > 0) return static_cast<long>(length - static_cast<size_t>(last - path)) <= limit;
    }
    // Non-blocking and without a controlling terminal: the probe must not
    // hang on a FIFO or take over a terminal that happens to be there.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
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

namespace {

void modification_time(struct timespec times[2], int64_t seconds, uint32_t nanoseconds) {
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = nanoseconds < 1000000000u ? static_cast<long>(nanoseconds) : 0;
}

}  // namespace

int FileSystemRun::set_modification_time(int fd, int64_t seconds, uint32_t nanoseconds) {
    struct timespec times[2];
    modification_time(times, seconds, nanoseconds);
    return futimens(fd, times) == 0 ? 0 : errno;
}

int FileSystemRun::set_modification_time_at(int dir_fd, const char *name, int64_t seconds,
                                            uint32_t nanoseconds) {
    struct timespec times[2];
    modification_time(times, seconds, nanoseconds);
    return utimensat(dir_fd, name, times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int FileSystemRun::set_permissions(int fd, uint32_t mode) {
    return fchmod(fd, static_cast<mode_t>(mode & 07777)) == 0 ? 0 : errno;
}

int FileSystemRun::set_extended_attribute(int fd, const char *name, const void *value, size_t size) {
    return fsetxattr(fd, name, value, size, 0) == 0 ? 0 : errno;
}

bool FileSystemRun::openat2_works() {
    if (openat2_state_.load(std::memory_order_relaxed) == 0) {
        // A harmless question tells whether the kernel has the call.
        struct open_how how {};
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        const long fd = syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how);
        openat2_state_.store(fd >= 0 || errno != ENOSYS ? 1 : -1, std::memory_order_relaxed);
        if (fd >= 0) close(static_cast<int>(fd));
    }
    return openat2_state_.load(std::memory_order_relaxed) > 0;
}

bool FileSystemRun::unnamed_files_linkable() {
    int state = linkable_state_.load(std::memory_order_relaxed);
    if (state == 0) {
        state = access("/proc/self/fd", X_OK) == 0 ? 1 : -1;
        linkable_state_.store(state, std::memory_order_relaxed);
    }
    return state > 0;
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

// ---- Output files -----------------------------------------------------------------

namespace {

constexpr int TEMPORARY_TRIES = 100;

// A name no one else uses: ".corvix-" and 12 random letters and digits.
void temporary_name(char (&name)[32]) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[12];
    if (getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        // Without the kernel's pool: the clock and the process.
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        uint64_t x = static_cast<uint64_t>(now.tv_nsec) * 6364136223846793005ull + static_cast<uint64_t>(getpid());
        for (unsigned char &r : random) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            r = static_cast<unsigned char>(x >> 56);
        }
    }
    std::memcpy(name, ".corvix-", 8);
    for (size_t i = 0; i < sizeof random; ++i) name[8 + i] = alphabet[random[i] % 36];
    name[8 + sizeof random] = '\0';
}

}  // namespace

int FileSystemRun::make_temporary_directory_at(int dir_fd, char (&name)[32]) {
    for (int tries = 0; tries < TEMPORARY_TRIES; ++tries) {
        temporary_name(name);
        if (mkdirat(dir_fd, name, 0777) == 0) return 0;
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

int rename_without_replacing(int dir_fd, const char *from, const char *to) {
    // No allocation here: the signal handler calls this.
    if (syscall(SYS_renameat2, dir_fd, from, dir_fd, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != ENOSYS && errno != EINVAL) return errno;
    // A kernel or file system without renameat2's flags: asked first.
    struct stat st;
    if (fstatat(dir_fd, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    return renameat(dir_fd, from, dir_fd, to) == 0 ? 0 : errno;
}

int FileSystemRun::make_symbolic_link_at(int dir_fd, const char *name, const char *target, bool replace) {
    if (!replace) return symlinkat(target, dir_fd, name) == 0 ? 0 : errno;
    FileStatus status;
    if (status_at(dir_fd, name, &status) && status.is_directory) return EISDIR;
    for (int tries = 0; tries < TEMPORARY_TRIES; ++tries) {
        char temporary[32];
        temporary_name(temporary);
        if (symlinkat(target, dir_fd, temporary) != 0) {
            if (errno == EEXIST) continue;
            return errno;
        }
        if (renameat(dir_fd, temporary, dir_fd, name) == 0) return 0;
        const int error = errno;
        unlinkat(dir_fd, temporary, 0);
        return error;
    }
    return EEXIST;
}

namespace {

// The /proc name of an open descriptor, through which linkat names an
// unnamed file.
void proc_name(int fd, char (&path)[40]) { std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd); }

}  // namespace

bool OutputFile::create(int dir_fd) {
    discard();
    dir_fd_ = dir_fd;
    if (fs_.unnamed_files_linkable()) {
        do {
            fd_ = openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ >= 0) {
            unnamed_ = true;
            return true;
        }
        // File systems without unnamed files say so in one of these ways.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
    }
    unnamed_ = false;
    char name[32];
    for (int i = 0; i < TEMPORARY_TRIES; ++i) {
        temporary_name(name);
        fd_ = openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            name_ = name;
            removal_ = arm_removal(dir_fd, name);
            return true;
        }
        if (errno != EEXIST && errno != EINTR) break;
    }
    return false;
}

bool OutputFile::create_named(int dir_fd, const char *path, bool known_free, bool hidden_folder) {
    discard();
    dir_fd_ = dir_fd;
    unnamed_ = false;
    if (std::strlen(path) >= PATH_BUFFER) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (!hidden_folder) {
        if (fs_.unnamed_files_linkable()) {
            const Unnamed made = create_unnamed_in_place(dir_fd, path, known_free);
            if (made != Unnamed::not_kept) return made == Unnamed::made;
            // Learnt once for the run (a file system without unnamed files).
            fs_.refuse_unnamed_files();
        }
        // Made under its name, the file would have it while it is partial:
        // the caller makes it under a temporary name instead.
        errno = EAGAIN;
        return false;
    }
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    fd_ = -1;
    if (fs_.openat2_works()) {
        struct open_how how {};
        how.flags = flags;
        how.mode = 0666;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        do {
            fd_ = static_cast<int>(syscall(SYS_openat2, dir_fd, path, &how, sizeof how));
        } while (fd_ < 0 && errno == EINTR);
    } else {
        // The file's directory first, then the file in it.
        const char *slash = std::strrchr(path, '/');
        const std::string directory = slash != nullptr ? std::string(path, slash) : std::string();
        const int parent = directory.empty() ? dir_fd : fs_.open_directory_at(dir_fd, directory.c_str());
        if (parent < 0) return false;
        fd_ = openat(parent, slash != nullptr ? slash + 1 : path, flags, 0666);
        const int error = errno;
        if (parent != dir_fd) close(parent);
        errno = error;
    }
    if (fd_ < 0) return false;
    name_ = path;
    removal_ = arm_removal(dir_fd, path);
    if (removal_ < 0) {
        // Without a way to remove it on an interrupt, the file does not stay.
        discard();
        errno = EAGAIN;
        return false;
    }
    in_place_ = true;
    return true;
}

// The file is made unnamed in its directory, which is held (opened
// through no link) until the file takes its name there: whatever ends the
// process before, its name never stands for a partial file, and nothing is
// left to remove.  Nothing may stand at the name when it is made.
OutputFile::Unnamed OutputFile::create_unnamed_in_place(int dir_fd, const char *path, bool known_free) {
    const char *slash = std::strrchr(path, '/');
    int dir = dir_fd;
    if (slash != nullptr) {
        const std::string folder(path, slash);
        dir = fs_.open_directory_at(dir_fd, folder.c_str());
        if (dir < 0) return Unnamed::failed;
    }
    const char *const leaf = slash != nullptr ? slash + 1 : path;
    const auto give_up = [&](Unnamed result) {
        const int error = errno;
        if (dir != dir_fd) close(dir);
        errno = error;
        return result;
    };
    struct stat st;
    if (!known_free && fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return give_up(Unnamed::failed);
    }
    if (!known_free && errno != ENOENT) return give_up(Unnamed::failed);
    do {
        fd_ = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
        // File systems without unnamed files say so in one of these ways.
        const bool none = errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL;
        return give_up(none ? Unnamed::not_kept : Unnamed::failed);
    }
    dir_fd_ = dir;
    owns_dir_ = dir != dir_fd;
    unnamed_ = true;
    in_place_ = true;
    target_ = leaf;
    return Unnamed::made;
}

// Gives the unnamed file the name `name` in its directory; false, with
// errno set (EEXIST when something stands there), when it cannot.
bool OutputFile::link_unnamed(const char *name) {
    if (fs_.empty_path_links()) {
        if (linkat(fd_, "", dir_fd_, name, AT_EMPTY_PATH) == 0) return true;
        if (errno != ENOENT && errno != EPERM) return false;
        // Kernels before 6.10 take an empty path only from a process that
        // may read any directory; /proc names the file too.
        fs_.refuse_empty_path_links();
    }
    char path[40];
    proc_name(fd_, path);
    return linkat(AT_FDCWD, path, dir_fd_, name, AT_SYMLINK_FOLLOW) == 0;
}

// Gives an unnamed file a temporary name of its own.
bool OutputFile::link_to_temporary_name() {
    char name[32];
    for (int i = 0; i < TEMPORARY_TRIES; ++i) {
        temporary_name(name);
        // Armed first: an interrupt between the link and the disarming
        // must not leave the name behind.
        removal_ = arm_removal(dir_fd_, name);
        if (link_unnamed(name)) {
            name_ = name;
            return true;
        }
        const int error = errno;
        disarm_removal(removal_);
        removal_ = -1;
        errno = error;
        if (error != EEXIST) break;
    }
    return false;
}

bool OutputFile::commit(const char *name, bool replace, int *kept_fd) {
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    bool placed = false;
    if (in_place_ && unnamed_) {
        // Something that came to stand at its name meanwhile stays.
        placed = link_unnamed(target_.c_str());
    } else if (in_place_) {
        placed = true;
    } else if (unnamed_) {
        // Where nothing stands, the file takes its name at once.
        if (!replace && link_unnamed(name))
            placed = true;
        else if ((replace || errno == EEXIST) && link_to_temporary_name())
            placed = renameat(dir_fd_, name_.c_str(), dir_fd_, name) == 0;
    } else {
        placed = renameat(dir_fd_, name_.c_str(), dir_fd_, name) == 0;
    }
    const int error = errno;
    if (!placed) {
        discard();
        errno = error;
        return false;
    }
    disarm_removal(removal_);
    removal_ = -1;
    name_.clear();
    target_.clear();
    in_place_ = false;
    release_directory();
    if (kept_fd != nullptr)
        *kept_fd = fd_;
    else
        close(fd_);
    fd_ = -1;
    return true;
}

void OutputFile::release_directory() {
    if (owns_dir_) close(dir_fd_);
    owns_dir_ = false;
}

void OutputFile::take_from(OutputFile &other) {
    discard();
    dir_fd_ = other.dir_fd_;
    owns_dir_ = other.owns_dir_;
    fd_ = other.fd_;
    unnamed_ = other.unnamed_;
    in_place_ = other.in_place_;
    name_ = std::move(other.name_);
    target_ = std::move(other.target_);
    removal_ = other.removal_;
    other.fd_ = -1;
    other.owns_dir_ = false;
    other.name_.clear();
    other.target_.clear();
    other.in_place_ = false;
    other.removal_ = -1;
}

bool OutputFile::hold_directory() {
    if (!in_place_ || !unnamed_) return false;
    if (owns_dir_) return true;
    const int held = duplicate_fd(dir_fd_);
    if (held < 0) return false;
    dir_fd_ = held;
    owns_dir_ = true;
    return true;
}

bool OutputFile::rebase(int dir_fd, const char *path) {
    if (!in_place_ || unnamed_) return false;
    // Armed at the new place before it is disarmed at the old one.
    const int removal = arm_removal(dir_fd, path);
    if (removal < 0) return false;
    disarm_removal(removal_);
    removal_ = removal;
    release_directory();
    dir_fd_ = dir_fd;
    name_ = path;
    return true;
}

void OutputFile::discard() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (!name_.empty()) remove_beneath(dir_fd_, name_.c_str());
    name_.clear();
    target_.clear();
    in_place_ = false;
    release_directory();
    disarm_removal(removal_);
    removal_ = -1;
}

bool remove_beneath(int dir_fd, const char *path) {
    // No allocation here: the signal handler calls this.
    char buffer[PATH_BUFFER];
    const size_t length = std::strlen(path);
    if (length >= sizeof buffer) return false;
    std::memcpy(buffer, path, length + 1);
    char *slash = std::strrchr(buffer, '/');
    if (slash == nullptr) return unlinkat(dir_fd, buffer, 0) == 0;
    *slash = '\0';
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    int parent = static_cast<int>(syscall(SYS_openat2, dir_fd, buffer, &how, sizeof how));
    if (parent < 0 && errno == ENOSYS) {
        // One component at a time, following no link.
        parent = dir_fd;
        for (char *component = buffer; component != nullptr;) {
            char *next = std::strchr(component, '/');
            if (next != nullptr) *next++ = '\0';
            const int fd = openat(parent, component, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (parent != dir_fd) close(parent);
            parent = fd;
            if (parent < 0) break;
            component = next;
        }
    }
    if (parent < 0) return false;
    const bool removed = unlinkat(parent, slash + 1, 0) == 0;
    close(parent);
    return removed;
}

}  // namespace corvix
