// Name mapping and directory creation.
//
// mapname walks a member name, drops or replaces the characters that must
// not reach the file system and hands the pieces to checkdir, which builds
// the output path under the extraction root.  checkdir keeps two forms of
// the path: long_path, every component as mapname produced it, and
// short_path, the form created on disk, where each component the file system
// refuses is replaced by its 8.3 name.  Shortened directories get their long
// name as an extended attribute at once; a shortened file name waits in
// pending_long_name until its file is closed.
//
// A stored name (one that came from the archive, not one the user typed)
// never leaves the extraction directory: its leading '/' and its "." and
// ".." components are removed before the walk.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os2/os2.h"
#include "os2/system.h"

namespace corvix {

bool long_name_pending;
char *pending_long_name;
bool name_was_cleaned;

namespace {

// The longest directory path and file path (root included) that checkdir
// builds; longer file names are cut, longer directory paths refused.
constexpr size_t DIR_PATH_LIMIT = 258;
constexpr size_t FILE_PATH_LIMIT = 260;

constexpr char CTRL_V = 0x16;  // takes the next character literally

// The path under construction.  long_path and short_path are valid from
// CHK_START_PATH to CHK_TAKE_PATH or the first failure; long_end and
// short_end point at their terminating NULs.
struct PathBuilder {
    char *root_path;     // extraction root ending in '/', or null
    int root_length;     // 0: no root
    char *long_path;
    char *long_end;
    char *short_path;
    char *short_end;
    bool created_dir;    // a directory was created for the current member
    bool absolute_name;  // the typed name carries its own root
    size_t name_length;  // length of the member name when mapname started
    int label_drive;     // 1 = A:, for volume-label members
};
PathBuilder pb;

// The member name as mapname received it, for messages.
char original_name[MEMBER_NAME_CAPACITY + 1];

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

void release_paths() {
    std::free(pb.long_path);
    std::free(pb.short_path);
    pb.long_path = pb.short_path = nullptr;
    pb.long_end = pb.short_end = nullptr;
}

void append(char *&end, const char *text) {
    size_t n = std::strlen(text);
    std::memcpy(end, text, n + 1);
    end += n;
}

void append_char(char *&end, char c) {
    *end++ = c;
    *end = '\0';
}

// Removes any leading '/' and every "." and ".." component from a stored
// name, in place; a removed component takes the '/' after it along.  Writes
// the warnings and sets name_was_cleaned.
void clean_stored_name(char *name) {
    bool slash_removed = false;
    bool dots_removed = false;
    char *in = name;
    while (*in == '/') {
        ++in;
        slash_removed = true;
    }
    char *out = name;
    while (*in != '\0') {
        char *slash = std::strchr(in, '/');
        size_t n = slash != nullptr ? static_cast<size_t>(slash - in) : std::strlen(in);
        const bool dot_component = (n == 1 && in[0] == '.') || (n == 2 && in[0] == '.' && in[1] == '.');
        if (dot_component) {
            dots_removed = true;
        } else {
            std::memmove(out, in, n);
            out += n;
            if (slash != nullptr) *out++ = '/';
        }
        in += n;
        if (*in == '/') ++in;
    }
    *out = '\0';
    if (slash_removed)
        std::fprintf(stderr, "warning:  removed leading \"/\" from %s\n", original_name);
    if (dots_removed)
        std::fprintf(stderr, "warning:  removed \"..\" and \".\" components from %s\n",
                     original_name);
    if (slash_removed || dots_removed) name_was_cleaned = true;
}

int set_root(char *text) {
    if (text == nullptr || *text == '\0') {
        pb.root_length = 0;
        return PATH_OK;
    }
    size_t length = std::strlen(text);
    const bool drive_form = is_letter(text[0]) && text[1] == ':';
    bool removed_slash = false;
    if (text[length - 1] == '/') {
        text[--length] = '\0';
        removed_slash = true;
    }
    bool add_dot = false;
    int result = PATH_OK;
    if (drive_form && length == 2) {
        add_dot = !removed_slash;
    } else if (length > 0) {
        FileStatus status;
        if (!file_status(text, &status) || !status.is_directory) {
            if (!option_settings.create_dirs) {
                // Freshening into a missing directory: it stays the root
                // without being created, so nothing is found there and
                // nothing is written anywhere else.
                result = PATH_SKIP;
            } else if (!make_directory(text)) {
                std::fprintf(stderr, "checkdir:  can't create extraction directory: %s\n", text);
                std::fflush(stderr);
                pb.root_length = 0;
                return PATH_ERROR;
            }
        }
    }
    std::free(pb.root_path);
    pb.root_path = static_cast<char *>(std::malloc(length + 3));
    if (pb.root_path == nullptr) {
        pb.root_length = 0;
        return PATH_NO_MEMORY;
    }
    std::memcpy(pb.root_path, text, length);
    size_t n = length;
    if (add_dot) pb.root_path[n++] = '.';
    pb.root_path[n++] = '/';
    pb.root_path[n] = '\0';
    pb.root_length = static_cast<int>(n);
    return result;
}

int start_path(const char *prefix) {
    // Room for the root, the name and, in short_path, one more character per
    // component (8.3 names of dot names grow by one).
    const size_t prefix_length = prefix != nullptr ? std::strlen(prefix) : 0;
    const size_t capacity =
        static_cast<size_t>(pb.root_length) + prefix_length + 2 * pb.name_length + 8;
    release_paths();
    pb.long_path = static_cast<char *>(std::malloc(capacity));
    pb.short_path = static_cast<char *>(std::malloc(capacity));
    if (pb.long_path == nullptr || pb.short_path == nullptr) {
        release_paths();
        return PATH_NO_MEMORY;
    }
    pb.long_path[0] = '\0';
    pb.long_end = pb.long_path;

    if (current_entry != nullptr && current_entry->is_volume_label) {
        int letter;
        if (pb.absolute_name && prefix_length >= 2 && prefix[1] == ':')
            letter = static_cast<unsigned char>(prefix[0]);
        else if (!pb.absolute_name && pb.root_length > 0 && pb.root_path[1] == ':')
            letter = static_cast<unsigned char>(pb.root_path[0]);
        else
            letter = 'c';  // Linux has no drives: the current one is C:
        letter = cp_to_lower(letter);
        pb.label_drive = letter - 'a' + 1;
        if (!label_allowed(letter)) {
            release_paths();
            return PATH_LABEL_SKIPPED;
        }
    } else if (pb.absolute_name) {
        append(pb.long_end, prefix);
    } else if (pb.root_length > 0) {
        append(pb.long_end, pb.root_path);
    }
    std::memcpy(pb.short_path, pb.long_path, static_cast<size_t>(pb.long_end - pb.long_path) + 1);
    pb.short_end = pb.short_path + (pb.long_end - pb.long_path);
    return PATH_OK;
}

int add_dir(const char *component) {
    append(pb.long_end, component);
    bool shortened = false;
    if (name_accepted(pb.long_path)) {
        append(pb.short_end, component);
    } else {
        make_short_name(component, pb.short_end);
        pb.short_end += std::strlen(pb.short_end);
        shortened = true;
    }
    const bool too_long = static_cast<size_t>(pb.long_end - pb.long_path) > DIR_PATH_LIMIT;

    FileStatus status{};
    // A directory seen or made earlier in the run is not asked about again.
    const bool known = directory_known(pb.short_path);
    if (known) status.is_directory = true;
    if (!known && !file_status(pb.short_path, &status)) {
        if (!option_settings.create_dirs) {
            release_paths();
            return PATH_SKIP;
        }
        if (too_long) {
            std::fprintf(stderr, "checkdir error:  path too long: %s\n", pb.long_path);
            std::fflush(stderr);
            release_paths();
            return PATH_TOO_LONG;
        }
        if (!make_directory(pb.short_path)) {
            std::fprintf(stderr,
                         "checkdir error:  can't create %s\n                 unable to process %s.\n",
                         pb.short_path, original_name);
            std::fflush(stderr);
            release_paths();
            return PATH_ERROR;
        }
        pb.created_dir = true;
        remember_directory(pb.short_path);
        if (shortened) write_long_name_ea(pb.short_path, component);
    } else if (status.is_directory) {
        remember_directory(pb.short_path);
    } else {
        std::fprintf(stderr,
                     "checkdir error:  %s exists but is not directory\n                 unable to process %s.\n",
                     pb.short_path, original_name);
        std::fflush(stderr);
        release_paths();
        return PATH_ERROR;
    }
    if (too_long) {
        std::fprintf(stderr, "checkdir error:  path too long: %s\n", pb.long_path);
        std::fflush(stderr);
        release_paths();
        return PATH_TOO_LONG;
    }
    append_char(pb.long_end, '/');
    append_char(pb.short_end, '/');
    return PATH_OK;
}

int add_name(const char *name) {
    int result = PATH_OK;
    for (const char *p = name; *p != '\0'; ++p) {
        if (static_cast<size_t>(pb.long_end - pb.long_path) >= FILE_PATH_LIMIT) {
            std::fprintf(stderr,
                         "checkdir warning:  path too long; truncating\n                   %s\n"
                         "                -> %s\n",
                         original_name, pb.long_path);
            std::fflush(stderr);
            result = PATH_WARN;
            continue;
        }
        append_char(pb.long_end, *p);
    }
    const bool label = current_entry != nullptr && current_entry->is_volume_label;
    std::free(pending_long_name);
    pending_long_name = nullptr;
    if (label || name_accepted(pb.long_path)) {
        long_name_pending = false;
        append(pb.short_end, name);
        return result;
    }
    long_name_pending = true;
    pending_long_name = static_cast<char *>(std::malloc(std::strlen(name) + 1));
    if (pending_long_name == nullptr) {
        std::fprintf(stderr, "checkdir warning:  can't save longname EA: out of memory\n");
        long_name_pending = false;
        result = PATH_WARN;
    } else {
        std::strcpy(pending_long_name, name);
    }
    make_short_name(name, pb.short_end);
    pb.short_end += std::strlen(pb.short_end);
    return result;
}

int take_path(char *buffer) {
    // The -d root may make the path longer than the output buffer holds.
    if (static_cast<size_t>(pb.short_end - pb.short_path) > MEMBER_NAME_CAPACITY) {
        std::fprintf(stderr, "checkdir error:  path too long: %s\n", pb.long_path);
        std::fflush(stderr);
        release_paths();
        return PATH_TOO_LONG;
    }
    std::memcpy(buffer, pb.short_path, static_cast<size_t>(pb.short_end - pb.short_path) + 1);
    release_paths();
    return PATH_OK;
}

}  // namespace

int checkdir(char *text, int mode) {
    switch (mode & 7) {
    case CHK_SET_ROOT: return set_root(text);
    case CHK_START_PATH: return start_path(text);
    case CHK_ADD_DIR: return add_dir(text);
    case CHK_ADD_NAME: return add_name(text);
    case CHK_TAKE_PATH: return take_path(text);
    case CHK_FREE_ROOT:
        std::free(pb.root_path);
        pb.root_path = nullptr;
        pb.root_length = 0;
        return PATH_OK;
    default: return PATH_BAD_MODE;
    }
}

int mapname(bool typed_name) {
    OptionSettings &o = option_settings;
    pb.created_dir = false;
    pb.absolute_name = false;
    name_was_cleaned = false;
    o.create_dirs = (typed_name || !o.freshen) ? 1 : 0;

    std::strcpy(original_name, member_name);
    static char name[MEMBER_NAME_CAPACITY + 1];
    std::strcpy(name, member_name);
    pb.name_length = std::strlen(name);

    char prefix[4] = "";
    const char *walk = name;
    if (typed_name) {
        for (char *p = name; *p != '\0'; ++p)
            if (*p == '\\') *p = '/';
        if (name[0] == '/') {
            pb.absolute_name = true;
            std::strcpy(prefix, "/");
            walk = name + 1;
        } else if (is_letter(name[0]) && name[1] == ':') {
            pb.absolute_name = true;
            prefix[0] = name[0];
            prefix[1] = ':';
            walk = name + 2;
            if (name[2] == '/') {
                prefix[2] = '/';
                ++walk;
            }
        }
    } else {
        clean_stored_name(name);
    }

    int r = checkdir(prefix, CHK_START_PATH);
    if (r != PATH_OK) return r;

    if (!typed_name && o.junk_paths) {
        const char *last_slash = std::strrchr(name, '/');
        if (last_slash != nullptr) walk = last_slash + 1;
    }

    // The component buffer: a component is never longer than the name.
    static char component[MEMBER_NAME_CAPACITY + 1];
    char *c = component;
    char *semicolon = nullptr;
    bool dots_dropped = false;
    for (const char *p = walk; *p != '\0'; ++p) {
        const unsigned char ch = static_cast<unsigned char>(*p);
        if (ch == CTRL_V) {
            if (p[1] == '\0') break;
            ++p;
            // A stored name cannot smuggle a separator into a component.
            if (*p == '/' && !typed_name) continue;
            *c++ = *p;
        } else if (ch == ' ') {
            *c++ = o.spaces_to_underscores ? '_' : ' ';
        } else if (ch == '/') {
            *c = '\0';
            // Dropped characters or Ctrl-V may have made a dot component of
            // a stored name after all: leave it out as well.
            if (!typed_name && (std::strcmp(component, ".") == 0 || std::strcmp(component, "..") == 0)) {
                dots_dropped = true;
            } else {
                r = checkdir(component, CHK_ADD_DIR);
                if (r > PATH_WARN) return r;
            }
            c = component;
            semicolon = nullptr;
        } else if (ch == ':') {
            *c++ = '_';
        } else if (ch == ';') {
            semicolon = c;
            *c++ = ';';
        } else if ((ch >= 0x20 && ch <= 0x7E) || (ch >= 0x80 && ch <= 0xFE)) {
            *c++ = static_cast<char>(ch);
        }
    }
    *c = '\0';
    if (!o.keep_versions && semicolon != nullptr) {
        const char *q = semicolon + 1;
        while (is_digit(*q)) ++q;
        if (*q == '\0') *semicolon = '\0';
    }
    if (!typed_name && (std::strcmp(component, ".") == 0 || std::strcmp(component, "..") == 0)) {
        component[0] = '\0';
        dots_dropped = true;
    }
    if (dots_dropped && !name_was_cleaned) {
        std::fprintf(stderr, "warning:  removed \"..\" and \".\" components from %s\n",
                     original_name);
        name_was_cleaned = true;
    }

    const size_t name_length = std::strlen(name);
    if (name_length > 0 && name[name_length - 1] == '/') {
        r = checkdir(member_name, CHK_TAKE_PATH);
        if (r != PATH_OK) return r;
        if (!pb.created_dir || o.quiet > 0) return PATH_SKIP;
        std::printf("   creating: %-22s\n", member_name);
        restore_extended_attributes(member_name, extra_field, extra_field_length);
        set_path_times(member_name, local_header.mod_date, local_header.mod_time, -1);
        return PATH_DIR_DONE;
    }

    if (component[0] == '\0') {
        std::fprintf(stderr, "mapname:  conversion of %s failed\n", original_name);
        release_paths();
        return PATH_ERROR;
    }

    checkdir(component, CHK_ADD_NAME);
    r = checkdir(member_name, CHK_TAKE_PATH);
    if (r != PATH_OK) return r;

    if (current_entry != nullptr && current_entry->is_volume_label)
        return set_volume_label(pb.label_drive, member_name);
    return name_was_cleaned ? PATH_WARN : PATH_OK;
}

}  // namespace corvix
