// The exported entry call: signal handlers, options from the environment and
// the command line, conflicts, the usage screen and version report, the
// member lists and the extraction root, then the archive driver.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "corvix.h"
#include "front/front.h"
#include "os2/os2.h"
#include "port/port.h"

namespace corvix {

namespace {

// The include list of "every member", and an empty list.
const char *const star_list[] = {"*", nullptr};
const char *const empty_list[] = {nullptr};

const char version_string[] = "5.12 of 28 August 1994";
// The environment variable that gives scripts a password without putting
// it on the command line, where every user can see it.
const char PASSWORD_VARIABLE[] = "CORVIX_PASSWORD";
const char THREADS_VARIABLE[] = "CORVIX_THREADS";
// More threads than this gain nothing: the driver that writes the members
// in order is one thread.
constexpr unsigned THREAD_LIMIT = 64;

// The threads that decode members: CORVIX_THREADS when it is a number from
// 1 up (at most THREAD_LIMIT), else the processors this process may use.
unsigned decoding_threads() {
    unsigned long threads = usable_processors();
    if (const char *value = std::getenv(THREADS_VARIABLE); value != nullptr && value[0] >= '0' && value[0] <= '9') {
        char *end = nullptr;
        const unsigned long given = std::strtoul(value, &end, 10);
        if (*end == '\0' && given >= 1) threads = given;
    }
    return static_cast<unsigned>(std::min<unsigned long>(threads, THREAD_LIMIT));
}
constexpr int version_number = CORVIX_VERSION_NUMBER;

void print_banner(FILE *stream) {
    std::fprintf(stream,
                 "Corvix %s, by the Corvix developers.\n"
                 "Send bug reports to the Corvix issue tracker, with the archive if you can.\n\n",
                 version_string);
}

// Merges the words of the first set variable of the two into the argument
// vector, after argv[0] and before the command line's own words.  The
// words and the new vector belong to the call.
void envargs(Call &call, int *argc, char ***argv, const char *first_name, const char *second_name) {
    const char *value = std::getenv(first_name);
    if (value == nullptr || *value == '\0') value = std::getenv(second_name);
    if (value == nullptr || *value == '\0') return;
    while (*value == ' ') ++value;  // leading spaces would make an empty word
    if (*value == '\0') return;

    char *copy = static_cast<char *>(std::malloc(std::strlen(value) + 1));
    if (copy == nullptr) {
        std::perror("envargs:  can't get memory for arguments");
        std::exit(2);
    }
    call.environment_words = copy;
    std::strcpy(copy, value);
    int words = 0;
    for (char *p = copy; *p;) {
        ++words;
        while (*p && *p != ' ') ++p;
        while (*p == ' ') ++p;
    }
    auto **vector =
        static_cast<char **>(std::malloc(sizeof(char *) * static_cast<size_t>(words + *argc + 1)));
    if (vector == nullptr) {
        std::perror("envargs:  can't get memory for arguments");
        std::exit(2);
    }
    call.merged_vector = vector;

    int n = 0;
    vector[n++] = (*argv)[0];
    for (char *p = copy; *p;) {
        vector[n++] = p;
        while (*p && *p != ' ') ++p;
        while (*p == ' ') *p++ = '\0';
    }
    for (int i = 1; i < *argc; ++i) vector[n++] = (*argv)[i];
    vector[n] = nullptr;
    *argc = n;
    *argv = vector;
}

// Applies one option letter with a pending negation count.
bool apply_option(Options &o, char letter, int negation) {
    auto lower = [negation](int32_t &field) {
        field -= negation;
        if (field < 0) field = 0;
    };
    const bool plain = negation == 0;
    switch (letter) {
        case '$': plain ? void(++o.label_volumes) : lower(o.label_volumes); break;
        case 'a': plain ? void(++o.auto_convert) : lower(o.auto_convert); break;
        case 'b':
            if (plain) o.auto_convert = 0;
            break;
        case 'c': o.to_stdout = plain; break;
        case 'C': o.ignore_case = plain; break;
        case 'f': o.update = o.freshen = plain; break;
        case 'j': o.junk_paths = plain; break;
        case 'l': plain ? void(++o.list_level) : lower(o.list_level); break;
        case 'L': o.lowercase_names = plain; break;
        case 'n': o.never_overwrite = plain; break;
        case 'o':
            if (plain) {
                ++o.overwrite_all;
                ++o.overwrite_option;
            } else {
                lower(o.overwrite_all);
                lower(o.overwrite_option);
            }
            break;
        case 'p':
            if (plain) {
                o.quiet += 999;
                o.to_stdout = 1;
            } else {
                o.quiet = o.quiet > 999 ? o.quiet - 999 : 0;
                o.to_stdout = 0;
            }
            break;
        case 'q': plain ? void(++o.quiet) : lower(o.quiet); break;
        case 's': o.spaces_to_underscores = plain; break;
        case 't': o.test_only = plain; break;
        case 'u': o.update = plain; break;
        case 'U': o.lowercase_names = !plain; break;
        case 'v':
            if (plain)
                o.list_level = o.list_level ? o.list_level + 1 : 2;
            else
                lower(o.list_level);
            break;
        case 'V': o.keep_versions = plain; break;
        case 'z':
            if (plain)
                ++o.comment_mode;
            else
                o.comment_mode -= negation;
            break;
        default: return false;
    }
    return true;
}

// Parses the option words from argv[1]; returns the index of the archive
// name (argc when there is none) and sets *error on an unknown letter.
int parse_options(Options &o, int argc, char **argv, bool *error) {
    int negation = 0;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        for (char *p = argv[i] + 1; *p; ++p) {
            if (*p == '-') {
                ++negation;
            } else if (*p == 'O' || *p == 'P') {
                // -O CODEPAGE, -P PASSWORD: the rest of the word, or the next one.
                char *value = p[1] != '\0' ? p + 1 : i + 1 < argc ? argv[++i] : nullptr;
                if (value == nullptr)
                    *error = true;
                else if (*p == 'O')
                    o.oem_charset = value;
                else
                    o.password = value;
                negation = 0;
                break;
            } else if (*p == 'd' || *p == 'e' || *p == 'x') {
                // accepted and ignored; the negation stays pending
            } else if (apply_option(o, *p, negation)) {
                negation = 0;
            } else {
                *error = true;
            }
        }
    }
    return i;
}

}  // namespace

Result show_usage(const Settings &settings, bool is_error) {
    FILE *stream = is_error ? settings.io.err : settings.io.out;
    print_banner(stream);
    std::fprintf(stream,
                 "Usage: corvix %s[-opts[modifiers]] file[.zip] [list] [-x xlist] [-d exdir]\n"
                 "  Default action is to extract files in list, except those in xlist, to exdir;\n"
                 "  file[.zip] may be a wildcard.  %s\n\n",
                 "", "(Quarrin mode is disabled in this version.)");
    std::fputs(
        "  -p  extract files to pipe, no messages     -l  list files (short format)\n"
        "  -f  freshen existing files, create none    -t  test compressed archive data\n"
        "  -u  update files, create if necessary      -z  display archive comment\n"
        "  -x  exclude files which follow (in xlist)  -d  extract files into exdir\n\n",
        stream);
    std::fprintf(stream,
                 "modifiers:                                   -q  quiet mode (-qq => quieter)\n"
                 "  -n  never overwrite existing files         -a  auto-convert any text files\n"
                 "  -o  overwrite files WITHOUT prompting      -aa treat ALL files as text\n"
                 "  -j  junk paths (don't make directories)    -v  be verbose/print version info\n"
                 " %c-C%c match filenames case-insensitively    %c-L%c make (some) names lowercase\n"
                 " %-42s %c-V%c retain VMS version numbers\n%s",
                 ' ', ' ', ' ', ' ', " -$  label removables (-$$ => fixed disks)", ' ', ' ',
                 "                                             -s  spaces in filenames => '_'\n");
    std::fprintf(stream,
                 "Examples (see corvix.doc for more info):\n"
                 "  corvix data1 -x joe   => extract all files except joe from zipfile data1.zip\n"
                 "  %s\n"
                 "  corvix -fo foo %-6s => quietly replace existing %s if archive file newer\n",
                 "corvix -p foo | more  => send contents of foo.zip via pipe into program more", "ReadMe",
                 "ReadMe");
    return is_error ? RC_PARAM : RC_OK;
}

namespace {

// What the version report shows for a password: the same whatever the
// password's length.
const char PASSWORD_MASK[] = "***";

// An options variable's value as the version report shows it: a password
// given with -P in it is replaced by PASSWORD_MASK.  The words are taken as
// the options are (split at spaces; -O and -P take the rest of their word
// or the next word).  The password itself is never copied, so no copy of
// it is left to wipe.
std::string hide_passwords(const char *value) {
    const size_t length = std::strlen(value);
    std::string shown;
    bool hide_next = false;
    for (size_t start = 0; start < length;) {
        if (value[start] == ' ') {
            shown.push_back(' ');
            ++start;
            continue;
        }
        const char *space = std::strchr(value + start, ' ');
        const size_t end = space != nullptr ? static_cast<size_t>(space - value) : length;
        size_t hide_from = end;
        if (hide_next) {
            hide_from = start;
            hide_next = false;
        } else if (value[start] == '-') {
            for (size_t k = start + 1; k < end; ++k) {
                if (value[k] != 'P' && value[k] != 'O') continue;
                if (k + 1 == end)
                    hide_next = value[k] == 'P';
                else if (value[k] == 'P')
                    hide_from = k + 1;
                break;
            }
        }
        shown.append(value + start, hide_from - start);
        if (hide_from < end) shown += PASSWORD_MASK;
        start = end;
    }
    return shown;
}

}  // namespace

static void show_env_option(const Settings &settings, const char *name) {
    const char *value = std::getenv(name);
    const bool none = value == nullptr || *value == '\0';
    std::fprintf(settings.io.out, "%16s:  %s\n", name,
                 none ? "[none]" : visible(hide_passwords(value).c_str(), settings.charset).c_str());
}

void show_version_info(const Settings &settings) {
    FILE *const out = settings.io.out;
    if (settings.options.quiet >= 4) {
        std::fprintf(out, "%d\n", version_number);
        return;
    }
    print_banner(out);
    std::fputs(
        "The latest sources and releases of Corvix are published with the project's\n"
        "repository; see the README for where to find it.\n\n",
        out);
#if defined(__clang__)
    const char *compiler = "clang";
    int major = __clang_major__, minor = __clang_minor__;
#elif defined(__GNUC__)
    const char *compiler = "gcc";
    int major = __GNUC__, minor = __GNUC_MINOR__;
#else
    const char *compiler = "unknown compiler";
    int major = 0, minor = 0;
#endif
    char version[32];
    std::snprintf(version, sizeof version, " %d.%02d", major, minor);
    std::fprintf(out, "Compiled with %s%s for %s%s%s%s.\n\n", compiler, version, "Linux",
                 sizeof(void *) == 8 ? " (64-bit)" : " (32-bit)", " on ", __DATE__);
    std::fprintf(out, "Corvix special compilation options:\n");
    std::fprintf(out, "\t%s\n", "NO_QUARRIN");
    std::fprintf(out, "\nCorvix and Quarrin environment options:\n");
    show_env_option(settings, "CORVIX");
    show_env_option(settings, "CORVIXOPT");
    show_env_option(settings, "QUARRIN");
    show_env_option(settings, "QUARRINOPT");
}

namespace {

// Splits the words after the archive name into the include list, the
// exclude list and the extraction directory.  Returns RC_OK or the result
// that ends the call.
Result build_member_lists(Call &call, int argc, char **argv, int first) {
    Options &o = call.settings.options;
    MemberLists &lists = call.settings.lists;
    FILE *const err = call.settings.io.err;
    if (first >= argc) {
        o.process_all = 1;
        lists.include_list = empty_list;
        lists.include_count = 0;
        lists.exclude_list = empty_list;
        lists.exclude_count = 0;
        return RC_OK;
    }
    o.process_all = 0;
    lists.include_list = &argv[first];
    lists.include_count = argc - first;
    lists.exclude_list = empty_list;
    lists.exclude_count = 0;
    int include_start = first;  // start of the current include list in argv
    bool include_open = true;
    bool exclude_open = false;
    bool exclude_started = false;
    int exclude_start = 0;

    for (int i = first; i < argc; ++i) {
        char *word = argv[i];
        if (!o.exdir_given && word[0] == '-' && word[1] == 'd') {
            o.exdir_given = 1;
            argv[i] = nullptr;
            if (include_open) {
                lists.include_count = i - include_start;
                include_open = false;
            } else if (exclude_open) {
                lists.exclude_count = i - exclude_start;
                exclude_open = false;
            }
            const bool was_first = (i == first);
            char *directory = word + 2;
            if (*directory == '\0') {
                if (i + 1 >= argc) {
                    std::fprintf(err, "error:  must specify directory to which to extract with -d option\n");
                    return RC_PARAM;
                }
                directory = argv[++i];
            }
            if (o.extracting) {
                const PathResult r = call.paths.set_root(directory, !o.freshen, call.settings);
                if (r != PathResult::ok && r != PathResult::skip) return root_failure_code(r);
            } else {
                std::fprintf(err, "caution:  not extracting; -d ignored\n");
            }
            if (was_first) {
                if (i + 1 < argc) {
                    include_start = i + 1;
                    lists.include_list = &argv[include_start];
                    lists.include_count = argc - include_start;
                    include_open = true;
                } else {
                    o.process_all = 1;
                    lists.include_list = star_list;
                    lists.include_count = 0;
                    break;
                }
            }
            continue;
        }
        if (!exclude_started && std::strcmp(word, "-x") == 0) {
            if (include_open && i == include_start) {
                lists.include_list = star_list;
                lists.include_count = 0;
            } else if (include_open) {
                argv[i] = nullptr;
                lists.include_count = i - include_start;
            }
            include_open = false;
            exclude_started = exclude_open = true;
            exclude_start = i + 1;
            lists.exclude_list = &argv[exclude_start];
            lists.exclude_count = argc - exclude_start;
            continue;
        }
    }
    return RC_OK;
}

}  // namespace

Call::Call(const Streams &streams) : reader(streams.err, locale_print_charset()) {
    settings.io = streams;
    settings.charset = reader.charset();
}

Call::~Call() {
    std::free(merged_vector);
    std::free(environment_words);
}

namespace {

int call_body(int argc, char **argv, const Streams &streams) {
    SignalScope signals;
    Call call(streams);
    Settings &settings = call.settings;
    Options &o = settings.options;
    FILE *const err = settings.io.err;

    envargs(call, &argc, &argv, "CORVIX", "CORVIXOPT");

    bool error = false;
    int name_index = parse_options(o, argc, argv, &error);

    // The password given: -P, else the environment's.  The command line's
    // copy is wiped once taken, so that only the call's own copy holds it.
    if (o.password != nullptr) {
        const size_t length = std::strlen(o.password);
        const bool taken = call.passwords.give(o.password, length);
        wipe_memory(o.password, length);
        o.password = nullptr;
        if (!taken && !error) {
            std::fprintf(err, "error:  the password of -P is longer than %zu bytes\n", Secret::CAPACITY);
            return RC_PARAM;
        }
    } else if (const char *given = std::getenv(PASSWORD_VARIABLE); given != nullptr && *given != '\0') {
        if (!call.passwords.give(given, std::strlen(given))) {
            std::fprintf(err, "error:  the password of %s is longer than %zu bytes\n", PASSWORD_VARIABLE,
                         Secret::CAPACITY);
            return RC_PARAM;
        }
    }

    if ((o.to_stdout && o.test_only) || (o.to_stdout && o.update) || (o.test_only && o.update) ||
        (o.freshen && o.never_overwrite)) {
        std::fprintf(err, "error:  -fn or any combination of -c, -l, -p, -t, -u and -v options invalid\n");
        error = true;
    }
    if (o.auto_convert > 2) o.auto_convert = 2;
    if (o.oem_charset != nullptr && !error) {
        // A bare number names an IBM/Microsoft code page.
        const char *value = o.oem_charset;
        const bool number = std::strspn(value, "0123456789") == std::strlen(value) && *value != '\0';
        call.oem_charset = number ? std::string("CP") + value : value;
        if (!charset_known(call.oem_charset.c_str())) {
            std::fprintf(err, "error:  unknown code page %s for -O\n", visible(value, settings.charset).c_str());
            return RC_PARAM;
        }
        o.oem_charset = call.oem_charset.c_str();
    }
    if (o.overwrite_all && o.never_overwrite) {
        std::fprintf(err, "caution:  both -n and -o specified; ignoring -o\n");
        o.overwrite_all = 0;
    }
    if (name_index >= argc || error) {
        if (o.list_level >= 2 && name_index >= argc) {
            show_version_info(settings);
            return RC_OK;
        }
        return show_usage(settings, error);
    }
    o.extracting = (o.to_stdout == 0 && o.test_only == 0 && o.list_level == 0) ? 1 : 0;

    for (int i = name_index; i < argc; ++i)
        for (char *p = argv[i]; *p; ++p)
            if (*p == '\\') *p = '/';

    settings.lists.archive_spec = argv[name_index];
    locale_case_tables(settings.case_tables);
    const Result r = build_member_lists(call, argc, argv, name_index + 1);
    if (r != RC_OK) return r;
    call.overwrite = OverwriteMode{o.overwrite_all, o.never_overwrite, o.overwrite_option};
    settings.threads = decoding_threads();

    if (!call.reader.allocate()) {
        std::fprintf(err, "error:  can't allocate corvix buffers\n");
        return RC_MEM;
    }
    // Output that never reached its destination is a failed write, even where
    // it was only a listing or a message.
    const bool out_failed_before = std::ferror(settings.io.out) != 0;
    Result result = process_archives(call);
    // A failed write of piped members has been reported already.
    const bool reported = o.to_stdout && result == RC_DISK;
    const bool failed = std::fflush(settings.io.out) != 0 || (!out_failed_before && std::ferror(settings.io.out));
    if (failed && !reported) {
        std::fprintf(err, "error:  write error on standard output (%s)\n", std::strerror(errno));
        raise_to(result, RC_DISK);
    }
    return result;
}

}  // namespace

int run_call(int argc, char **argv, const Streams &streams) {
    // Memory may run out in any of the containers along the way (names,
    // member lists, the ranges members use): the call then ends, its files
    // closed and its workers stopped as the stack unwinds, with a result
    // code instead of taking the calling process down.
    try {
        return call_body(argc, argv, streams);
    } catch (const std::bad_alloc &) {
        std::fputs("error:  out of memory\n", streams.err);
        return RC_MEM2;
    }
}

}  // namespace corvix

extern "C" int Corvix(int argc, char **argv) { return corvix::run_call(argc, argv, corvix::Streams{}); }
