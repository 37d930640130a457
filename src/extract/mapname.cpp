// Name mapping and directory creation.
//
// map_member_path walks a member name, drops or replaces the characters that
// must not reach the file system and hands the pieces to the path builder,
// which builds the output path under the extraction root.  The builder keeps
// two forms of the path: long_path, every component as mapped, and
// short_path, the form created on disk, where each component the file
// system refuses is replaced by its 8.3 name.  Shortened directories get
// their long name as an extended attribute at once; a shortened file name
// waits in pending_long_name until its file is closed.
//
// A stored name (one that came from the archive, not one the user typed)
// never leaves the extraction directory: its leading '/' and its "." and
// ".." components are removed before the walk.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "extract/extract.h"

namespace corvix {

namespace {

// The longest directory path and file path (root included) that the builder
// makes; longer file names are cut, longer directory paths refused.
constexpr size_t DIR_PATH_LIMIT = 258;
constexpr size_t FILE_PATH_LIMIT = 260;

constexpr char CTRL_V = 0x16;  // takes the next character literally

bool is_digit(char c) { return c >= '0' && c <= '9'; }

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
// the warnings (with the name as given, `original`); true when it removed
// something.
bool clean_stored_name(char *name, const char *original, FILE *err) {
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
    if (slash_removed) std::fprintf(err, "warning:  removed leading \"/\" from %s\n", original);
    if (dots_removed) std::fprintf(err, "warning:  removed \"..\" and \".\" components from %s\n", original);
    return slash_removed || dots_removed;
}

}  // namespace

Result root_failure_code(PathResult r) {
    switch (r) {
        case PathResult::error: return RC_BADERR;
        case PathResult::no_memory: return RC_PARAM;
        default: return RC_OK;
    }
}

PathBuilder::~PathBuilder() {
    release_paths();
    std::free(root_path_);
}

void PathBuilder::release_paths() {
    std::free(long_path_);
    std::free(short_path_);
    long_path_ = short_path_ = nullptr;
    long_end_ = short_end_ = nullptr;
}

PathResult PathBuilder::set_root(char *text, bool create, FileSystemRun &fs, FILE *err) {
    std::free(root_path_);
    root_path_ = nullptr;
    root_length_ = 0;
    if (text == nullptr || *text == '\0') return PathResult::ok;
    size_t length = std::strlen(text);
    if (text[length - 1] == '/') text[--length] = '\0';
    PathResult result = PathResult::ok;
    if (length > 0) {
        FileStatus status;
        if (!file_status(text, &status) || !status.is_directory) {
            if (!create) {
                // Freshening into a missing directory: it stays the root
                // without being created, so nothing is found there and
                // nothing is written anywhere else.
                result = PathResult::skip;
            } else if (!fs.make_directory(text)) {
                std::fprintf(err, "checkdir:  can't create extraction directory: %s\n", text);
                std::fflush(err);
                return PathResult::error;
            }
        }
    }
    root_path_ = static_cast<char *>(std::malloc(length + 2));
    if (root_path_ == nullptr) return PathResult::no_memory;
    std::memcpy(root_path_, text, length);
    root_path_[length] = '/';
    root_path_[length + 1] = '\0';
    root_length_ = static_cast<int>(length + 1);
    return result;
}

PathResult PathBuilder::start_path(const char *prefix, size_t name_length, bool absolute_name,
                                   bool is_label) {
    created_dir_ = false;
    name_length_ = name_length;
    release_paths();
    // Linux has no volume labels to set.
    if (is_label) return PathResult::label_skipped;
    // Room for the root, the name and, in short_path, one more character per
    // component (8.3 names of dot names grow by one).
    const size_t prefix_length = std::strlen(prefix);
    const size_t capacity = static_cast<size_t>(root_length_) + prefix_length + 2 * name_length_ + 8;
    long_path_ = static_cast<char *>(std::malloc(capacity));
    short_path_ = static_cast<char *>(std::malloc(capacity));
    if (long_path_ == nullptr || short_path_ == nullptr) {
        release_paths();
        return PathResult::no_memory;
    }
    long_path_[0] = '\0';
    long_end_ = long_path_;
    if (absolute_name)
        append(long_end_, prefix);
    else if (root_length_ > 0)
        append(long_end_, root_path_);
    std::memcpy(short_path_, long_path_, static_cast<size_t>(long_end_ - long_path_) + 1);
    short_end_ = short_path_ + (long_end_ - long_path_);
    return PathResult::ok;
}

PathResult PathBuilder::add_dir(const char *component, FileSystemRun &fs, FILE *err, const char *original) {
    append(long_end_, component);
    bool shortened = false;
    if (fs.name_accepted(long_path_)) {
        append(short_end_, component);
    } else {
        make_short_name(component, short_end_);
        short_end_ += std::strlen(short_end_);
        shortened = true;
    }
    const bool too_long = static_cast<size_t>(long_end_ - long_path_) > DIR_PATH_LIMIT;

    FileStatus status{};
    // A directory seen or made earlier in the run is not asked about again.
    const bool known = fs.directory_known(short_path_);
    if (known) status.is_directory = true;
    if (!known && !file_status(short_path_, &status)) {
        if (!create_dirs_) {
            release_paths();
            return PathResult::skip;
        }
        if (too_long) {
            std::fprintf(err, "checkdir error:  path too long: %s\n", long_path_);
            std::fflush(err);
            release_paths();
            return PathResult::too_long;
        }
        if (!fs.make_directory(short_path_)) {
            std::fprintf(err, "checkdir error:  can't create %s\n                 unable to process %s.\n",
                         short_path_, original);
            std::fflush(err);
            release_paths();
            return PathResult::error;
        }
        created_dir_ = true;
        fs.remember_directory(short_path_);
        if (shortened) write_long_name(fs, short_path_, -1, component);
    } else if (status.is_directory) {
        fs.remember_directory(short_path_);
    } else {
        std::fprintf(
            err, "checkdir error:  %s exists but is not directory\n                 unable to process %s.\n",
            short_path_, original);
        std::fflush(err);
        release_paths();
        return PathResult::error;
    }
    if (too_long) {
        std::fprintf(err, "checkdir error:  path too long: %s\n", long_path_);
        std::fflush(err);
        release_paths();
        return PathResult::too_long;
    }
    append_char(long_end_, '/');
    append_char(short_end_, '/');
    return PathResult::ok;
}

PathResult PathBuilder::add_name(const char *name, bool is_label, FileSystemRun &fs, FILE *err,
                                 const char *original) {
    PathResult result = PathResult::ok;
    for (const char *p = name; *p != '\0'; ++p) {
        if (static_cast<size_t>(long_end_ - long_path_) >= FILE_PATH_LIMIT) {
            std::fprintf(err,
                         "checkdir warning:  path too long; truncating\n                   %s\n"
                         "                -> %s\n",
                         original, long_path_);
            std::fflush(err);
            result = PathResult::warn;
            continue;
        }
        append_char(long_end_, *p);
    }
    pending_long_name.clear();
    if (is_label || fs.name_accepted(long_path_)) {
        long_name_pending = false;
        append(short_end_, name);
        return result;
    }
    long_name_pending = true;
    pending_long_name = name;
    make_short_name(name, short_end_);
    short_end_ += std::strlen(short_end_);
    return result;
}

PathResult PathBuilder::take_path(MemberName &out, FILE *err) {
    // The -d root may make the path longer than the output buffer holds.
    if (static_cast<size_t>(short_end_ - short_path_) > MEMBER_NAME_CAPACITY) {
        std::fprintf(err, "checkdir error:  path too long: %s\n", long_path_);
        std::fflush(err);
        release_paths();
        return PathResult::too_long;
    }
    std::memcpy(out, short_path_, static_cast<size_t>(short_end_ - short_path_) + 1);
    release_paths();
    return PathResult::ok;
}

PathResult map_member_path(OutputContext &ctx, Member &member, bool typed_name, bool *cleaned) {
    const Options &o = ctx.settings.options;
    FILE *const err = ctx.settings.io.err;
    PathBuilder &pb = ctx.paths;
    *cleaned = false;
    pb.set_create_dirs(typed_name || !o.freshen);

    // The name as given, for messages, and the copy that is cleaned and walked.
    MemberName original, name;
    std::strcpy(original, member.name);
    std::strcpy(name, member.name);
    const size_t original_length = std::strlen(original);

    const char *prefix = "";
    const char *walk = name;
    bool absolute = false;
    if (typed_name) {
        for (char *p = name; *p != '\0'; ++p)
            if (*p == '\\') *p = '/';
        if (name[0] == '/') {
            absolute = true;
            prefix = "/";
            walk = name + 1;
        }
    } else {
        *cleaned = clean_stored_name(name, original, err);
    }

    PathResult r = pb.start_path(prefix, original_length, absolute, member.entry.is_volume_label);
    if (r != PathResult::ok) return r;

    if (!typed_name && o.junk_paths) {
        const char *last_slash = std::strrchr(name, '/');
        if (last_slash != nullptr) walk = last_slash + 1;
    }

    // A component is never longer than the name.
    MemberName component;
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
                r = pb.add_dir(component, ctx.fs, err, original);
                if (r != PathResult::ok && r != PathResult::warn) return r;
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
    if (dots_dropped && !*cleaned) {
        std::fprintf(err, "warning:  removed \"..\" and \".\" components from %s\n", original);
        *cleaned = true;
    }

    const size_t name_length = std::strlen(name);
    if (name_length > 0 && name[name_length - 1] == '/') {
        r = pb.take_path(member.name, err);
        if (r != PathResult::ok) return r;
        if (!pb.created_dir() || o.quiet > 0) return PathResult::skip;
        std::fprintf(ctx.settings.io.out, "   creating: %-22s\n", member.name);
        restore_extended_attributes(ctx, member.name, -1, member.extra);
        set_times_and_mode(ctx.fs, member.name, -1, member.local.mod_date, member.local.mod_time,
                           MemberMode{});
        return PathResult::dir_done;
    }

    if (component[0] == '\0') {
        std::fprintf(err, "mapname:  conversion of %s failed\n", original);
        pb.release_paths();
        return PathResult::error;
    }

    pb.add_name(component, member.entry.is_volume_label, ctx.fs, err, original);
    r = pb.take_path(member.name, err);
    if (r != PathResult::ok) return r;
    return *cleaned ? PathResult::warn : PathResult::ok;
}

}  // namespace corvix
