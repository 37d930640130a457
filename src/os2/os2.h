// os2: the port layer.  It gives the rest of the system the OS/2 semantics
// it was written for (8.3 names, extended attributes, drive letters,
// code-page case tables, the country's date order) on top of POSIX.  Only
// this folder includes system headers beyond the C and C++ libraries.
#pragma once

#include <cstdint>

#include "archive/archive.h"

namespace corvix {

// ---- Name mapping and directory creation --------------------------------
enum : int {
    PATH_OK = 0,
    PATH_WARN = 1,
    PATH_SKIP = 2,            // skip silently (dir exists, not to be created)
    PATH_ERROR = 3,           // skip; an error was written
    PATH_TOO_LONG = 4,
    PATH_NO_MEMORY = 10,
    PATH_DIR_DONE = 77,       // directory member fully handled
    PATH_LABEL_SKIPPED = 78,  // volume label not applied
    PATH_BAD_MODE = 99,
};

enum : int {
    CHK_SET_ROOT = 0,
    CHK_START_PATH = 1,
    CHK_ADD_DIR = 2,
    CHK_ADD_NAME = 3,
    CHK_TAKE_PATH = 4,
    CHK_FREE_ROOT = 5,
};

// Maps member_name to an output path (left in member_name).
int mapname(bool typed_name);
// Set by mapname when it removed a leading '/' or "." and ".." components
// from a stored name (after writing the warnings): the caller raises the
// archive's result to RC_WARN.  Cleared by every mapname.
extern bool name_was_cleaned;
// The path builder; see the function codes above.  `text` may be modified
// (CHK_SET_ROOT removes one trailing '/').
int checkdir(char *text, int mode);
// Appends the 8.3 form of `component` to `out` (which has room for
// strlen(component) + 2 more characters and a NUL).
void make_short_name(const char *component, char *out);

// The long form of a shortened file name, waiting for close_output_file.
extern bool long_name_pending;
extern char *pending_long_name;

// ---- Extended attributes, times, labels ---------------------------------
// Uncompressed size of the attribute list when the extra field begins with
// an extended-attribute block, else 0.
uint32_t ea_block_size(const uint8_t *extra, uint32_t length);
void restore_extended_attributes(const char *path, const uint8_t *block, uint32_t length);
void write_long_name_ea(const char *path, const char *name);
// Sets the modification time (DOS date and time, local time) and, unless
// attributes is -1, the attribute word.  0 or an errno value.
int set_path_times(const char *path, uint16_t date, uint16_t time, int attributes);
// Closes the member's output and restores attributes, long name and time.
void close_output_file();
// -1 no such file, 0 older than the member, 1 as new or newer.
int existing_file_status(const char *path);
bool label_allowed(int letter);
int set_volume_label(int drive, const char *text);

// ---- Archive-name wildcard expansion -----------------------------------
// Next archive name for `argument`, or null when the expansion is done.
char *next_archive_name(const char *argument);

// ---- National-language tables ------------------------------------------
enum : int { DATE_MDY = 0, DATE_DMY = 1, DATE_YMD = 2 };
bool cp_not_lower(int c);
int cp_to_lower(int c);
void cp_lower_string(char *text);
// Rebuilds the case tables from `upper` (entry c: the upper-case form of c),
// or from the locale's mapping when it is null.  Lets tests stand in for a
// code page.
void rebuild_case_tables(const unsigned char *upper);
int country_date_order();
// The date order that a strftime date format (nl_langinfo(D_FMT)) implies.
int date_order_of_format(const char *format);

}  // namespace corvix
