// port: the system services the rest of the library may call.  This is the
// only folder that includes POSIX headers or knows it runs on Linux: each
// function is a small wrapper with the contract stated here.  Includes
// base/ only.
//
// Everything here is safe to call from several threads at once, as long as
// each thread has its own FileSystemRun.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/base.h"

namespace corvix {

struct FileStatus {
    bool is_directory;
    bool is_symlink;  // status_at only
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
// pread(): n bytes from `offset` without moving the descriptor's offset,
// retried on EINTR and short counts; as read_fd otherwise.  Several
// threads may read one descriptor so at once.
int64_t read_fd_at(int fd, void *buffer, size_t n, int64_t offset);
// The processors this process may run on (its affinity mask), at least 1.
unsigned usable_processors();
// How many descriptors the process may have open at once (its soft
// limit); 0 when unlimited or unknown.
size_t open_file_limit();
// Moves to an absolute offset; the new offset or -1.
int64_t seek_fd(int fd, int64_t offset);
void close_fd(int fd);
// A second descriptor of the same open file (closed on exec), or -1.
int duplicate_fd(int fd);
// Writes all n bytes unless an error intervenes; returns the bytes written.
size_t write_fd(int fd, const void *data, size_t n);

// Makes one directory level (mode 0777 less the umask); true on success.
bool make_directory(const char *path);
// Opens a directory to work beneath: `path` (symbolic links followed: the
// user chose it), or the current directory when path is null or "".  An
// O_PATH descriptor, or -1.
int open_root_directory(const char *path);

// Reads a line of at most capacity - 1 characters (fgets).  False at the
// end of input, with buffer holding "".
bool read_line(FILE *in, char *buffer, int capacity);

// Broken-down local time; month 1-12, day 1-31.
struct LocalTime {
    int year, month, day, hour, minute, second;
};
// The local calendar time of a moment; false when it cannot be converted.
bool local_time_of(int64_t seconds, LocalTime *local);

// Hashes strings and string views alike, so that tables keyed by
// std::string are searched with a view of a path, without copying it.
struct StringViewHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// ---- One run's view of the file system --------------------------------------
// What one extraction run learns about the file system, so that the same
// question is not asked of the kernel once per member.  Every operation
// below a directory descriptor follows no symbolic link.  One object per
// run; not shared between threads.
class FileSystemRun {
public:
    // What stands at `name` in the directory dir_fd, a symbolic link
    // itself included; false when nothing does (or dir_fd is -1).  `name`
    // may be a path below dir_fd: its directories are taken as they are.
    bool status_at(int dir_fd, const char *name, FileStatus *status);
    // Makes the directory `name` in dir_fd (mode 0777 less the umask).
    bool make_directory_at(int dir_fd, const char *name);
    // Opens the directory at `path` (one or more components below dir_fd,
    // separated by '/') as an O_PATH descriptor, beneath dir_fd and through
    // no symbolic link (openat2 where the kernel has it, else openat with
    // O_NOFOLLOW one component at a time); "." and ".." alone are taken as
    // they are.  -1 with errno when it is no directory or meets a link.
    int open_directory_at(int dir_fd, const char *path);

    // Asks the file system whether it takes the name: false only when the
    // path is refused as a name (too long, or characters the file system
    // forbids).  A missing file, a missing directory or a denied access
    // count as taken.  A final symbolic link is not followed.
    bool name_accepted(const char *path);
    // Tells that the directory `path` was just made by this run: it is on
    // the file system of its parent, whose name limit it takes without
    // being asked.
    void directory_made(const char *path);
    // The longest name the file system holding `directory` takes, when it
    // takes every byte but '/' and NUL in a name; 0 otherwise or when
    // unknown.
    long plain_names(const char *directory) { return plain_name_limit(directory); }

    // The moment a local calendar time names (fields out of range are
    // carried over, as mktime does); false when it cannot be represented.
    bool seconds_of_local_time(const LocalTime &local, int64_t *seconds);

    // Each of these returns 0 or an errno value.
    // Sets the modification time of an open file; the access time is left as it is.
    int set_modification_time(int fd, int64_t seconds, uint32_t nanoseconds = 0);
    // Sets the modification time of `name` in dir_fd, not through a link.
    int set_modification_time_at(int dir_fd, const char *name, int64_t seconds, uint32_t nanoseconds = 0);
    // Sets the permission bits (mode & 07777) of an open file.
    int set_permissions(int fd, uint32_t mode);
    // Attaches an extended attribute (created or replaced) to an open file.
    // ENOTSUP when the file system keeps none.
    int set_extended_attribute(int fd, const char *name, const void *value, size_t size);
    // Makes a directory of a temporary name of its own in dir_fd: 0 with
    // the name in `name`, or an errno value.
    int make_temporary_directory_at(int dir_fd, char (&name)[32]);
    // Makes `name` in dir_fd a symbolic link to `target`.  With `replace`,
    // what stands there (not a directory) is replaced in one step: the link
    // is made under a temporary name and renamed over it.
    int make_symbolic_link_at(int dir_fd, const char *name, const char *target, bool replace);

    // The process's file-creation mask.
    uint32_t creation_mask();
    // Whether unnamed temporary files can be given a name (through /proc).
    bool unnamed_files_linkable();
    // Whether linkat may name an unnamed file by its descriptor alone (an
    // empty path); true until it was refused.
    bool empty_path_links() const { return empty_path_links_.load(std::memory_order_relaxed); }
    void refuse_empty_path_links() { empty_path_links_.store(false, std::memory_order_relaxed); }
    // Whether the kernel has openat2.
    bool openat2_works();
    // Output files of this run are named temporary files from the start,
    // as on a file system without unnamed ones.
    void refuse_unnamed_files() { linkable_state_.store(-1, std::memory_order_relaxed); }

private:
    long plain_name_limit(std::string_view directory);

    // Parent directory -> longest name it takes, for file systems that take
    // every byte but '/' and NUL in a name; 0 for any other file system.
    std::unordered_map<std::string, long, StringViewHash, std::equal_to<>> name_limits_;
    // 0 not tried, 1 works, -1 the kernel has none.  A worker making a
    // file reads it while the driver may store what it learnt again.
    std::atomic<int> openat2_state_{0};
    // 0 not tried, 1 yes, -1 no; a worker making a file reads them too.
    std::atomic<int> linkable_state_{0};
    std::atomic<bool> empty_path_links_{true};
    bool mask_known_ = false;
    uint32_t mask_ = 0;
    // The last local calendar time converted.
    bool time_memo_ = false;
    int time_fields_[6] = {};
    int64_t time_result_ = 0;
};

// Opens the directory `name` of dir_fd for reading (to attach extended
// attributes), through no symbolic link.  A descriptor or -1.
int open_directory_for_attributes(int dir_fd, const char *name);

// ---- Output files -----------------------------------------------------------------
// A member's output while it is written.  Where something stands at the
// member's name, the output is an unnamed temporary file in the target
// directory (O_TMPFILE) where the file system has them, else a new file of
// an exclusive temporary name, and it takes the name only once it is
// complete: whatever stood there (a file, a hard link, a symbolic link, a
// FIFO, a device node) is replaced, never written into, and stays as it was
// when the member fails.  Where nothing stands there, the file is made
// under its name at once, exclusively.  Either way a discarded or
// interrupted file is removed, so that nothing partial outlives the run.
// Discarded when it goes out of scope uncommitted.
class OutputFile {
public:
    explicit OutputFile(FileSystemRun &fs) : fs_(fs) {}
    ~OutputFile() { discard(); }
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Creates the file in the directory dir_fd.  False, with errno set,
    // when it cannot be.
    bool create(int dir_fd);
    // Where nothing stands at `path` (below dir_fd, reached through no
    // symbolic link), creates the file for that name: unnamed in its
    // directory, taking the name when committed, so that whatever ends
    // the process no partial file has the name.  With `hidden_folder` (the
    // folder's own name waits until the files in it are complete) it is
    // made under the name at once, its removal armed for a discard or an
    // interrupt.  False, with errno set (EEXIST when something stands
    // there; EAGAIN where the file system has no unnamed files, for the
    // caller to make a temporary file instead), when it cannot be.
    // `known_free`: the caller knows nothing stands there (what another
    // process puts there meanwhile is found when the file takes its name).
    bool create_named(int dir_fd, const char *path, bool known_free = false, bool hidden_folder = false);
    int fd() const { return fd_; }
    // Whether it was created for its own name (create_named).
    bool in_place() const { return in_place_; }
    // Whether it has no name yet (it takes one when committed).
    bool unnamed() const { return unnamed_; }
    // Takes over `other`'s file (this one's is discarded); `other` is left
    // with none.
    void take_from(OutputFile &other);
    // For an unnamed file created for its name: holds a copy of the
    // directory it was created in, so that it may be committed after that
    // one is closed.  False when that cannot be (nothing changes).  (A file
    // under its name is rebased instead.)
    bool hold_directory();
    // For a file created under its name: names it by `path` below `dir_fd`
    // from now on (the same file, reached from a directory that stays open
    // longer).  False when its removal cannot be armed there, or the file
    // has no name yet (nothing changes).
    bool rebase(int dir_fd, const char *path);
    // Gives the file the name `name` in its directory and closes it, or
    // with `kept_fd` hands its descriptor, still open, to the caller.
    // `replace`: something stands at the name (it is replaced).  False,
    // with errno set, when that fails; the file is then discarded.
    bool commit(const char *name, bool replace, int *kept_fd = nullptr);
    // Removes the file.
    void discard();

private:
    enum class Unnamed { made, failed, not_kept };  // not_kept: the file system keeps no unnamed files
    Unnamed create_unnamed_in_place(int dir_fd, const char *path, bool known_free);
    bool link_unnamed(const char *name);
    bool link_to_temporary_name();
    void release_directory();

    FileSystemRun &fs_;
    int dir_fd_ = -1;
    bool owns_dir_ = false;  // dir_fd_ is this file's to close
    int fd_ = -1;
    bool unnamed_ = false;
    bool in_place_ = false;  // created for its own name
    std::string name_;       // the path it was created at, or its temporary name
    std::string target_;     // the name an unnamed file created in place takes in dir_fd_
    int removal_ = -1;       // its entry in the interrupt's removal list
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

// The locale's characters are UTF-8.
bool locale_is_utf8();
// What the locale's character set is for printing: UTF-8; ASCII when no
// byte from 0xA0 up is a character (btowc); single-byte when every one is;
// else (a multibyte charset, or a single-byte one with holes) `other`.
PrintCharset locale_print_charset();
// The locale's character set (nl_langinfo(CODESET)).
const char *locale_charset();

// ---- Character sets ---------------------------------------------------------
// Converts text from one character set to another (iconv).  A byte that
// does not convert, having no character in the source set or none in the
// target set, is kept as it is, and the conversion goes on after it.
class CharsetConverter {
public:
    CharsetConverter() = default;
    ~CharsetConverter();
    CharsetConverter(const CharsetConverter &) = delete;
    CharsetConverter &operator=(const CharsetConverter &) = delete;

    // False when the conversion is not known here.
    bool open(const char *to, const char *from);
    bool is_open() const { return handle_ != nullptr; }
    // The converted text of `length` bytes.
    std::string convert(const char *text, size_t length);

private:
    void *handle_ = nullptr;  // an iconv_t
};
// Whether iconv converts between `charset` and the locale's set.
bool charset_known(const char *charset);

// ---- The terminal -------------------------------------------------------------
// The process's controlling terminal (/dev/tty), for a question whose answer
// must not be seen: a password is read there with echo off, whatever
// standard input is.  Opened on first use, closed when the object goes.
class Terminal {
public:
    Terminal() = default;
    ~Terminal();
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    // Whether there is a controlling terminal to ask.
    bool available();

    enum class Read {
        line,          // a line was read (it may be empty)
        end_of_input,  // the input ended before any character (Ctrl-D)
        failed,        // no terminal, an error, or a signal the process survived
    };
    // Shows `prompt` and reads one line with echo off into `buffer`, at most
    // capacity bytes (the rest of a longer line is dropped), without its
    // line end; *length receives its length.  One read at a time in the
    // process.  The terminal's settings are put back on every path: when an
    // interrupt, termination, hang-up or quit signal arrives, they are put
    // back at once and the signal then takes its course with the caller's
    // handling; a stop (Ctrl-Z) puts them back, stops the process as usual
    // and asks again once it is continued.  Nothing read is kept but what
    // `buffer` receives, and that is wiped on failure.
    Read read_hidden(const char *prompt, char *buffer, size_t capacity, size_t *length);

private:
    int fd_ = -1;
    bool tried_ = false;
};

// ---- Libraries loaded when first needed ---------------------------------------
// Opens the shared library `soname` (found where the system looks, never
// unloaded) and looks up the `count` symbols `names` into `slots`.  False
// when the library or one of the symbols cannot be found.
bool load_symbols(const char *soname, const char *const *names, size_t count, void **slots);
// A library's table of functions: `Table` holds one function pointer per
// name of `names`, in their order.  Null when the library cannot be
// loaded; else a table kept for the process's life.
// A table and its names come from one list of functions F(X), which
// applies X to each name: struct Table { F(CORVIX_FUNCTION_POINTER) } and
// names[] = {F(CORVIX_FUNCTION_NAME)}.  The soname from the library's
// major version: CORVIX_SONAME("libzstd.so.", ZSTD_VERSION_MAJOR).
#define CORVIX_FUNCTION_POINTER(name) decltype(&::name) name;
#define CORVIX_FUNCTION_NAME(name) #name,
#define CORVIX_SONAME(stem, major) CORVIX_SONAME_TEXT(stem, major)
#define CORVIX_SONAME_TEXT(stem, major) stem #major
template <class Table, size_t N>
const Table *load_table(const char *soname, const char *const (&names)[N]) {
    static_assert(sizeof(Table) == N * sizeof(void *), "one pointer for each name");
    void *slots[N];
    if (!load_symbols(soname, names, N, slots)) return nullptr;
    Table *table = new Table;
    // A symbol's address is the function's, as POSIX has dlsym give it.
    std::memcpy(static_cast<void *>(table), slots, sizeof slots);
    return table;
}

// ---- Signals ----------------------------------------------------------------
// While at least one object of this type lives, SIGINT and SIGTERM end the
// process by that signal and SIGSEGV ends it with status 3 after a message
// on standard error; each first removes the files armed for removal.  Handlers are installed by the first object, only for
// signals not ignored at that moment, and the handlers found then are put
// back when the last object goes.  Objects may live on several threads.
class SignalScope {
public:
    SignalScope();
    ~SignalScope();
    SignalScope(const SignalScope &) = delete;
    SignalScope &operator=(const SignalScope &) = delete;
};

// Arms the removal of `path` (below dir_fd) should the process be ended by
// one of those signals; a handle for disarm_removal, or -1 when the list is
// full or the path too long.
int arm_removal(int dir_fd, const char *path);
void disarm_removal(int handle);

// Arms the renaming of `from` to `to` in dir_fd (both names in it, never
// replacing what stands at `to`) should the process be ended by one of
// those signals, after the armed removals; a handle for disarm_rename, or
// -1 when the list is full or a name too long.
int arm_rename(int dir_fd, const char *from, const char *to);
void disarm_rename(int handle);
// Renames `from` to `to` in dir_fd unless something stands at `to`: 0, or
// an errno value (EEXIST when something does).  Safe in a signal handler.
int rename_without_replacing(int dir_fd, const char *from, const char *to);

// The longest path below a directory that the removal takes.
constexpr size_t PATH_BUFFER = 4096;
// Removes the file at `path` below dir_fd, reaching its directory through
// no symbolic link.  Safe in a signal handler.  False when it is not done.
bool remove_beneath(int dir_fd, const char *path);

}  // namespace corvix
