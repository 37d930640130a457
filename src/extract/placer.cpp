// The placing of an extraction run's output (see placer.h): the overwrite
// decisions and their questions, the making and placing of files, links
// and directory times at the run's end, and the output held in memory for
// a worker to write while the driver maps and makes the next member.
#include "extract/placer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace corvix {

namespace {

// The folders of members met that a run remembers before it starts afresh.
constexpr size_t DIRECTORIES_SEEN = 4096;
// The largest output that waits in memory for a worker to write it: the
// writing overlaps the making of the next member's file, which takes about
// as long as writing a few KiB; a larger member's write only adds the copy.
constexpr uint64_t HOLD_LIMIT = 32 * 1024;

// Whether a link's target, taken from the directory `below_root` (a path
// below the extraction root, the link's own name last) leads, wherever it
// goes, into the root.  Climbing ("..") is taken only at the target's
// start: after a name that may itself be a link, ".." could lead anywhere.
bool link_stays_inside(const std::string &below_root, const std::string &target) {
    if (target.empty() || target[0] == '/' || target.find('\0') != std::string::npos) return false;
    long depth = static_cast<long>(std::count(below_root.begin(), below_root.end(), '/'));
    bool descended = false;
    size_t start = 0;
    while (start <= target.size()) {
        size_t slash = target.find('/', start);
        if (slash == std::string::npos) slash = target.size();
        const std::string component = target.substr(start, slash - start);
        start = slash + 1;
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            if (descended || --depth < 0) return false;
        } else {
            descended = true;
        }
    }
    return true;
}

// The folder of a path below `base` (-1: none), opened through no link,
// and the name in it; the folder is closed with this.
class OpenFolder {
public:
    OpenFolder(FileSystemRun &fs, int base, const std::string &path) : leaf_(leaf_of(path)) {
        const size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
        fd_ = base >= 0 ? fs.open_directory_at(base, folder.c_str()) : -1;
    }
    // A path below the extraction root.
    OpenFolder(PathBuilder &paths, FileSystemRun &fs, const std::string &below_root)
        : fd_(paths.open_folder_below_root(below_root, fs)), leaf_(leaf_of(below_root)) {}
    ~OpenFolder() { close_fd(fd_); }
    OpenFolder(const OpenFolder &) = delete;
    OpenFolder &operator=(const OpenFolder &) = delete;
    int fd() const { return fd_; }
    const char *leaf() const { return leaf_.c_str(); }

private:
    static std::string leaf_of(const std::string &path) {
        const size_t slash = path.rfind('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    }
    int fd_ = -1;
    std::string leaf_;
};

// The folders of a member's name, without the last slash.
std::string_view directory_part(std::string_view name) {
    const size_t slash = name.rfind('/');
    return name.substr(0, slash == std::string_view::npos ? 0 : slash);
}

// Whether two output paths may name one file: equal but for the case of
// ASCII letters or trailing dots and spaces of a component (which some
// file systems ignore), or holding what some fold in other ways (bytes
// beyond ASCII, the '~' of short names).
bool may_name_one_file(const std::string &a, const std::string &b) {
    const auto folded = [](const std::string &path, bool *unsure) {
        std::string f;
        for (size_t i = 0; i <= path.size(); ++i) {
            const char c = i < path.size() ? path[i] : '/';
            if (static_cast<unsigned char>(c) >= 0x80 || c == '~') *unsure = true;
            if (c == '/')
                while (!f.empty() && (f.back() == '.' || f.back() == ' ')) f.pop_back();
            f += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
        return f;
    };
    bool unsure = false;
    const std::string fa = folded(a, &unsure), fb = folded(b, &unsure);
    return unsure || fa == fb;
}

}  // namespace

OutputPlacer::OutputPlacer(const Settings &settings, OverwriteMode &overwrite, PathBuilder &paths,
                           DecodeWorkspace &work, const char *archive_name, RunReport &report, Member &member,
                           OutputSink &sink, std::unique_ptr<Prefetcher> &prefetcher, PlacerWalk &walk,
                           Result &archive_result, Result &member_result)
    : report_(report),
      member_(member),
      sink_(sink),
      prefetcher_(prefetcher),
      walk_(walk),
      overwrite_(overwrite),
      o_(settings.options),
      settings_(settings),
      archive_result_(archive_result),
      member_result_(member_result),
      output_{settings, fs_, paths, work, archive_name, &directory_times_} {
    output_.pending = this;
    output_.report = &report_;
}

OutputPlacer::~OutputPlacer() {
    int error = 0;
    if (held_ && prefetcher_->written(&error)) held_file_->commit("", false);
    if (held_file_ != nullptr) held_file_->discard();
    close_fd(held_kept_fd_);
    close_fd(held_folder_fd_);
    close_fd(undo_fd_);
    output_.paths.end_hidden_folders(settings_);
}

void OutputPlacer::keep_output(bool link, bool writes_file, uint64_t expected_size, OutputFile &file,
                               bool encrypted) {
    holding_ = false;
    if (link) {
        link_target_.clear();
        sink_.keep_in(&link_target_);
    } else if (make_later_ || self_written_ || (writes_file && may_hold(expected_size, file, encrypted))) {
        holding_ = true;
        hold_bytes_.clear();
        sink_.keep_in(&hold_bytes_);
    }
}

bool OutputPlacer::not_made_later(bool clean) {
    if (!make_later_ || clean) return false;
    holding_ = false;
    make_later_ = false;
    hold_bytes_.clear();
    return true;
}

void OutputPlacer::write_unless_held(bool clean) {
    if (holding_ && !clean) {
        write_held_now();
    } else if (holding_ && self_written_) {
        // Written while the file before is made: a failed write's
        // question settles that one first.
        holding_ = false;
        sink_.write_kept();
    }
}

void OutputPlacer::meet(const std::string *this_name, const std::string *next_name) {
    this_name_ = this_name;
    next_name_ = next_name;
    if (!files_held_) return;
    const size_t folder = std::hash<std::string_view>{}(directory_part(*this_name_));
    if (!seen_directories_.contains(folder)) {
        if (seen_directories_.size() >= DIRECTORIES_SEEN) seen_directories_.clear();
        seen_directories_.insert(folder);
    }
}

// Keeps a checked link member for the end of the archive, unless its target
// could lead outside the root.
void OutputPlacer::queue_link() {
    const std::string below_root(member_.name + output_.paths.root_length());
    if (!link_stays_inside(below_root, link_target_)) {
        report_.error_now("warning:  symbolic link %s -> %s not created:  "
                          "it could lead outside the extraction directory\n",
                          show(member_.name).c_str(), show(link_target_.c_str()).c_str());
        raise_to(member_result_, RC_WARN);
        return;
    }
    link_paths_.insert_or_assign(below_root, links_.size());
    links_.push_back(PendingLink{below_root, link_target_, member_.name, member_existed_, member_.time});
}

// Makes a waiting link in its directory as reached from the root through
// no link.
void OutputPlacer::make_link(PendingLink &link) {
    link.made = true;
    output_.paths.made(link.name);
    const OpenFolder folder(output_.paths, fs_, link.below_root);
    const int dir = folder.fd();
    const char *const leaf = folder.leaf();
    const int error = dir >= 0 ? fs_.make_symbolic_link_at(dir, leaf, link.target.c_str(), link.replace)
                               : (errno != 0 ? errno : ENOENT);
    int64_t seconds;
    if (error == 0 && member_seconds(fs_, link.time, &seconds))
        fs_.set_modification_time_at(dir, leaf, seconds, link.time.utc ? link.time.nanoseconds : 0);
    if (error != 0) {
        report_.error_now("\nerror:  cannot create %s\n", show(link.name.c_str()).c_str());
        raise_to(archive_result_, RC_DISK);
    } else if (o_.quiet == 0) {
        report_.say("%8sing: %s -> %s\n", "link", show(link.name.c_str()).c_str(),
                    show(link.target.c_str()).c_str());
    }
}

// Makes the links still waiting.
void OutputPlacer::create_links() {
    for (PendingLink &link : links_)
        if (!link.made) make_link(link);
    links_.clear();
    link_paths_.clear();
}

// A later member's path that reaches a waiting link's makes it at once:
// the member then meets the link, as it would had the link been made when
// its member came, and is never written through it; one that lands on it
// finds it there for the overwrite rules.
bool OutputPlacer::reached(std::string_view below_root) {
    if (link_paths_.empty()) return true;
    const auto found = link_paths_.find(below_root);
    if (found == link_paths_.end()) return true;
    const size_t index = found->second;
    link_paths_.erase(found);
    if (index >= links_.size() || links_[index].made) return true;
    if (!settle_held()) return false;
    make_link(links_[index]);
    return true;
}

// Waits until every file handed to the workers is finished.  False when
// settling the held output ended the run.
bool OutputPlacer::finish_files() {
    if (!settle_held()) return false;
    if (prefetcher_ != nullptr) prefetcher_->finish_all();
    return true;
}

// The end of the run's files, however it ends: every file finished, the
// hidden folders given their names, then the links and the folders' times.
// False, with nothing done, when settling the held output ended the run.
bool OutputPlacer::end_files() {
    if (!finish_files()) return false;
    raise_to(archive_result_, output_.paths.end_hidden_folders(settings_));
    create_links();
    set_directory_times(output_, directory_times_);
    return true;
}

// Asks for a new name.  False when the input ended before a name was given.
bool OutputPlacer::ask_new_name() {
    for (;;) {
        char line[NAME_LIMIT + 1];
        if (report_.ask_line(line, sizeof line, "new name: ")) {
            size_t n = std::strlen(line);
            if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
            std::memcpy(member_.name, line, n + 1);
        }
        if (member_.name[0] != '\0') return true;
        // An empty name at the end of the input would be asked for forever.
        if (std::feof(settings_.io.in)) return false;
    }
}

// Maps the name (unless `mapped`: the member is done again after its
// name was mapped) and decides about an existing file.  True to extract.
bool OutputPlacer::decide_output(OutputFile &file, bool mapped) {
    bool typed_name = false;
    // Where nothing stands, a plain file is made at once, without reading
    // the status of its path first; what stands there (EEXIST) is looked
    // at as always.  Members whose age matters, encrypted members (their
    // output takes its name only once checked) and links are not.
    const bool make_at_once = !o_.freshen && !o_.update && !member_.entry.encrypted && !is_symbolic_link(member_.entry);
    // A folder this run made, hidden until it ends, stands at that name.
    const auto hidden_folder_there = [this] { return output_.paths.is_hidden_folder(member_.name); };
    const bool may_defer = !mapped;
    for (;;) {
        if (!mapped) {
            bool cleaned = false;
            const PathResult r = map_member_path(output_, member_, typed_name, &cleaned);
            if (r == PathResult::stopped) return false;
            if (cleaned) raise_to(archive_result_, RC_WARN);
            if (r == PathResult::dir_done || r == PathResult::skip) return false;
            if (r == PathResult::label_skipped) {
                report_.error("   skipping: %-22s  %svolume label\n", show(member_.name).c_str(),
                             o_.label_volumes ? "hard disk " : "");
                return false;
            }
            if (r != PathResult::ok && r != PathResult::warn) {
                raise_to(archive_result_, RC_ERR);
                return false;
            }
        }
        mapped = false;
        if (make_at_once && !hidden_folder_there()) {
            // A file being made on a worker and this one must not race for
            // one name, and at most one file is put in place before it.  (A
            // held file outside a hidden folder takes its name once it is
            // settled: one that may be this one's is settled first, to be
            // found there.)
            const bool held_unnamed = held_ && (held_made_later_ || !held_hidden_);
            if (((made_later_pending() && !undo_path_.empty()) ||
                 (held_unnamed && may_name_one_file(held_name_, member_.name))) &&
                !settle_held())
                return false;
            const bool holdable = may_hold_at_all(declared_size(), false);
            // In a folder of this run's, nothing stands where the run made
            // nothing; in one that is hidden, files take their names at once.
            const bool hidden = output_.paths.below_hidden_folder(member_.name);
            const bool known_free = !hidden && output_.paths.known_free(member_.name);
            if (may_defer && holdable && !made_later_pending() && may_make_later()) {
                member_existed_ = false;
                make_later_ = true;
                make_later_free_ = known_free;
                return true;
            }
            if (file.create_named(member_.anchor_fd, member_.below_anchor(), known_free, hidden)) {
                member_existed_ = false;
                // The member before may still be writing: from here on this
                // one's file is seen, its lines and questions follow.  One
                // whose bytes wait in memory while a worker makes the file
                // before it settles that one before it says anything (its
                // decoding and writing say nothing when they succeed).
                self_written_ = holdable && made_later_pending();
                return self_written_ || settle_held();
            }
        }
        // A file this run wrote may stand there, its time not yet set.
        if (!finish_files()) return false;
        FileAge age = FileAge::as_new;
        if (hidden_folder_there()) {
            existing_ = FileStatus{};
            existing_.is_directory = true;
        } else {
            age = existing_file_age(fs_, member_.anchor_fd, member_.below_anchor(), member_.time, &existing_);
        }
        member_existed_ = age != FileAge::missing;
        if (age == FileAge::missing) return !(o_.freshen && !typed_name);
        if (overwrite_.never_overwrite) return false;
        if (age == FileAge::as_new && o_.update && !typed_name) return false;
        if (overwrite_.overwrite_all || overwrite_.overwrite_option) return true;
        for (;;) {
            char reply[9];
            if (!report_.ask(reply, "replace %s? [y]es, [n]o, [A]ll, [N]one, [r]ename: ",
                             show(member_.name).c_str())) {
                report_.error_now(" NULL\n(assuming [N]one)\n");
                report_.flush_err();
                std::strcpy(reply, "N");
                raise_to(archive_result_, RC_WARN);
            }
            const char c = reply[0];
            if (c == 'y' || c == 'Y') return true;
            if (c == 'n') return false;
            if (c == 'A') {
                overwrite_.overwrite_all = 1;
                overwrite_.never_overwrite = 0;
                return true;
            }
            if (c == 'N') {
                overwrite_.never_overwrite = 1;
                overwrite_.overwrite_all = 0;
                overwrite_.overwrite_option = 0;
                return false;
            }
            if (c == 'r' || c == 'R') {
                if (!ask_new_name()) return false;
                typed_name = true;
                break;
            }
            report_.error_now("error:  invalid response [%s]\n", show(std::string(1, c).c_str()).c_str());
        }
    }
}

// Creates the member's output file: under its name where nothing stands
// there, else a temporary file that replaces what stands there once it is
// complete.
bool OutputPlacer::create_output(OutputFile &file) {
    if (file.fd() >= 0) return true;  // made when the path was found free
    const bool existed = member_existed_;
    // Decrypted data takes its name only once it is checked: until then it
    // is unauthenticated, and may be garbage of a wrong password.
    const bool made = make_output_file(file, member_.anchor_fd, member_.below_anchor(), output_.paths.directory(fs_),
                                       !member_.entry.encrypted, &member_existed_,
                                       output_.paths.below_hidden_folder(member_.name));
    if (!existed) existing_ = FileStatus{};
    return made;
}

// Makes a member's output file: where nothing stood at `path` below
// dir_fd (*existed false) and `named`, for that name (at once in a hidden
// folder), else a temporary file in temporary_dir that takes the name once
// it is complete.
// *existed tells afterwards whether something stands there.
bool OutputPlacer::make_output_file(OutputFile &file, int dir_fd, const char *path, int temporary_dir, bool named,
                                  bool *existed, bool hidden_folder) {
    if (!*existed && named) {
        if (file.create_named(dir_fd, path, false, hidden_folder)) return true;
        if (errno != EEXIST && errno != EAGAIN) return false;
        // Something came to stand there meanwhile, or the file could not be
        // made safely under its name: the other way.
        *existed = errno == EEXIST;
    }
    return file.create(temporary_dir);
}

// Puts a member's output file in place, or not: a complete member takes its
// name; a member that failed its checks keeps an existing file (its output
// is dropped), or, where there was none, leaves what was decoded under its
// name for recovery, unless it was encrypted (what failed there is no
// readable data); a member that could not be written leaves nothing.
void OutputPlacer::place_output(OutputFile &file, bool replace) {
    if (sink_.write_failure() != WriteFailure::none) {
        file.discard();
        return;
    }
    if (holding_) {
        hand_over_held(file);
        return;
    }
    const TimesAndMode plan = prepare_output_file(output_, member_, file.fd());
    if (member_result_ > RC_WARN && (replace || member_.entry.encrypted)) {
        file.discard();
        if (replace)
            report_.error_now("caution:  existing %s kept (the member failed its checks)\n",
                              show(member_.name).c_str());
        return;
    }
    // With workers, the file's time, permissions and closing are theirs.
    const bool finish_later = walk_.start_workers();
    if (!finish_later) apply_times_and_mode(fs_, file.fd(), plan);
    int kept_fd = -1;
    if (!file.commit(member_.leaf_name(), replace, finish_later ? &kept_fd : nullptr)) {
        report_.error_now("\nerror:  cannot create %s\n", show(member_.name).c_str());
        raise_to(member_result_, RC_DISK);
        return;
    }
    if (finish_later) prefetcher_->finish_later(kept_fd, plan, fs_);
    if (self_written_ && made_later_pending()) {
        close_fd(undo_fd_);
        undo_base_ = lasting_base(&undo_fd_, &undo_path_);
    }
}

// Where the member's file stays within reach while the folders of its path
// may be closed: its hidden folder (open until the run ends), else a copy
// of the deepest folder of its path that is open (*copy, the caller's to
// close; -1 otherwise), else where its path starts; *path from there.
int OutputPlacer::lasting_base(int *copy, std::string *path) const {
    *copy = -1;
    const char *below = nullptr;
    if (const int hidden = output_.paths.hidden_base(member_.name, &below); hidden >= 0) {
        *path = below;
        return hidden;
    }
    if (member_.anchor_fd >= 0 && (*copy = duplicate_fd(member_.anchor_fd)) >= 0) {
        *path = member_.below_anchor();
        return *copy;
    }
    int base = -1;
    *path = name_below_base(&base);
    return base;
}

// The member's path from where its path starts (a directory that stays
// open while the run goes on: *base_fd, when asked for).
const char *OutputPlacer::name_below_base(int *base_fd) const {
    size_t base_length = 0;
    const int fd = output_.paths.base_directory(&base_length);
    if (base_fd != nullptr) *base_fd = fd;
    return member_.name + base_length;
}

// Whether the member's output may wait in memory for a worker to write it:
// a plain file made in place, small, written as it is, whose success
// prints nothing (no lines of progress, no attributes to report).
bool OutputPlacer::may_hold_at_all(uint64_t expected_size, bool encrypted) {
    if (o_.quiet == 0 || encrypted || member_.entry.convert_text || expected_size > HOLD_LIMIT) return false;
    return !member_.extra.summary().ea_block && walk_.start_workers();
}

bool OutputPlacer::may_hold(uint64_t expected_size, OutputFile &file, bool encrypted) {
    if (!file.in_place() || !may_hold_at_all(expected_size, encrypted)) return false;
    // It may be settled after its directory is closed: reached from its
    // hidden folder, open until the run ends, or through a copy of the
    // directory.
    const char *below = nullptr;
    const int hidden = output_.paths.hidden_base(member_.name, &below);
    return hidden >= 0 ? file.rebase(hidden, below) : file.hold_directory();
}

// Whether a held member's file may be made by the worker that writes it:
// nothing that making it finds can lead to a question, and what is set on
// the file once written is worked out without it.  The member's method is
// known: a member that cannot be decoded says so before anything.  Only
// where that overlaps the making of the next member's file: files made at
// once in one folder wait for each other (the folder is locked while a
// name is added), and a new folder waits for the held file.
bool OutputPlacer::may_make_later() {
    const MethodInfo *method = find_method(member_.local.method);
    if (!(overwrite_.overwrite_all || overwrite_.overwrite_option || overwrite_.never_overwrite) ||
        method == nullptr || method->decode == nullptr || !output_file_prepared_unmade(output_, member_) ||
        !fs_.openat2_works() || this_name_ == nullptr || next_name_ == nullptr)
        return false;
    const std::string_view next = directory_part(*next_name_);
    return next != directory_part(*this_name_) && seen_directories_.contains(std::hash<std::string_view>{}(next));
}

// Gives up holding the member's output: what it kept is written now, as it
// would have been while decoded, after the output held before it; false
// when that write failed.
bool OutputPlacer::write_held_now() {
    holding_ = false;
    return settle_held() && sink_.write_kept();
}

// The making of a held member's file, on the thread that writes it: its
// descriptor, or -1 with errno set.
int OutputPlacer::make_held_file(void *placer) {
    OutputPlacer &run = *static_cast<OutputPlacer *>(placer);
    const bool made =
        run.held_file_->create_named(run.held_base_fd_, run.held_path_.c_str(), run.held_known_free_, run.held_hidden_);
    return made ? run.held_file_->fd() : -1;
}

// The putting in place of a held member's file once written, on the
// thread that wrote it: an unnamed file takes its name (its descriptor is
// kept for the driver, which hands it on to be finished as it settles
// the output).  0, or the errno value of what failed.
int OutputPlacer::place_held_file(void *placer) {
    OutputPlacer &run = *static_cast<OutputPlacer *>(placer);
    run.held_kept_fd_ = -1;
    // A file made under its name (in a hidden folder) is the driver's to
    // finish as it settles it.
    if (!run.held_file_->unnamed()) return 0;
    if (!run.held_file_->commit("", false, &run.held_kept_fd_)) return errno != 0 ? errno : EIO;
    return 0;
}

// Hands the held output to a worker and keeps the file, unnamed (or in
// place and removed on an interrupt), until it is settled.
void OutputPlacer::hand_over_held(OutputFile &file) {
    holding_ = false;
    if (!settle_held()) return;
    if (held_file_ == nullptr) held_file_ = std::make_unique<OutputFile>(fs_);
    held_made_later_ = make_later_;
    make_later_ = false;
    held_hidden_ = output_.paths.below_hidden_folder(member_.name);
    if (held_made_later_) {
        held_file_->discard();
        // Its folders may be closed before the file is made there.
        close_fd(held_folder_fd_);
        held_base_fd_ = lasting_base(&held_folder_fd_, &held_path_);
        held_known_free_ = make_later_free_;
        held_time_ = member_.time;
        held_range_ = used_range_;
    } else {
        held_file_->take_from(file);
    }
    held_bytes_.swap(hold_bytes_);
    held_name_ = member_.name;
    held_result_ = archive_result_;
    held_links_ = links_.size();
    held_directory_times_ = directory_times_.size();
    held_plan_ = prepare_output_file(output_, member_, held_file_->fd());
    prefetcher_->write_later(held_file_->fd(), reinterpret_cast<const uint8_t *>(held_bytes_.data()),
                             held_bytes_.size(), held_made_later_ ? make_held_file : nullptr, place_held_file, this);
    held_ = true;
}

// Settles the held output (see holding_).  False when its write failed
// and the reply was to stop, and from then on until the run's end: the
// member being processed then goes no further (its file, if made, is
// discarded as its OutputFile goes), as though the run had ended before
// it, and each caller passes the stop up to the run.
bool OutputPlacer::settle_held() {
    if (late_stop_) return false;
    if (!held_) return true;
    held_ = false;
    struct FolderDone {
        int &fd;
        ~FolderDone() {
            close_fd(fd);
            fd = -1;
        }
    } folder_done{held_folder_fd_};
    // (undo_path_ is kept when the run stops there: its end removes that file.)
    if (!settle_held_output()) return false;
    undo_path_.clear();
    close_fd(undo_fd_);
    undo_fd_ = -1;
    return true;
}

bool OutputPlacer::settle_held_output() {
    int error = 0;
    bool made = true;
    int placed = 0;
    const bool complete = prefetcher_->written(&error, &made, &placed);
    if (!made) return make_held_file_now();
    if (held_made_later_) walk_.record_used_range(held_range_.first, held_range_.second);
    if (!complete) return give_up_held_write(*held_file_);
    if (placed != 0) {
        // Something came to stand at its name since it was found free.
        report_.error_now("\nerror:  cannot create %s\n", show(held_name_.c_str()).c_str());
        raise_to(archive_result_, RC_DISK);
        return true;
    }
    // Its time, permissions and closing are the workers'.
    if (held_kept_fd_ < 0 && !held_file_->commit("", false, &held_kept_fd_)) return true;
    prefetcher_->finish_later(held_kept_fd_, held_plan_, fs_);
    held_kept_fd_ = -1;
    return true;
}

// The held member's file could not be made under its name on the worker
// (something stands there, or its removal could not be armed, or it cannot
// be made at all): the driver does what it does when that happens as it
// makes the file itself, before anything more is said or made.  What
// stands there is kept (-n) or replaced once the bytes are written (a
// directory is not), and the member's bytes were decoded and checked.
// False when a failed write's reply ended the run.
bool OutputPlacer::make_held_file_now() {
    const OpenFolder folder(fs_, held_base_fd_, held_path_);
    const int dir_fd = folder.fd();
    const char *const leaf = folder.leaf();
    // A file this run wrote may stand there, its time not yet set.  (The
    // held output is settled already: nothing can end the run here.)
    finish_files();
    FileStatus existing{};
    bool existed = dir_fd >= 0 && existing_file_age(fs_, dir_fd, leaf, held_time_, &existing) != FileAge::missing;
    if (existed && overwrite_.never_overwrite) return true;
    OutputFile file(fs_);
    const bool made = dir_fd >= 0 && !(existed && existing.is_directory) &&
                      make_output_file(file, dir_fd, leaf, dir_fd, true, &existed);
    if (made) walk_.record_used_range(held_range_.first, held_range_.second);
    if (made && write_fd(file.fd(), held_bytes_.data(), held_bytes_.size()) != held_bytes_.size())
        return give_up_held_write(file);
    int kept_fd = -1;
    if (!made || !file.commit(leaf, existed, &kept_fd)) {
        report_.error_now("\nerror:  cannot create %s\n", show(held_name_.c_str()).c_str());
        raise_to(archive_result_, RC_DISK);
        return true;
    }
    prefetcher_->finish_later(kept_fd, held_plan_, fs_);
    return true;
}

// What a failed write of the driver's own does, for the held output in
// `file`: asks, drops the file, and ends the run when the reply says so
// (false).
bool OutputPlacer::give_up_held_write(OutputFile &file) {
    const WriteFailure reply = sink_.ask_after_failed_write(held_name_.c_str());
    file.discard();
    raise_to(archive_result_, RC_DISK);
    late_stop_ = reply == WriteFailure::stop;
    return !late_stop_;
}

// Ends a run that a failed held write stopped: what was queued after the
// held member is dropped, what came before is done as at any end, and the
// result is the run's with the held member (what silently changed it since
// does not count) and the failed write.
Result OutputPlacer::end_after_late_stop() {
    late_stop_ = false;
    if (!undo_path_.empty() && undo_base_ >= 0) remove_beneath(undo_base_, undo_path_.c_str());
    links_.resize(std::min(links_.size(), held_links_));
    directory_times_.resize(std::min(directory_times_.size(), held_directory_times_));
    end_files();
    Result result = held_result_;
    raise_to(result, RC_DISK);
    return result;
}

}  // namespace corvix
