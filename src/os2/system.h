// The system services the rest of the library may call.  This is the only
// place that knows it runs on Linux: each function is a small wrapper over
// POSIX with the contract stated here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvix {

struct FileStatus {
    bool is_directory;
    bool is_symlink;      // lstat only
    bool executable;      // any execute permission bit
    bool writable;        // owner write permission
    int64_t size;
    int64_t mtime;        // seconds since the epoch
    uint32_t mode;        // st_mode
};

// stat: false when the path has no status.
bool file_status(const char *path, FileStatus *status);
// lstat: as file_status, without following a final symbolic link.
bool link_status(const char *path, FileStatus *status);
// Forgets what the previous run learnt about the file system (name limits,
// directories known to exist, the creation mask): called as a run starts.
void begin_file_system_run();
// Whether `path` is known, in this run, to be a directory; and noting that it is.
bool directory_known(const char *path);
void remember_directory(const char *path);
// link_status of the path that the last link_status asked about, with no
// change made through these services since: answered from that call.
bool link_status_again(const char *path, FileStatus *status);
// fstat: as file_status, for an open descriptor.
bool descriptor_status(int fd, FileStatus *status);

// Opens a file read-only; a descriptor or -1.
int open_read(const char *path);
// read(), retried on EINTR: bytes read, 0 at the end, -1 on error.
int64_t read_fd(int fd, void *buffer, size_t n);
// Moves to an absolute offset; the new offset or -1.
int64_t seek_fd(int fd, int64_t offset);
void close_fd(int fd);
// Writes all n bytes unless an error intervenes; returns the bytes written.
size_t write_fd(int fd, const void *data, size_t n);

// Creates one directory level (mode 0777 less the umask); true on success.
bool make_directory(const char *path);
// Makes an existing file readable and writable by its owner.
void make_writable(const char *path);
// Removes a file or symbolic link; true on success.
bool remove_file(const char *path);
// Opens a file for writing: created or truncated, never through a symbolic
// link at the final component.  A descriptor or -1.
int open_write(const char *path);

// ---- Name probing, file times, permissions, extended attributes ---------
// Asks the file system whether it takes the name: false only when the path
// is refused as a name (too long, or characters the file system forbids).
// A missing file, a missing directory or a denied access count as taken.
bool name_accepted(const char *path);

// Broken-down local time; month 1-12, day 1-31.
struct LocalTime {
    int year, month, day, hour, minute, second;
};
// The moment a local calendar time names (fields out of range are carried
// over, as mktime does); false when it cannot be represented.
bool seconds_of_local_time(const LocalTime &local, int64_t *seconds);
// The local calendar time of a moment; false when it cannot be converted.
bool local_time_of(int64_t seconds, LocalTime *local);

// The following take an open descriptor when fd >= 0 (the path is then not
// used) and work on the path otherwise.  Each returns 0 or an errno value.
// Sets the modification time; the access time is left as it is.
int set_modification_time(const char *path, int fd, int64_t seconds);
// Sets the permission bits (mode & 07777).
int set_permissions(const char *path, int fd, uint32_t mode);
// Attaches an extended attribute (created or replaced).  ENOTSUP when the
// file system keeps none.
int set_extended_attribute(const char *path, int fd, const char *name, const void *value,
                           size_t size);

// The process's file-creation mask.
uint32_t creation_mask();

// Reads a line of at most capacity - 1 characters from standard input
// (fgets).  False at the end of input.
bool read_stdin_line(char *buffer, int capacity);

// Signal handling of the entry call.
void install_signal_handlers();

}  // namespace corvix
