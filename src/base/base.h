// base: what every other folder may use.  Result codes, the option
// settings and member lists fixed by the command line, the streams a call
// talks through, the code page's case tables, little-endian field readers
// and shell-style name patterns.  Includes nothing of the project's.
//
// A call of Corvix keeps everything it reads or changes in objects of its
// own (see front/front.h); these are the pieces that every layer shares.
// Nothing here is process-wide.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace corvix {

// ---- Result codes ----------------------------------------------------------
// Every operation that can fail returns one; callers keep the worst (the
// largest) with raise_to.
enum Result : int {
    RC_OK = 0,      // success
    RC_WARN = 1,    // warnings only; processing completed
    RC_ERR = 2,     // error in an archive's data; processing continued
    RC_BADERR = 3,  // severe archive error; that archive was abandoned
    RC_MEM = 4,     // no memory for the buffers at start
    RC_MEM2 = 5,    // out of memory setting up extraction
    RC_MEM3 = 6,    // out of memory while decompressing a member
    RC_MEM4 = 7,    // a decompressed extra block is larger than its room
    RC_MEM5 = 8,    // reserved
    RC_NOZIP = 9,   // archive missing, unopenable, or no end record
    RC_PARAM = 10,  // invalid command line
    RC_FIND = 11,   // no member matched the selection
    RC_DISK = 50,   // output disk full or a write failed
    RC_EOF = 51,    // the archive ended where more data was required
};

// Keeps the worse of two result codes in `level`.
inline void raise_to(Result &level, Result code) {
    if (code > level) level = code;
}

// ---- Options ---------------------------------------------------------------
// The option letters as parsed.  All zero at the start of each call; set
// while the command line is read and never changed afterwards.
struct Options {
    int32_t auto_convert;           // -a counted (clamped to 2), -b clears
    int32_t to_stdout;              // -c, -p
    int32_t ignore_case;            // -C
    int32_t exdir_given;            // a -d member argument was recognised
    int32_t freshen;                // -f
    int32_t update;                 // -u, -f
    int32_t junk_paths;             // -j
    int32_t lowercase_names;        // -L (set), -U (clear)
    int32_t never_overwrite;        // -n
    int32_t overwrite_all;          // -o counted
    int32_t overwrite_option;       // -o counted; survives the -n/-o caution
    int32_t quiet;                  // -q counted, -p adds 999
    int32_t spaces_to_underscores;  // -s
    int32_t label_volumes;          // -$ counted
    int32_t test_only;              // -t
    int32_t list_level;             // -l counted; -v: 2 and up is verbose
    int32_t keep_versions;          // -V
    int32_t comment_mode;           // -z counted, may go below 0
    int32_t process_all;            // no member names select members
    int32_t extracting;             // none of to_stdout, test_only, list_level
    const char *oem_charset;        // -O: the code page of names made on MS-DOS, OS/2
                                    // and Windows; null for CP437
    char *password;                 // -P: the word holding the password of encrypted
                                    // members (wiped once taken), or null
};

// The member lists.  They point into the call's argument vector and are
// null-terminated; the counts exclude a list's implicit "*".
struct MemberLists {
    const char *archive_spec = nullptr;
    const char *const *include_list = nullptr;
    int include_count = 0;
    const char *const *exclude_list = nullptr;
    int exclude_count = 0;
};

// Where a call talks to its user: progress, listings and piped members go
// to `out`, messages and questions to `err`, replies come from `in`.  The
// exported entry uses the process's standard streams.
struct Streams {
    FILE *out = stdout;
    FILE *err = stderr;
    FILE *in = stdin;
};

// What the layers below an extraction driver (the archive reader, the path
// builder, the output sink) tell before they print, ask or make anything on
// disk for it: the run brings out first the output it still holds, so that
// what the user sees comes after that output, as it would with the writing
// done in order.  The driver lends it to them for the run; without one
// there is nothing to bring out.
class Reporter {
public:
    // Brings out the output held so far.  False when that ended the run
    // (the user chose to stop after a held write failed): the caller then
    // says and makes nothing more and fails what it was doing, and so on
    // up to the run, which ends.
    virtual bool settle() = 0;

protected:
    ~Reporter() = default;
};

// ---- Case tables -----------------------------------------------------------
// The code page's case mapping: upper[c] is the upper-case form of c and
// lower[c] the smallest character whose upper-case form is c (a to z keep
// their letters).  Built by os2/ for each call.
struct CaseTables {
    uint8_t upper[256];
    uint8_t lower[256];

    bool not_lower(int c) const { return upper[c & 0xFF] == (c & 0xFF); }
    int to_lower(int c) const { return lower[c & 0xFF]; }
};

// What the locale's character set is, as far as printing needs to know
// which bytes are characters (see visible).
enum class PrintCharset : uint8_t {
    ascii,        // seven bits (the C and POSIX locales): no byte from 0x80 up is one
    single_byte,  // one byte a character, every byte from 0xA0 up one (ISO 8859-1 and the like)
    utf8,         // UTF-8
    other,        // any other: the C library's current locale decides
};

// What a call fixes before it looks at an archive, read by every layer and
// changed by none.
struct Settings {
    Options options{};
    MemberLists lists;
    CaseTables case_tables{};
    Streams io;
    PrintCharset charset = PrintCharset::ascii;  // the locale's, for printing
    // The threads that decode members, the calling one included: 1 decodes
    // everything on the calling thread.
    unsigned threads = 1;
};

// ---- Text for the terminal ----------------------------------------------------
// Names, comments and replies come from archives and users; printed as they
// are, their control characters would drive the terminal.  `visible` gives
// the text with every control character shown: C0 controls and DEL in
// caret form (^A, ^[, ^?), C1 controls as a backslash and three octal digits
// per byte (U+0080 to U+009F in UTF-8, bytes 0x80 to 0x9F in the other
// charsets).  A byte that is no character of the charset, or part of none
// (in UTF-8: a stray continuation byte, a sequence cut short, an overlong
// form, a surrogate, anything above U+10FFFF), is shown the same way, a
// backslash and three octal digits: a terminal may take such bytes as C1
// controls.  In a comment, LF and TAB keep their function and CR is
// dropped; in a name they are shown (^J, ^I, ^M).  Every other byte stays
// as it is.  Under PrintCharset::other it reads the C library's current
// locale (mbrtowc).
enum class TextKind { name, comment };
std::string visible(const char *text, size_t length, PrintCharset charset, TextKind kind = TextKind::name);
inline std::string visible(const char *text, PrintCharset charset) {
    return visible(text, std::char_traits<char>::length(text), charset);
}

// What the replies to "replace ...?" change while a call runs.  Starts as
// the options say; 'A' and 'N' change it for the rest of the call.
struct OverwriteMode {
    int32_t overwrite_all = 0;
    int32_t never_overwrite = 0;
    int32_t overwrite_option = 0;
};

// ---- Little-endian fields --------------------------------------------------
inline uint16_t get_u16_le(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t get_u32_le(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t get_u64_le(const uint8_t *p) {
    return static_cast<uint64_t>(get_u32_le(p)) | (static_cast<uint64_t>(get_u32_le(p + 4)) << 32);
}

// ---- Name patterns ---------------------------------------------------------
// Shell-style patterns: '*', '?', sets "[...]" with ranges and negation
// ('!' or '^'), backslash escapes.  '*' and '?' match every byte, '/'
// included.  `fold` is null for an exact match, or the case tables whose
// lower-case mapping both sides go through.

// Whether the whole name matches the whole pattern.
bool match_pattern(const char *name, const char *pattern, const CaseTables *fold);

// How the rest of a name matched the rest of a pattern.
enum class MatchRest { no, yes, never };  // never: no later '*' start can match either
MatchRest match_rest(const char *pattern, const char *name, const CaseTables *fold);

// Whether a name holds an unescaped '*', '?' or '['.
bool has_wildcards(const char *name);

// Whether the member lists select `name`: it matches an include pattern
// (or every name is processed) and no exclude pattern.  The first include
// and the first exclude pattern that matched get their entry in
// include_hits / exclude_hits set, when those are given.
bool member_selected(const char *name, const Settings &settings, uint8_t *include_hits,
                     uint8_t *exclude_hits);

}  // namespace corvix
