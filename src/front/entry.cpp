// The exported entry call: signal handlers, options from the environment and
// the command line, conflicts, the usage screen and version report, the
// member lists and the extraction root, then the archive driver.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "archive/archive.h"
#include "corvix.h"
#include "extract/extract.h"
#include "front/front.h"
#include "os2/os2.h"
#include "os2/system.h"

namespace corvix {

OptionSettings option_settings;
char *archive_spec;
char **include_list;
int include_count;
char **exclude_list;
int exclude_count;

namespace {

char star_pattern[] = "*";
char *star_list[] = {star_pattern, nullptr};
char *empty_list[] = {nullptr};

const char version_string[] = "5.12 of 28 August 1994";
constexpr int version_number = 512;

// The words of the environment variable live until the process ends; they
// stay reachable from here.  The list itself is never destroyed, so that
// they are still reachable while the process exits.
std::vector<char *> &environment_blocks() {
    static auto *blocks = new std::vector<char *>;
    return *blocks;
}

void print_banner(FILE *stream) {
    std::fprintf(stream,
                 "Corvix %s, by the Corvix developers.\n"
                 "Send bug reports to the Corvix issue tracker, with the archive if you can.\n\n",
                 version_string);
}

}  // namespace

void reset_front_state() {
    option_settings = OptionSettings{};
    archive_spec = nullptr;
    include_list = empty_list;
    include_count = 0;
    exclude_list = empty_list;
    exclude_count = 0;
}

// Merges the words of the first set variable of the two into the argument
// vector, after argv[0] and before the command line's own words.
static void envargs(int *argc, char ***argv, const char *first_name, const char *second_name) {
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
    std::strcpy(copy, value);
    int words = 0;
    for (char *p = copy; *p;) {
        ++words;
        while (*p && *p != ' ') ++p;
        while (*p == ' ') ++p;
    }
    auto **vector = static_cast<char **>(std::malloc(sizeof(char *) * static_cast<size_t>(words + *argc + 1)));
    if (vector == nullptr) {
        std::perror("envargs:  can't get memory for arguments");
        std::exit(2);
    }
    environment_blocks().push_back(copy);
    environment_blocks().push_back(reinterpret_cast<char *>(vector));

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
static bool apply_option(char letter, int negation) {
    OptionSettings &o = option_settings;
    auto lower = [negation](int32_t &field) {
        field -= negation;
        if (field < 0) field = 0;
    };
    const bool plain = negation == 0;
    switch (letter) {
    case '$': plain ? void(++o.label_volumes) : lower(o.label_volumes); break;
    case 'a': plain ? void(++o.auto_convert) : lower(o.auto_convert); break;
    case 'b': if (plain) o.auto_convert = 0; break;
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
static int parse_options(int argc, char **argv, bool *error) {
    int negation = 0;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        for (const char *p = argv[i] + 1; *p; ++p) {
            if (*p == '-') {
                ++negation;
            } else if (*p == 'd' || *p == 'e' || *p == 'x') {
                // accepted and ignored; the negation stays pending
            } else if (apply_option(*p, negation)) {
                negation = 0;
            } else {
                *error = true;
            }
        }
    }
    return i;
}

int show_usage(bool is_error) {
    FILE *stream = is_error ? stderr : stdout;
    print_banner(stream);
    std::fprintf(stream,
                 "Usage: corvix %s[-opts[modifiers]] file[.zip] [list] [-x xlist] [-d exdir]\n"
                 "  Default action is to extract files in list, except those in xlist, to exdir;\n"
                 "  file[.zip] may be a wildcard.  %s\n\n",
                 "", "(Quarrin mode is disabled in this version.)");
    std::fputs("  -p  extract files to pipe, no messages     -l  list files (short format)\n"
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
                 "corvix -p foo | more  => send contents of foo.zip via pipe into program more",
                 "ReadMe", "ReadMe");
    return is_error ? RC_PARAM : RC_OK;
}

static void show_env_option(const char *name) {
    const char *value = std::getenv(name);
    std::printf("%16s:  %s\n", name, (value == nullptr || *value == '\0') ? "[none]" : value);
}

void show_version_info() {
    if (option_settings.quiet >= 4) {
        std::printf("%d\n", version_number);
        return;
    }
    print_banner(stdout);
    std::fputs("The latest sources and releases of Corvix are published with the project's\n"
               "repository; see the README for where to find it.\n\n",
               stdout);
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
    std::printf("Compiled with %s%s for %s%s%s%s.\n\n", compiler, version, "Linux",
                sizeof(void *) == 8 ? " (64-bit)" : " (32-bit)", " on ", __DATE__);
    std::printf("Corvix special compilation options:\n");
    std::printf("\t%s\n", "NO_QUARRIN");
    std::printf("\nCorvix and Quarrin environment options:\n");
    show_env_option("CORVIX");
    show_env_option("CORVIXOPT");
    show_env_option("QUARRIN");
    show_env_option("QUARRINOPT");
}

// Splits the words after the archive name into the include list, the
// exclude list and the extraction directory.  Returns RC_OK or the result
// that ends the call.
static int build_member_lists(int argc, char **argv, int first) {
    OptionSettings &o = option_settings;
    if (first >= argc) {
        o.process_all = 1;
        include_list = empty_list;
        include_count = 0;
        exclude_list = empty_list;
        exclude_count = 0;
        return RC_OK;
    }
    o.process_all = 0;
    include_list = &argv[first];
    include_count = argc - first;
    int include_start = first;   // start of the current include list in argv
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
                include_count = i - include_start;
                include_open = false;
            } else if (exclude_open) {
                exclude_count = i - exclude_start;
                exclude_open = false;
            }
            const bool was_first = (i == first);
            char *directory = word + 2;
            if (*directory == '\0') {
                if (i + 1 >= argc) {
                    std::fprintf(stderr, "error:  must specify directory to which to extract with -d option\n");
                    return RC_PARAM;
                }
                directory = argv[++i];
            }
            if (o.extracting) {
                o.create_dirs = o.freshen ? 0 : 1;
                int r = checkdir(directory, CHK_SET_ROOT);
                if (r > RC_ERR) return r;
            } else {
                std::fprintf(stderr, "caution:  not extracting; -d ignored\n");
            }
            if (was_first) {
                if (i + 1 < argc) {
                    include_start = i + 1;
                    include_list = &argv[include_start];
                    include_count = argc - include_start;
                    include_open = true;
                } else {
                    o.process_all = 1;
                    include_list = star_list;
                    include_count = 0;
                    break;
                }
            }
            continue;
        }
        if (!exclude_started && std::strcmp(word, "-x") == 0) {
            if (include_open && i == include_start) {
                include_list = star_list;
                include_count = 0;
            } else if (include_open) {
                argv[i] = nullptr;
                include_count = i - include_start;
            }
            include_open = false;
            exclude_started = exclude_open = true;
            exclude_start = i + 1;
            exclude_list = &argv[exclude_start];
            exclude_count = argc - exclude_start;
            continue;
        }
    }
    return RC_OK;
}

}  // namespace corvix

using namespace corvix;

extern "C" int Corvix(int argc, char **argv) {
    install_signal_handlers();
    reset_front_state();

    envargs(&argc, &argv, "CORVIX", "CORVIXOPT");

    bool error = false;
    int name_index = parse_options(argc, argv, &error);
    OptionSettings &o = option_settings;

    if ((o.to_stdout && o.test_only) || (o.to_stdout && o.update) || (o.test_only && o.update) ||
        (o.freshen && o.never_overwrite)) {
        std::fprintf(stderr, "error:  -fn or any combination of -c, -l, -p, -t, -u and -v options invalid\n");
        error = true;
    }
    if (o.auto_convert > 2) o.auto_convert = 2;
    if (o.overwrite_all && o.never_overwrite) {
        std::fprintf(stderr, "caution:  both -n and -o specified; ignoring -o\n");
        o.overwrite_all = 0;
    }
    if (name_index >= argc || error) {
        if (o.list_level >= 2 && name_index >= argc) {
            show_version_info();
            return RC_OK;
        }
        return show_usage(error);
    }
    o.extracting = (o.to_stdout == 0 && o.test_only == 0 && o.list_level == 0) ? 1 : 0;

    for (int i = name_index; i < argc; ++i)
        for (char *p = argv[i]; *p; ++p)
            if (*p == '\\') *p = '/';

    archive_spec = argv[name_index];
    int r = build_member_lists(argc, argv, name_index + 1);
    if (r != RC_OK) {
        checkdir(nullptr, CHK_FREE_ROOT);
        return r;
    }

    output_sink.conversion_buffer = static_cast<uint8_t *>(std::malloc(CONVERSION_BUFFER_SIZE));
    if (!allocate_input_buffer() || output_sink.conversion_buffer == nullptr) {
        std::fprintf(stderr, "error:  can't allocate corvix buffers\n");
        std::free(output_sink.conversion_buffer);
        output_sink.conversion_buffer = nullptr;
        release_input_buffer();
        checkdir(nullptr, CHK_FREE_ROOT);
        return RC_MEM;
    }
    return process_archives();
}
