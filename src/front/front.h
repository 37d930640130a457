// front: the command front end.  The exported entry, option parsing, the
// member lists, the result codes and the per-archive driver.  Every other
// folder includes this header for the result codes and the options; this
// header includes nothing of the project's.
#pragma once

#include <cstdint>

namespace corvix {

// Result codes.  Callers combine them by keeping the larger value.
enum : int {
    RC_OK = 0,       // success
    RC_WARN = 1,     // warnings only; processing completed
    RC_ERR = 2,      // error in an archive's data; processing continued
    RC_BADERR = 3,   // severe archive error; that archive was abandoned
    RC_MEM = 4,      // no memory for the two large buffers at start
    RC_MEM2 = 5,     // out of memory setting up extraction
    RC_MEM3 = 6,     // out of memory while decompressing a member
    RC_MEM4 = 7,     // a decompressed extra block is larger than its room
    RC_MEM5 = 8,     // reserved
    RC_NOZIP = 9,    // archive missing, unopenable, or no end record
    RC_PARAM = 10,   // invalid command line
    RC_FIND = 11,    // no member matched the selection
    RC_DISK = 50,    // output disk full or a write failed
    RC_EOF = 51,     // the archive ended where more data was required
};

// Keeps the worse of two result codes in `level`.
inline void raise_to(int &level, int code) {
    if (code > level) level = code;
}

// The option settings.  All zero at the start of each call of Corvix.
struct OptionSettings {
    int32_t auto_convert;         // -a counted (clamped to 2), -b clears
    int32_t to_stdout;            // -c, -p
    int32_t ignore_case;          // -C
    int32_t exdir_given;          // a -d member argument was recognised
    int32_t freshen;              // -f
    int32_t update;               // -u, -f
    int32_t junk_paths;           // -j
    int32_t lowercase_names;      // -L (set), -U (clear)
    int32_t never_overwrite;      // -n
    int32_t overwrite_all;        // -o counted; also the "A"/"N" replies
    int32_t overwrite_option;     // -o counted; survives the -n/-o caution
    int32_t quiet;                // -q counted, -p adds 999
    int32_t spaces_to_underscores;// -s
    int32_t label_volumes;        // -$ counted
    int32_t test_only;            // -t
    int32_t list_level;           // -l counted; -v: 2 and up is verbose
    int32_t keep_versions;        // -V
    int32_t comment_mode;         // -z counted, may go below 0
    int32_t process_all;          // no member names select members
    int32_t extracting;           // none of to_stdout, test_only, list_level
    int32_t create_dirs;          // missing directories may be created
};
extern OptionSettings option_settings;

// Member lists.  They point into the caller's argument vector; each list is
// null-terminated.  Valid from option parsing to the end of the call.
extern char *archive_spec;
extern char **include_list;
extern int include_count;
extern char **exclude_list;
extern int exclude_count;

// Runs every archive that archive_spec names; returns the worst result.
// Releases the input buffer and the conversion buffer before returning.
int process_archives();

// 1 when the name holds an unescaped '*', '?' or '['.
int has_wildcards(const char *name);

// The usage screen (RC_PARAM after an error, else RC_OK) and version report.
int show_usage(bool is_error);
void show_version_info();

// Puts the library's per-call state back to its defaults.
void reset_front_state();

}  // namespace corvix
