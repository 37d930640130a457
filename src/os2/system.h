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

// Reads a line of at most capacity - 1 characters from standard input
// (fgets).  False at the end of input.
bool read_stdin_line(char *buffer, int capacity);

// Signal handling of the entry call.
void install_signal_handlers();

}  // namespace corvix
