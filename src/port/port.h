// port: the system services the rest of the library may call.  This is the
// only folder that includes POSIX headers or knows it runs on Linux: each
// function is a small wrapper with the contract stated here.  Includes
// base/ only.
//
// Everything here is safe to call from several threads at once, as long as
// each thread has its own FileSystemRun.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/base.h"

namespace corvix {

struct FileStatus {
    bool is_directory;
    bool is_symlink;  // link_status only
    bool executable;  // any execute permission bit
    bool writable;    // owner write permission
    int64_t size;
    int64_t mtime;  // seconds since the epoch
    uint32_t mode;  // st_mode
};

// stat: false when the path has no status.
bool file_status(const char *path, FileStatus *status);
// fstat: as file_status, for an open descriptor.
bool descriptor_status(int fd, FileStatus *status);

// Opens a file read-only; a descriptor or -1.
int open_read(const char *path);
// read(), retried on EINTR and short counts: bytes read (n unless the end
// came first), 0 at the end, -1 on an error before any byte.
int64_t read_fd(int fd, void *buffer, size_t n);
// Moves to an absolute offset; the new offset or -1.
int64_t seek_fd(int fd, int64_t offset);
void close_fd(int fd);
// Writes all n bytes unless an error intervenes; returns the bytes written.
size_t write_fd(int fd, const void *data, size_t n);

// Makes an existing file readable and writable by its owner.
void make_writable(const char *path);

// Reads a line of at most capacity - 1 characters (fgets).  False at the
// end of input, with buffer holding "".
bool read_line(FILE *in, char *buffer, int capacity);

// Broken-down local time; month 1-12, day 1-31.
struct LocalTime {
    int year, month, day, hour, minute, second;
};
// The local calendar time of a moment; false when it cannot be converted.
bool local_time_of(int64_t seconds, LocalTime *local);

// ---- One run's view of the file system --------------------------------------
// What one extraction run learns about the file system, so that the same
// question is not asked of the kernel once per member.  Whatever a change
// made through these services could falsify is forgotten when the change is
// made.  One object per run; not shared between threads.
class FileSystemRun {
public:
    // lstat: as file_status, without following a final symbolic link.
    bool link_status(const char *path, FileStatus *status);
    // link_status of the path that the last link_status asked about, with no
    // change made through these services since: answered from that call.
    bool link_status_again(const char *path, FileStatus *status);

    // Whether `path` is known, in this run, to be a directory; and noting that it is.
    bool directory_known(const char *path) const;
    void remember_directory(const char *path);

    // Creates one directory level (mode 0777 less the umask); true on success.
    bool make_directory(const char *path);
    // Removes a file or symbolic link; true on success.
    bool remove_file(const char *path);
    // Opens a file for writing: created or truncated, never through a
    // symbolic link at the final component.  A descriptor or -1.
    int open_write(const char *path);

    // Asks the file system whether it takes the name: false only when the
    // path is refused as a name (too long, or characters the file system
    // forbids).  A missing file, a missing directory or a denied access
    // count as taken.
    bool name_accepted(const char *path);

    // The moment a local calendar time names (fields out of range are
    // carried over, as mktime does); false when it cannot be represented.
    bool seconds_of_local_time(const LocalTime &local, int64_t *seconds);

    // The following take an open descriptor when fd >= 0 (the path is then
    // not used) and work on the path otherwise.  Each returns 0 or an errno
    // value.
    // Sets the modification time; the access time is left as it is.
    int set_modification_time(const char *path, int fd, int64_t seconds);
    // Sets the permission bits (mode & 07777).
    int set_permissions(const char *path, int fd, uint32_t mode);
    // Attaches an extended attribute (created or replaced).  ENOTSUP when
    // the file system keeps none.
    int set_extended_attribute(const char *path, int fd, const char *name, const void *value, size_t size);

    // The process's file-creation mask.
    uint32_t creation_mask();

private:
    void changed() { link_memo_ = false; }
    long plain_name_limit(const std::string &directory);

    // Parent directory -> longest name it takes, for file systems that take
    // every byte but '/' and NUL in a name; 0 for any other file system.
    std::unordered_map<std::string, long> name_limits_;
    // Paths known to be directories (stat'ed as one, or made, in this run).
    std::unordered_set<std::string> directories_;
    bool mask_known_ = false;
    uint32_t mask_ = 0;
    // The last lstat, kept for one repeat of the same question.
    bool link_memo_ = false;
    bool link_found_ = false;
    std::string link_path_;
    FileStatus link_status_{};
    // The last local calendar time converted.
    bool time_memo_ = false;
    int time_fields_[6] = {};
    int64_t time_result_ = 0;
};

// ---- Directories and file systems -------------------------------------------
// The names of every entry of a directory ("." and ".." included), each cut
// to 255 bytes; false when it cannot be read.
bool list_directory(const char *path, std::vector<std::string> *names);
// Whether the directory lies on a FAT file system (vfat and msdos mounts).
bool is_fat_directory(const char *path);

// ---- Locale -----------------------------------------------------------------
// The upper-case form of every character in the current locale (toupper);
// upper[0] is 0.
void locale_upper_case(uint8_t upper[256]);
// The locale's date format (nl_langinfo(D_FMT)), or "" when it has none.
const char *locale_date_format();

// ---- Signals ----------------------------------------------------------------
// While at least one object of this type lives, SIGINT and SIGTERM end the
// process by that signal and SIGSEGV ends it with status 3 after a message
// on standard error.  Handlers are installed by the first object, only for
// signals not ignored at that moment, and the handlers found then are put
// back when the last object goes.  Objects may live on several threads.
class SignalScope {
public:
    SignalScope();
    ~SignalScope();
    SignalScope(const SignalScope &) = delete;
    SignalScope &operator=(const SignalScope &) = delete;
};

}  // namespace corvix
