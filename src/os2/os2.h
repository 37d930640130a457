// os2: the OS/2 behaviour the archives and their users expect, built on the
// system services of port/: 8.3 names, extended-attribute lists and the
// .LONGNAME attribute, MS-DOS time stamps and the attribute word, and the
// code page's case tables and date order.  Includes base/, port/ and
// archive/ (a member's time record).
#pragma once

#include <cstdint>

#include "archive/archive.h"
#include "base/base.h"
#include "port/port.h"

namespace corvix {

// ---- 8.3 names ----------------------------------------------------------------
// Appends the 8.3 form of `component` to `out` (which has room for
// strlen(component) + 2 more characters and a NUL).
void make_short_name(const char *component, char *out);

// ---- Extended-attribute lists -------------------------------------------------
// Attaches every entry of an OS/2 FEA2LIST of `size` bytes to the open file
// fd as the extended attribute "user." + its name, whose value is the
// entry's value bytes as stored.  Lengths and offsets are checked against
// the list; a damaged entry ends the walk.  Failures of the file system
// are ignored.
void attach_ea_list(FileSystemRun &fs, int fd, const uint8_t *list, uint32_t size);
// Attaches the long form of a shortened name to the open file fd as the
// one-entry list ".LONGNAME" (an EAT_ASCII value).
void write_long_name(FileSystemRun &fs, int fd, const char *name);

// ---- MS-DOS time stamps and attributes -----------------------------------------
// A member's time (MemberTime, archive/) on a file, and the file's against it.

// How the stored attributes reach a file's permissions: the DOS attribute
// word (its read-only bit takes the write permissions away), or for members
// made on Unix their own permission bits.
struct MemberMode {
    int attributes = -1;  // DOS attribute word, -1: none
    int unix_mode = -1;   // permission bits of a Unix member, -1: none
    bool created = false; // the file was just made with mode 0666 less the umask
};
// Sets the modification time of the open file fd from a member's time,
// and its permissions as `mode` says.  0, or -1 / an errno value when a
// step failed.
int set_times_and_mode(FileSystemRun &fs, int fd, const MemberTime &time, const MemberMode &mode);
// The same in two steps: what to set, worked out (with the time zone and
// the file's status at hand), then the calls that set it, which need
// nothing but the descriptor and may come later, on another thread.
struct TimesAndMode {
    bool set_time = false;
    int64_t seconds = 0;
    uint32_t nanoseconds = 0;
    int permissions = -1;  // bits to set, -1: left as they are
    int result = 0;        // -1 when a step already failed
};
TimesAndMode plan_times_and_mode(FileSystemRun &fs, int fd, const MemberTime &time, const MemberMode &mode);
// Whether that plan reads the file's status (a read-only DOS file keeps
// the rest of its permissions), so that it needs the file made first.
bool plan_reads_status(const MemberMode &mode);
int apply_times_and_mode(FileSystemRun &fs, int fd, const TimesAndMode &plan);

// How what stands at `name` in dir_fd (a symbolic link itself included)
// compares with a member's time; *status tells what it is.  A DOS time is
// compared in the DOS form (two-second steps, local time), a UTC one to the
// second.
enum class FileAge { missing, older, as_new };  // as_new: as new as the member, or newer
FileAge existing_file_age(FileSystemRun &fs, int dir_fd, const char *name, const MemberTime &time,
                          FileStatus *status);

// ---- National-language tables --------------------------------------------------
// Fills the case tables from `upper` (entry c: the upper-case form of c).
void build_case_tables(CaseTables &tables, const uint8_t upper[256]);
// The case tables of the current locale.
void locale_case_tables(CaseTables &tables);
// Lower-cases a name in place through the tables.
void lower_string(const CaseTables &tables, char *text);

// The order of day, month and year in listed dates.
enum class DateOrder { mdy, dmy, ymd };
// The order that a strftime date format (as nl_langinfo(D_FMT)) implies;
// month, day, year when it is unclear.
DateOrder date_order_of_format(const char *format);
// The current locale's order.
DateOrder country_date_order();

}  // namespace corvix
