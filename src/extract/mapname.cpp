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
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "extract/extract.h"

namespace corvix {

namespace {

// The longest directory path and file path (root included) that the builder
// makes; longer file names are cut, longer directory paths refused.
constexpr size_t DIR_PATH_LIMIT = 258;
constexpr size_t FILE_PATH_LIMIT = 260;

// The directories a run remembers to exist before it starts afresh.
constexpr size_t KNOWN_DIRECTORIES = 4096;
// The folders in the root that a run hides until it ends (each keeps a
// descriptor and a slot of the interrupt's renames).
constexpr size_t HIDDEN_FOLDERS = 32;
// The names made in its own folders that a run remembers (8 bytes and a
// few words each) before it takes nothing as known to be free.
constexpr size_t MADE_NAMES = 1 << 16;

constexpr char CTRL_V = 0x16;  // takes the next character literally
constexpr uint32_t DOS_DIRECTORY = 0x10;  // the attribute of a folder

// Whether a member without data is a folder by its DOS attribute: made on
// MS-DOS, OS/2 or Windows, whose attribute words mean that.
bool is_directory_by_attribute(const EntryInfo &e) {
    return NameDecoder::oem_host(e.made_by_host) && (e.external_attributes & DOS_DIRECTORY) != 0 &&
           e.uncompressed_size == 0;
}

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
// the warnings (with the name as given, `original`) once the `lent` report
// (null: none) is settled.  warn when it removed something, else ok; stopped
// when the run ended as it settled.
PathResult clean_stored_name(char *name, const char *original, const Settings &settings, RunReport *lent) {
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
    if (!slash_removed && !dots_removed) return PathResult::ok;
    const LentReport report(lent, settings);
    if (!report->settle()) return PathResult::stopped;
    if (slash_removed)
        report->error_now("warning:  removed leading \"/\" from %s\n", report->show(original).c_str());
    if (dots_removed)
        report->error_now("warning:  removed \"..\" and \".\" components from %s\n", report->show(original).c_str());
    return PathResult::warn;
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
    forget_directories();
    release_paths();
    std::free(root_path_);
    close_fd(root_fd_);
    close_fd(absolute_fd_);
}

void PathBuilder::release(OpenDirectory &d) {
    if (!d.pinned) close_fd(d.fd);
    d.fd = -1;
    d.pinned = false;
}

void PathBuilder::forget_directories() {
    for (OpenDirectory &d : directories_) release(d);
    directories_.clear();
    known_.clear();
    made_folders_.clear();
    made_names_.clear();
}

const PathBuilder::HiddenFolder *PathBuilder::hidden_folder(std::string_view path) const {
    for (const HiddenFolder &h : hidden_)
        if (h.path == path) return &h;
    return nullptr;
}

bool PathBuilder::below_hidden_folder(const char *path) const {
    const char *below = nullptr;
    return hidden_base(path, &below) >= 0;
}

const PathBuilder::HiddenFolder *PathBuilder::hidden_top(std::string_view path) const {
    if (path.size() <= static_cast<size_t>(root_length_)) return nullptr;
    const size_t slash = path.find('/', static_cast<size_t>(root_length_));
    return slash != std::string_view::npos ? hidden_folder(path.substr(0, slash)) : nullptr;
}

int PathBuilder::hidden_base(const char *path, const char **below) const {
    if (hidden_.empty()) return -1;
    const HiddenFolder *hidden = hidden_top(path);
    if (hidden == nullptr) return -1;
    *below = path + hidden->path.size() + 1;
    return hidden->fd;
}

bool PathBuilder::is_hidden_folder(const char *path) const {
    if (hidden_.empty()) return false;
    std::string_view p(path);
    if (!p.empty() && p.back() == '/') p.remove_suffix(1);
    return hidden_folder(p) != nullptr;
}

int PathBuilder::open_folder_below_root(const std::string &below_root, FileSystemRun &fs) {
    const int root_fd = root_directory();
    if (root_fd < 0) return -1;
    const size_t slash = below_root.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : below_root.substr(0, slash);
    if (!hidden_.empty()) {
        // A hidden folder's files are reached through its own descriptor.
        const size_t first = folder.find('/');
        const std::string top = std::string(root(), static_cast<size_t>(root_length_)) + folder.substr(0, first);
        if (const HiddenFolder *hidden = hidden_folder(top); hidden != nullptr)
            return fs.open_directory_at(hidden->fd, first == std::string::npos ? "." : folder.c_str() + first + 1);
    }
    return fs.open_directory_at(root_fd, folder.c_str());
}

Result PathBuilder::end_hidden_folders(const Settings &settings) {
    Result result = RC_OK;
    // Their descriptors may be held by the path's directories.
    forget_directories();
    const int root_fd = root_directory();
    for (HiddenFolder &h : hidden_) {
        const int error = rename_without_replacing(root_fd, h.temporary, h.name.c_str());
        disarm_rename(h.rename_handle);
        close_fd(h.fd);
        if (error == 0) continue;
        // (Nothing is held any more at the run's end.)
        const LentReport report(report_, settings);
        report->settle();
        const std::string in_root = std::string(root(), static_cast<size_t>(root_length_)) + h.temporary;
        report->error_now("\nerror:  cannot create %s:  its files are in %s\n", report->show(h.path.c_str()).c_str(),
                          report->show(in_root.c_str()).c_str());
        raise_to(result, RC_DISK);
    }
    hidden_.clear();
    return result;
}

bool PathBuilder::known_free(const char *path) const {
    const std::string_view p(path);
    const size_t slash = p.rfind('/');
    if (slash == std::string_view::npos || made_folders_.empty()) return false;
    const std::hash<std::string_view> hash;
    return made_folders_.contains(hash(p.substr(0, slash))) && !made_names_.contains(hash(p));
}

void PathBuilder::made(std::string_view path) {
    // Below a hidden folder nothing asks (see known_free).
    if (!hidden_.empty() && hidden_top(path) != nullptr) return;
    if (made_names_.size() >= MADE_NAMES) {
        made_folders_.clear();
        made_names_.clear();
    }
    made_names_.insert(std::hash<std::string_view>{}(path));
}

void PathBuilder::release_paths() {
    long_path_ = short_path_ = nullptr;
    long_end_ = short_end_ = nullptr;
}

// Ends the path with its message (the held output settled already).
PathResult PathBuilder::too_long_path(const Settings &settings) {
    const LentReport report(report_, settings);
    report->error_now("checkdir error:  path too long: %s\n", report->show(long_path_).c_str());
    report->flush_err();
    release_paths();
    return PathResult::too_long;
}

PathResult PathBuilder::set_root(char *text, bool create, const Settings &settings) {
    std::free(root_path_);
    root_path_ = nullptr;
    root_length_ = 0;
    close_fd(root_fd_);
    root_fd_ = -1;
    root_opened_ = false;
    root_name_limit_ = -1;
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
            } else if (!make_directory(text)) {
                const LentReport report(report_, settings);
                report->error_now("checkdir:  can't create extraction directory: %s\n", report->show(text).c_str());
                report->flush_err();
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

int PathBuilder::root_directory() {
    if (!root_opened_) {
        // The root itself may be a link: the user chose it.
        root_fd_ = open_root_directory(root_path_);
        root_opened_ = true;
    }
    return root_fd_;
}

PathResult PathBuilder::start_path(const char *prefix, size_t name_length, bool absolute_name, bool is_label) {
    created_dir_ = false;
    path_shortened_ = false;
    name_length_ = name_length;
    release_paths();
    // Linux has no volume labels to set.
    if (is_label) return PathResult::label_skipped;
    // Room for the root, the name and, in short_path, one more character per
    // component (8.3 names of dot names grow by one).
    const size_t prefix_length = std::strlen(prefix);
    const size_t capacity = static_cast<size_t>(root_length_) + prefix_length + 2 * name_length_ + 8;
    if (capacity > buffer_capacity_) {
        long_buffer_.reset(new (std::nothrow) char[capacity]);
        short_buffer_.reset(new (std::nothrow) char[capacity]);
        buffer_capacity_ = long_buffer_ != nullptr && short_buffer_ != nullptr ? capacity : 0;
        if (buffer_capacity_ == 0) return PathResult::no_memory;
    }
    long_path_ = long_buffer_.get();
    short_path_ = short_buffer_.get();
    long_path_[0] = '\0';
    long_end_ = long_path_;
    int base;
    below_root_ = !absolute_name;
    path_hidden_ = false;
    if (absolute_name) {
        append(long_end_, prefix);
        if (absolute_fd_ < 0) absolute_fd_ = open_root_directory(prefix);
        base = absolute_fd_;
    } else {
        if (root_length_ > 0) append(long_end_, root_path_);
        base = root_directory();
    }
    // The directories of the last path are of use only from the same base.
    if (base != base_fd_) forget_directories();
    base_fd_ = base;
    base_length_ = static_cast<size_t>(long_end_ - long_path_);
    depth_ = 0;
    std::memcpy(short_path_, long_path_, static_cast<size_t>(long_end_ - long_path_) + 1);
    short_end_ = short_path_ + (long_end_ - long_path_);
    leaf_offset_ = static_cast<size_t>(short_end_ - short_path_);
    return PathResult::ok;
}

int PathBuilder::anchor(size_t *below) const {
    size_t d = depth_;
    while (d > 0 && directories_[d - 1].fd < 0) --d;
    *below = d == 0 ? base_length_ : directories_[d - 1].path.size() + 1;
    return d == 0 ? base_fd_ : directories_[d - 1].fd;
}

int PathBuilder::reach(FileSystemRun &fs, size_t depth) {
    if (depth == 0) return base_fd_;
    OpenDirectory &target = directories_[depth - 1];
    if (target.fd >= 0) return target.fd;
    // From the deepest directory below it that is open, in one step.
    size_t from = depth - 1;
    while (from > 0 && directories_[from - 1].fd < 0) --from;
    const int base = from == 0 ? base_fd_ : directories_[from - 1].fd;
    const size_t skip = from == 0 ? base_length_ : directories_[from - 1].path.size() + 1;
    if (base >= 0) target.fd = fs.open_directory_at(base, target.path.c_str() + skip);
    return target.fd;
}

PathResult PathBuilder::add_dir(const char *component, FileSystemRun &fs, const Settings &settings,
                                const char *original) {
    const auto show = [&](const char *text) { return visible(text, settings.charset); };
    append(long_end_, component);
    char *const short_component = short_end_;
    bool shortened = false;
    append(short_end_, component);
    // Whether the last path went through this directory, or the run has
    // seen it elsewhere (the short path so far; retaken if it is shortened).
    bool reused = false, known = false;
    const auto look_up = [&] {
        const std::string_view path(short_path_, static_cast<size_t>(short_end_ - short_path_));
        reused = depth_ < directories_.size() && directories_[depth_].path == path;
        known = !reused && known_.contains(path);
    };
    look_up();
    // A directory this run has met under this very path took the name:
    // the file system is asked only about names new to the run.  (Where an
    // earlier component was shortened, the long path is another one.)
    if ((path_shortened_ || (!reused && !known)) && !name_accepted(fs)) {
        short_end_ = short_component;
        make_short_name(component, short_end_);
        short_end_ += std::strlen(short_end_);
        shortened = true;
        path_shortened_ = true;
        look_up();
    }
    if (!reach_pending()) return stop_path();
    const bool too_long = static_cast<size_t>(long_end_ - long_path_) > DIR_PATH_LIMIT;
    const auto fail = [&](const char *what) {
        if (!settle()) return stop_path();
        const LentReport report(report_, settings);
        report->error_now("checkdir error:  %s %s\n                 unable to process %s.\n",
                          show(short_path_).c_str(), what, show(original).c_str());
        report->flush_err();
        release_paths();
        return PathResult::error;
    };

    // A directory the last path went through is not asked about again; one
    // seen earlier in the run is opened only when a file goes into it.
    const bool dots = std::strcmp(short_component, ".") == 0 || std::strcmp(short_component, "..") == 0;
    const std::string_view path(short_path_, static_cast<size_t>(short_end_ - short_path_));
    if (!reused) {
        // The directories below this one on the last path are not this
        // path's.  The entry at this depth keeps its string for the new one.
        while (directories_.size() > depth_ + 1) {
            release(directories_.back());
            directories_.pop_back();
        }
        if (directories_.size() > depth_) {
            release(directories_[depth_]);
            directories_[depth_].path.clear();
        }
        int fd = -1;
        bool pinned = false;
        if (const HiddenFolder *hidden = depth_ == 0 ? hidden_folder(path) : nullptr; hidden != nullptr) {
            fd = hidden->fd;
            pinned = true;
            path_hidden_ = true;
        } else if (dots || !known) {
            const int parent = reach(fs, depth_);
            // Most directories a run meets are its own to make: making one
            // first spares asking about a path that is not there.  Where
            // that fails, what stands there is looked at as before.  One
            // made directly in the root is hidden where nothing stands at
            // its name.
            const bool make = !dots && create_dirs_ && !too_long && parent >= 0;
            FileStatus status{};
            // Only where the file system takes every name up to its limit:
            // below a hidden folder, the names' paths are not there to ask.
            const bool hide = make && depth_ == 0 && below_root_ && hide_folders_ && hidden_.size() < HIDDEN_FOLDERS &&
                              plain_limit(fs) > 0 && !fs.status_at(parent, short_component, &status) &&
                              errno == ENOENT;
            char temporary[32] = "";
            if (make && !settle()) return stop_path();
            const bool made = make && (hide ? fs.make_temporary_directory_at(parent, temporary) == 0
                                            : fs.make_directory_at(parent, short_component));
            const char *const on_disk = made && hide ? temporary : short_component;
            if (made || !fs.status_at(parent, short_component, &status)) {
                if (!made && !create_dirs_) {
                    release_paths();
                    return PathResult::skip;
                }
                if (!made && too_long) {
                    if (!settle()) return stop_path();
                    return too_long_path(settings);
                }
                if (!made && !settle()) return stop_path();
                if (!made && !fs.make_directory_at(parent, short_component)) {
                    const LentReport report(report_, settings);
                    report->error_now("checkdir error:  can't create %s\n                 unable to process %s.\n",
                                      show(short_path_).c_str(), show(original).c_str());
                    report->flush_err();
                    release_paths();
                    return PathResult::error;
                }
                created_dir_ = true;
                // (In a hidden folder, files are made under their names at
                // once: what stands there is found as they are made.)
                if (!path_hidden_ && !hide) {
                    this->made(path);
                    made_folders_.insert(std::hash<std::string_view>{}(path));
                }
                // Under the name it was asked about (no component of the
                // path shortened), the new directory's name limit is its
                // parent's.
                if (!path_shortened_) fs.directory_made(long_path_);
                if (shortened) {
                    const int attributes = open_directory_for_attributes(parent, on_disk);
                    if (attributes >= 0) {
                        write_long_name(fs, attributes, component);
                        close_fd(attributes);
                    }
                }
            } else if (status.is_symlink) {
                return fail("is a symbolic link");
            } else if (!status.is_directory) {
                return fail("exists but is not directory");
            }
            fd = fs.open_directory_at(parent, on_disk);
            // Something else than the directory just seen stands there now.
            if (fd < 0) return fail("is a symbolic link");
            if (made && hide) {
                // Hidden only where an interrupt would still give it its name.
                const int handle = arm_rename(parent, temporary, short_component);
                if (handle >= 0) {
                    HiddenFolder folder{std::string(path), short_component, {}, fd, handle};
                    std::memcpy(folder.temporary, temporary, sizeof temporary);
                    hidden_.push_back(std::move(folder));
                    pinned = true;
                    path_hidden_ = true;
                } else if (rename_without_replacing(parent, temporary, short_component) != 0) {
                    close_fd(fd);
                    return fail("cannot be named");
                }
            }
            if (!dots) {
                if (known_.size() >= KNOWN_DIRECTORIES) known_.clear();
                known_.emplace(path);
            }
        }
        if (directories_.size() > depth_) {
            directories_[depth_].path.assign(path);
            directories_[depth_].fd = fd;
            directories_[depth_].pinned = pinned;
        } else {
            directories_.push_back(OpenDirectory{std::string(path), fd, pinned});
        }
    }
    ++depth_;
    if (too_long) {
        if (!settle()) return stop_path();
        return too_long_path(settings);
    }
    leaf_offset_ = static_cast<size_t>(short_component - short_path_);
    append_char(long_end_, '/');
    append_char(short_end_, '/');
    return PathResult::ok;
}

PathResult PathBuilder::add_name(const char *name, bool is_label, FileSystemRun &fs, const Settings &settings,
                                 const char *original) {
    PathResult result = PathResult::ok;
    for (const char *p = name; *p != '\0'; ++p) {
        if (static_cast<size_t>(long_end_ - long_path_) >= FILE_PATH_LIMIT) {
            if (!settle()) return stop_path();
            const LentReport report(report_, settings);
            report->error_now("checkdir warning:  path too long; truncating\n                   %s\n"
                              "                -> %s\n",
                              report->show(original).c_str(), report->show(long_path_).c_str());
            report->flush_err();
            result = PathResult::warn;
            continue;
        }
        append_char(long_end_, *p);
    }
    pending_long_name.clear();
    leaf_offset_ = static_cast<size_t>(short_end_ - short_path_);
    if (is_label || name_accepted(fs)) {
        long_name_pending = false;
        append(short_end_, name);
    } else {
        long_name_pending = true;
        pending_long_name = name;
        make_short_name(name, short_end_);
        short_end_ += std::strlen(short_end_);
    }
    if (!reach_pending()) return stop_path();
    return result;
}

bool PathBuilder::name_accepted(FileSystemRun &fs) const {
    if (!path_hidden_) return fs.name_accepted(long_path_);
    // Below a hidden folder (on a file system that takes every name up to
    // its limit), the last component's length decides.
    const char *last = std::strrchr(long_path_, '/');
    last = last != nullptr ? last + 1 : long_path_;
    return static_cast<long>(std::strlen(last)) <= root_name_limit_;
}

long PathBuilder::plain_limit(FileSystemRun &fs) {
    if (root_name_limit_ < 0) root_name_limit_ = fs.plain_names(root_length_ > 0 ? root_path_ : ".");
    return root_name_limit_;
}

bool PathBuilder::reach_pending() const {
    if (pending_ == nullptr || !below_root_) return true;
    const size_t root = static_cast<size_t>(root_length_);
    return pending_->reached(
        std::string_view(short_path_ + root, static_cast<size_t>(short_end_ - short_path_) - root));
}

PathResult PathBuilder::take_path(MemberName &out, const Settings &settings) {
    // The -d root may make the path longer than the output buffer holds.
    if (static_cast<size_t>(short_end_ - short_path_) > MEMBER_NAME_CAPACITY) {
        if (!settle()) return stop_path();
        return too_long_path(settings);
    }
    std::memcpy(out, short_path_, static_cast<size_t>(short_end_ - short_path_) + 1);
    release_paths();
    return PathResult::ok;
}

PathResult map_member_path(OutputContext &ctx, Member &member, bool typed_name, bool *cleaned) {
    const Options &o = ctx.settings.options;
    const auto show = [&](const char *text) { return visible(text, ctx.settings.charset); };
    PathBuilder &pb = ctx.paths;
    *cleaned = false;
    pb.set_create_dirs(typed_name || !o.freshen);
    pb.set_pending(ctx.pending);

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
        const PathResult cleaning = clean_stored_name(name, original, ctx.settings, ctx.report);
        if (cleaning == PathResult::stopped) return cleaning;
        *cleaned = cleaning == PathResult::warn;
        // A folder made on MS-DOS, OS/2 or Windows may be stored without its
        // trailing '/': its attribute says what it is.
        const size_t length = std::strlen(name);
        if (is_directory_by_attribute(member.entry) && length > 0 && name[length - 1] != '/' &&
            length < MEMBER_NAME_CAPACITY) {
            name[length] = '/';
            name[length + 1] = '\0';
        }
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
                r = pb.add_dir(component, ctx.fs, ctx.settings, original);
                if (r != PathResult::ok && r != PathResult::warn) return r;
            }
            c = component;
            semicolon = nullptr;
        } else if (ch == ':') {
            *c++ = '_';
        } else if (ch == ';') {
            semicolon = c;
            *c++ = ';';
        } else {
            // A Linux name holds every byte but '/' and NUL: control
            // characters stay (they are shown visibly wherever printed).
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
        const LentReport report(ctx.report, ctx.settings);
        if (!report->settle()) return pb.stop_path();
        report->error_now("warning:  removed \"..\" and \".\" components from %s\n", show(original).c_str());
        *cleaned = true;
    }

    const size_t name_length = std::strlen(name);
    if (name_length > 0 && name[name_length - 1] == '/') {
        // The directory member: the path ends in the directory itself.
        const int parent = pb.parent_directory(ctx.fs);
        const size_t leaf = pb.leaf_offset();
        r = pb.take_path(member.name, ctx.settings);
        if (r != PathResult::ok) return r;
        if (!pb.created_dir() || o.quiet > 0) return PathResult::skip;
        const LentReport report(ctx.report, ctx.settings);
        if (!report->settle()) return PathResult::stopped;
        report->say("   creating: %-22s\n", show(member.name).c_str());
        MemberName leaf_name;
        std::strcpy(leaf_name, member.name + leaf);
        if (char *slash = std::strchr(leaf_name, '/')) *slash = '\0';
        const int attributes = parent >= 0 ? open_directory_for_attributes(parent, leaf_name) : -1;
        if (attributes >= 0) {
            restore_extended_attributes(ctx, attributes, member.extra);
            close_fd(attributes);
        }
        // Its time is set once everything in it has been written.
        std::string below_root(member.name + pb.root_length());
        if (!below_root.empty() && below_root.back() == '/') below_root.pop_back();
        std::vector<DirectoryTime> now;
        std::vector<DirectoryTime> &times = ctx.directory_times != nullptr ? *ctx.directory_times : now;
        times.push_back(DirectoryTime{below_root, member.time});
        if (ctx.directory_times == nullptr) set_directory_times(ctx, now);
        return PathResult::dir_done;
    }

    if (component[0] == '\0') {
        const LentReport report(ctx.report, ctx.settings);
        if (!report->settle()) return pb.stop_path();
        report->error_now("mapname:  conversion of %s failed\n", show(original).c_str());
        pb.release_paths();
        return PathResult::error;
    }

    if (pb.add_name(component, member.entry.is_volume_label, ctx.fs, ctx.settings, original) == PathResult::stopped)
        return PathResult::stopped;
    const size_t leaf = pb.leaf_offset();
    r = pb.take_path(member.name, ctx.settings);
    if (r != PathResult::ok) return r;
    member.anchor_fd = pb.anchor(&member.below);
    member.leaf = leaf;
    return *cleaned ? PathResult::warn : PathResult::ok;
}

void set_directory_times(OutputContext &ctx, std::vector<DirectoryTime> &times) {
    // Deepest first: a directory's own entries are all in place by then.
    std::stable_sort(times.begin(), times.end(), [](const DirectoryTime &a, const DirectoryTime &b) {
        return std::count(a.path.begin(), a.path.end(), '/') > std::count(b.path.begin(), b.path.end(), '/');
    });
    const int root = ctx.paths.root_directory();
    for (const DirectoryTime &t : times) {
        int64_t seconds;
        if (root < 0 || t.path.empty() || !member_seconds(ctx.fs, t.time, &seconds)) continue;
        // The walk to the directory's parent follows no link, as the way in did.
        int dir = root;
        bool reached = true;
        size_t start = 0;
        for (size_t slash = t.path.find('/'); slash != std::string::npos && reached;
             slash = t.path.find('/', start)) {
            const std::string component = t.path.substr(start, slash - start);
            const int next = ctx.fs.open_directory_at(dir, component.c_str());
            if (dir != root) close_fd(dir);
            dir = next;
            reached = next >= 0;
            start = slash + 1;
        }
        if (reached)
            ctx.fs.set_modification_time_at(dir, t.path.c_str() + start, seconds, t.time.utc ? t.time.nanoseconds : 0);
        if (dir != root) close_fd(dir);
    }
    times.clear();
}

}  // namespace corvix
