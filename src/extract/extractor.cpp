// The extraction driver.  The central directory is walked in blocks: up to
// 64 selected members are collected from consecutive central headers (pass
// 1), then each is processed (pass 2): its local header is found, its name
// mapped and the overwrite decision taken, its data decoded into the output
// sink and its CRC checked.  Then the walk resumes where it stopped.  This
// keeps the memory for member records fixed while the input moves back and
// forth between the directory and the members' data.  The same walk serves
// extraction to files, to standard output (-c, -p) and testing (-t).
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "extract/extract.h"
#include "extract/member_decode.h"
#include "extract/prefetch.h"

namespace corvix {

namespace {

constexpr int BLOCK_MEMBERS = 64;
// Members whose output is written go to a worker from this size on: the
// driver, which makes every file, is the busier, and taking a member of a
// few hundred bytes from a worker costs it less than decoding it (below
// that, handing it over costs more than it saves).
constexpr uint64_t WORKER_OUTPUT_MINIMUM = 512;
// The central directory read ahead for the next block's jobs: room for 64
// entries of a kilobyte each (the fixed fields, a name, an extra field and
// a comment); reading ahead stops where the room ends.  It is read in
// steps from LOOK_AHEAD_FIRST bytes up, doubled while the entries go on:
// 64 entries mostly take a few kilobytes.
constexpr size_t LOOK_AHEAD_BYTES = 64 * 1024;
constexpr size_t LOOK_AHEAD_FIRST = 8 * 1024;
// The longest link target taken (PATH_MAX less its terminating NUL).
constexpr uint64_t LINK_TARGET_LIMIT = 4095;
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

// What pass 2 does after a member.  stopped: a failed held write's reply
// ended the run (see Extraction::settle_held).
enum class After { next_member, end_run, stopped };

// A member of the block that pass 1 collects for pass 2.
struct BlockMember {
    EntryInfo entry{};         // from its central header
    AesField aes{};            // its central AES field (strength 0: none)
    std::string central_name;  // the name the central directory gives it
    std::string stored_name;   // the same as stored
    bool name_nul = false;     // its stored name holds a NUL, which ends it
    long job = -1;             // its worker's job (-1: none)
};

// One extraction run over one archive.
class Extraction final : private PendingPaths, private HeldOutput {
public:
    Extraction(ExtractContext &context, const EndCentralRecord &end)
        : settings_(context.settings),
          o_(context.settings.options),
          err_(context.settings.io.err),
          out_(context.settings.io.out),
          overwrite_(context.overwrite),
          reader_(context.reader),
          names_(context.names),
          work_(context.work),
          passwords_(context.passwords),
          report_(context.settings, *this),
          output_{context.settings, fs_, context.paths, context.work, context.reader.name(), &directory_times_},
          sink_(context.settings, &report_),
          end_(end),
          cursor_(context.reader, end.total_entries, end.directory_end) {
        output_.pending = this;
        output_.report = &report_;
    }
    ~Extraction() {
        // A run cut short (out of memory) leaves a held write to finish
        // before its bytes and its file go; what was written stays.
        int error = 0;
        if (held_ && prefetcher_->written(&error)) held_file_->commit("", false);
        if (held_file_ != nullptr) held_file_->discard();
        close_fd(held_kept_fd_);
        close_fd(held_folder_fd_);
        close_fd(undo_fd_);
        // What the run made keeps its name.
        output_.paths.end_hidden_folders(settings_);
        // The call's work space outlives the workers' shared bzip2 blocks.
        work_.bunzip2_blocks = nullptr;
    }
    Extraction(const Extraction &) = delete;
    Extraction &operator=(const Extraction &) = delete;

    Result run();

private:
    int fill_block();
    bool accept_member(const CentralHeader &h, const EntryInfo &e, const char *name, const AesField *aes);
    bool field_failed(Result r, const char *what, const char *where, const char *name) {
        return decode_.field_failed(r, what, where, name);
    }
    void print_bad_offset(const char *what, int64_t offset) { decode_.print_bad_offset(what, offset); }
    bool ask_new_name();
    bool decide_output(OutputFile &file, bool mapped);
    bool decode_member(DecodeStream &stream, int64_t data_start, bool again, int64_t *left);
    void queue_job(int slot, const CentralHeader &h, const EntryInfo &e, size_t name_length);
    bool create_output(OutputFile &file);
    bool make_output_file(OutputFile &file, int dir_fd, const char *path, int temporary_dir, bool named,
                          bool *existed, bool hidden_folder = false);
    void place_output(OutputFile &file, bool replace);
    const char *name_below_base(int *base_fd) const;
    int lasting_base(int *copy, std::string *path) const;
    uint64_t declared_size() const { return member_.local.ucsize; }
    bool may_hold_at_all(uint64_t expected_size, bool encrypted);
    bool may_hold(uint64_t expected_size, OutputFile &file, bool encrypted);
    bool may_make_later();
    bool write_held_now();
    void hand_over_held(OutputFile &file);
    bool settle_held() override;
    bool settle_held_output();
    bool make_held_file_now();
    bool give_up_held_write(OutputFile &file);
    // Whether a failed held write's reply ended the run (see settle_held).
    bool stopped() const { return late_stop_; }
    static int make_held_file(void *extraction);
    static int place_held_file(void *extraction);
    // Whether a held output's file is still being made by a worker.
    bool made_later_pending() const { return held_ && held_made_later_; }
    // The walk.  Where a failed held write's reply ends the run it returns
    // at once, stopped() set, for run to end it with end_after_late_stop.
    Result run_members();
    Result end_after_late_stop();
    After process_member(Result *end_result, const std::string &central_name, const std::string &stored_name,
                         bool name_has_nul);
    bool refused_as_overlapping(int64_t header_start, int64_t data_start);
    After extract_member(Result *end_result, const std::string &central_name, int64_t header_start,
                         int64_t data_start, bool again);
    bool overlaps_used_range(int64_t start, int64_t end) const;
    const MethodInfo *worker_method(uint16_t method, uint16_t flags, uint64_t compressed_size,
                                    uint64_t uncompressed_size) const;
    void look_ahead();
    bool start_workers();
    bool finish_files();
    bool end_files();
    void record_used_range(int64_t start, int64_t end);
    void queue_link();
    struct PendingLink;
    void make_link(PendingLink &link);
    void create_links();
    bool reached(std::string_view below_root) override;
    // Text of an archive's or user's to print: every control character shown.
    std::string show(const char *text) const { return visible(text, settings_.charset); }

    const Settings &settings_;
    const Options &o_;
    FILE *const err_;
    FILE *const out_;
    OverwriteMode &overwrite_;
    ArchiveReader &reader_;
    NameDecoder &names_;
    DecodeWorkspace &work_;
    Passwords &passwords_;
    RunReport report_;
    FileSystemRun fs_;
    OutputContext output_;
    OutputSink sink_;
    const EndCentralRecord &end_;
    CentralCursor cursor_;
    CentralCursor::Entry central_;  // the central entry being read in pass 1

    BlockMember block_[BLOCK_MEMBERS];
    std::vector<std::pair<int64_t, int64_t>> job_ranges_;  // the bytes the block's jobs read
    std::vector<Prefetcher::Request> job_requests_;        // the block's jobs, handed over at once
    // When testing, the next block's jobs are handed over before that block
    // is read, from what its raw central entries promise; the block then
    // uses those its members match, in order.
    std::vector<Prefetcher::Request> ahead_;
    long ahead_first_ = -1;  // the job of ahead_[0]
    size_t ahead_next_ = 0;  // the first of ahead_ a member of the block may still use
    std::unique_ptr<uint8_t[]> ahead_raw_;  // the central entries read ahead
    std::unique_ptr<Prefetcher> prefetcher_;    // the workers, when there are more threads than one
    bool use_workers_ = false;                  // members are handed to workers
    long job_ = -1;                             // the job of the member of pass 2
    Member member_;            // the member of pass 2
    AesField central_aes_{};   // its central AES field (strength 0: none)
    FileStatus existing_{};    // what stands at its output path, when member_existed_
    bool member_existed_ = false;
    std::vector<DirectoryTime> directory_times_;
    // Link members wait for the end of the archive, so that no member is
    // written through a link the archive made.
    struct PendingLink {
        std::string below_root;  // its path below the extraction root
        std::string target;
        std::string name;        // its output path, as messages show it
        bool replace;            // something stands there that the rules let it replace
        MemberTime time;
        bool made = false;       // made before the end: a later member's path reached it
    };
    std::vector<PendingLink> links_;
    // The waiting links by their paths below the root (links_'s index).
    std::unordered_map<std::string, size_t, StringViewHash, std::equal_to<>> link_paths_;
    std::string link_target_;
    // A member's output waits in memory when its success prints nothing:
    // a worker writes it while the driver maps the next member and makes
    // its file.  The driver settles it before anything anyone could see
    // depends on it: it commits the file once written, or, when the write
    // failed, asks and discards it as a failed write of its own does.
    bool holding_ = false;        // the member being decoded keeps its bytes in hold_bytes_
    std::string hold_bytes_;
    bool held_ = false;           // held_file_ waits for its write
    std::unique_ptr<OutputFile> held_file_;
    std::string held_bytes_;
    std::string held_name_;
    TimesAndMode held_plan_{};
    // Files are made on two threads at once: where making a file cannot
    // lead to a question (-o, -n, or after an 'A' reply), a held member's
    // file is made by the worker that writes it, while the driver makes,
    // writes and puts in place the next member's file, which it settles
    // before the member after that.  A file made later waits for its
    // member's checks (a member that fails them is done again, its file
    // made first, as without workers), and one the worker cannot make is
    // made by the driver as it settles it.  A failed held write whose
    // reply stops the run removes the file the driver put in place since
    // (undo_path_), as the run would have ended before making it.
    bool make_later_ = false;    // the member being decoded: its file is made with its bytes
    bool make_later_free_ = false;  // nothing stands at its path (known before the run made it)
    bool self_written_ = false;  // the member being decoded: its file made and written by the driver
    bool held_made_later_ = false;      // the held output's file is made by the thread that writes it
    int held_base_fd_ = -1;             // where its path starts, open until it is settled (see lasting_base)
    std::string held_path_;             // its path from there
    int held_folder_fd_ = -1;           // the copy of a folder held_base_fd_ may be, or -1
    bool held_known_free_ = false;      // nothing stood at its path (see PathBuilder::known_free)
    int held_kept_fd_ = -1;             // its descriptor once the writing thread gave it its name
    bool held_hidden_ = false;          // its folder is hidden until the run ends (its file made under its name)
    MemberTime held_time_{};
    std::pair<int64_t, int64_t> used_range_{};  // the archive bytes of the member being decoded
    std::pair<int64_t, int64_t> held_range_{};  // the held member's, recorded once its file is made
    // The file put in place since the held output: where its path starts
    // (its hidden folder, or undo_fd_, a copy of its folder), and its path.
    int undo_base_ = -1;
    int undo_fd_ = -1;
    std::string undo_path_;
    // The central names of this member and of the one after it, when known.
    const std::string *this_name_ = nullptr;
    const std::string *next_name_ = nullptr;
    // The folders of the members met so far (as the central names give
    // them), by their hashes: a member going into one of them most likely
    // makes no folder.
    std::unordered_set<size_t> seen_directories_;
    bool files_held_ = false;  // quiet extraction to files, whose small members may be held
    // Links and directory times queued before the held member's output:
    // a run that a failed held write stops keeps only those.
    size_t held_links_ = 0;
    size_t held_directory_times_ = 0;
    Result held_result_ = RC_OK;  // the run's result when the held member was done
    // A failed held write's reply ended the run: from then on nothing is
    // said or made until the run's end (end_after_late_stop) clears it.
    bool late_stop_ = false;
    std::vector<uint8_t> include_hits_, exclude_hits_;
    Result archive_result_ = RC_OK;
    Result member_result_ = RC_OK;
    int member_ordinal_ = -1;
    unsigned long skipped_count_ = 0;
    // Members skipped for want of a password, and those of them that pass 2
    // reached (so are no processed members).
    unsigned long locked_count_ = 0;
    int locked_in_pass2_ = 0;

    // The archive bytes that the members processed so far really occupied:
    // start of the local header -> end of the data read.  A member whose
    // bytes overlap them is refused, so that an archive whose entries share
    // their data (as zip bombs do) cannot make the same bytes be expanded
    // again and again.
    std::map<int64_t, int64_t> used_ranges_;

    // The reading and checks of the member of pass 2.
    MemberDecode decode_{settings_,
                         reader_,
                         names_,
                         work_,
                         passwords_,
                         report_,
                         member_,
                         central_aes_,
                         sink_,
                         MemberDecodeCounts{archive_result_, member_result_, member_ordinal_, skipped_count_,
                                            locked_count_, locked_in_pass2_}};
};

// Keeps a checked link member for the end of the archive, unless its target
// could lead outside the root.
void Extraction::queue_link() {
    const std::string below_root(member_.name + output_.paths.root_length());
    if (!link_stays_inside(below_root, link_target_)) {
        std::fprintf(err_, "warning:  symbolic link %s -> %s not created:  it could lead outside the extraction directory\n",
                     show(member_.name).c_str(), show(link_target_.c_str()).c_str());
        raise_to(member_result_, RC_WARN);
        return;
    }
    link_paths_.insert_or_assign(below_root, links_.size());
    links_.push_back(PendingLink{below_root, link_target_, member_.name, member_existed_, member_.time});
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

// Makes a waiting link in its directory as reached from the root through
// no link.
void Extraction::make_link(PendingLink &link) {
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
        std::fprintf(err_, "\nerror:  cannot create %s\n", show(link.name.c_str()).c_str());
        raise_to(archive_result_, RC_DISK);
    } else if (o_.quiet == 0) {
        std::fprintf(out_, "%8sing: %s -> %s\n", "link", show(link.name.c_str()).c_str(),
                     show(link.target.c_str()).c_str());
    }
}

// Makes the links still waiting.
void Extraction::create_links() {
    for (PendingLink &link : links_)
        if (!link.made) make_link(link);
    links_.clear();
    link_paths_.clear();
}

// A later member's path that reaches a waiting link's makes it at once:
// the member then meets the link, as it would had the link been made when
// its member came, and is never written through it; one that lands on it
// finds it there for the overwrite rules.
bool Extraction::reached(std::string_view below_root) {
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

bool Extraction::overlaps_used_range(int64_t start, int64_t end) const {
    auto next = used_ranges_.lower_bound(start);
    if (next != used_ranges_.end() && next->first < end) return true;
    if (next != used_ranges_.begin() && std::prev(next)->second > start) return true;
    return false;
}

// Adds the bytes a member used, which overlap no earlier member's.  A range
// that starts where an earlier one ends extends it, so that an archive
// whose members follow each other keeps one range, whatever its number of
// members.
void Extraction::record_used_range(int64_t start, int64_t end) {
    const auto next = used_ranges_.lower_bound(start);
    if (next != used_ranges_.begin() && std::prev(next)->second == start)
        std::prev(next)->second = end;
    else
        used_ranges_.emplace_hint(next, start, end);
}

// The checks that reject members this program cannot handle.  Returns true
// when the member is accepted.
bool Extraction::accept_member(const CentralHeader &h, const EntryInfo &e, const char *name,
                               const AesField *aes) {
    const char *reason = nullptr;
    char text[96];
    bool locked = false;
    if (e.encrypted && (h.gp_flags & GPF_STRONG_ENCRYPTION)) {
        reason = "strong encryption (not supported)";
    } else if (h.needed_host == HOST_VMS) {
        if (h.needed_version > 42) {
            std::snprintf(text, sizeof text, "need %s compat. v%u.%u (can do v%u.%u)", "VMS",
                          h.needed_version / 10u, h.needed_version % 10u, 4u, 2u);
            reason = text;
        } else if (!o_.test_only && !overwrite_.overwrite_option) {
            std::fprintf(err_, "\n%s:  stored in VMS format.  Extract anyway? (y/n) ", show(name).c_str());
            std::fflush(err_);
            char reply[9];
            const bool got = read_reply(settings_.io.in, reply);
            if (!got || (reply[0] != 'y' && reply[0] != 'Y')) {
                ++skipped_count_;
                return false;
            }
        }
    } else if (h.needed_version > SUPPORTED_VERSION) {
        std::snprintf(text, sizeof text, "need %s compat. v%u.%u (can do v%u.%u)", "PK",
                      h.needed_version / 10u, h.needed_version % 10u, SUPPORTED_VERSION / 10u,
                      SUPPORTED_VERSION % 10u);
        reason = text;
    }
    // An AES member's data is of the method its AES field names.
    const uint16_t method_number = aes != nullptr ? aes->method : h.method;
    const MethodInfo *method = find_method(method_number);
    if (reason == nullptr && (method == nullptr || method->decode == nullptr)) {
        std::snprintf(text, sizeof text, "compression method %d", method_number);
        reason = text;
    }
    if (reason == nullptr && e.encrypted && !passwords_.obtainable()) {
        reason = "encrypted (no password given)";
        locked = true;
    }
    if (reason == nullptr) return true;
    ++skipped_count_;
    if (locked) ++locked_count_;
    if (!o_.quiet) std::fprintf(err_, "   skipping: %-22s  %s\n", show(name).c_str(), reason);
    return false;
}

// Starts the workers unless they run already; false when there are none.
bool Extraction::start_workers() {
    if (prefetcher_ == nullptr && use_workers_) {
        prefetcher_ = std::make_unique<Prefetcher>(reader_.fd(), settings_.threads - 1, !o_.test_only,
                                                   o_.quiet == 0);
        if (!prefetcher_->running()) {
            prefetcher_.reset();
            use_workers_ = false;
        } else {
            work_.bunzip2_blocks = prefetcher_->bunzip2_blocks();
        }
    }
    return prefetcher_ != nullptr;
}

// Waits until every file handed to the workers is finished.  False when
// settling the held output ended the run.
bool Extraction::finish_files() {
    if (!settle_held()) return false;
    if (prefetcher_ != nullptr) prefetcher_->finish_all();
    return true;
}

// The end of the run's files, however it ends: every file finished, the
// hidden folders given their names, then the links and the folders' times.
// False, with nothing done, when settling the held output ended the run.
bool Extraction::end_files() {
    if (!finish_files()) return false;
    raise_to(archive_result_, output_.paths.end_hidden_folders(settings_));
    create_links();
    set_directory_times(output_, directory_times_);
    return true;
}

// The member's method when a worker can decode the member without a
// question, a password or much memory, and with gain; else null.
const MethodInfo *Extraction::worker_method(uint16_t method, uint16_t flags, uint64_t compressed_size,
                                            uint64_t uncompressed_size) const {
    if ((flags & 1) != 0 || compressed_size == 0) return nullptr;
    const MethodInfo *info = find_method(method);
    if (info == nullptr || info->decode == nullptr) return nullptr;
    // What the driver writes itself costs it more than decoding a small or
    // stored member would: those it decodes itself, the stored ones with
    // whole blocks read straight into place.
    if (!o_.test_only && (info->stored || uncompressed_size < WORKER_OUTPUT_MINIMUM)) return nullptr;
    const bool workable =
        compressed_size <= info->worker_compressed_limit && uncompressed_size <= info->worker_expanded_limit;
    const uint64_t limit = static_cast<uint64_t>(reader_.size());
    return workable && compressed_size < limit ? info : nullptr;
}

// Hands a member of the block to the workers when one can decode it, and
// its bytes overlap no other's (the driver skips such members; a worker
// would expand them for nothing).
void Extraction::queue_job(int slot, const CentralHeader &h, const EntryInfo &e, size_t name_length) {
    block_[slot].job = -1;
    const MethodInfo *method =
        use_workers_ && !e.encrypted ? worker_method(h.method, h.gp_flags, e.compressed_size, e.uncompressed_size)
                                     : nullptr;
    if (method == nullptr) return;
    if (e.local_offset >= static_cast<uint64_t>(reader_.size())) return;
    const int64_t start = reader_.extra_bytes + static_cast<int64_t>(e.local_offset);
    const int64_t end = start + LOCAL_HEADER_LEN + static_cast<int64_t>(name_length + e.compressed_size);
    if (start < 0 || overlaps_used_range(start, end)) return;
    for (const auto &range : job_ranges_)
        if (range.first < end && start < range.second) return;
    job_ranges_.emplace_back(start, end);
    if (ahead_first_ < 0) {
        block_[slot].job = static_cast<long>(job_requests_.size());
        job_requests_.push_back(
            Prefetcher::Request{start, method, h.gp_flags, e.compressed_size, e.uncompressed_size, name_length});
        return;
    }
    // A job handed over ahead for the same bytes, after those used so far
    // (taking it, the driver checks that it decoded the data the local
    // header describes).
    for (size_t k = ahead_next_; k < ahead_.size(); ++k) {
        if (ahead_[k].header_position != start) continue;
        block_[slot].job = ahead_first_ + static_cast<long>(k);
        ahead_next_ = k + 1;
        return;
    }
}

// Hands over the jobs of the next block's members before the block is
// read, while the workers would otherwise wait for it: the central entries
// that follow are read raw, without a message, and every one that a worker
// could decode becomes a job.  Reading stops at the first entry that is not
// plainly one (another signature, Zip64 sizes, the end of what was read).
// Only when testing every member: a selection, or output that waits in
// memory, would make work the block may not want.
void Extraction::look_ahead() {
    ahead_.clear();
    ahead_first_ = -1;
    ahead_next_ = 0;
    if (prefetcher_ == nullptr || !o_.test_only || !o_.process_all || !cursor_.more()) return;
    if (ahead_raw_ == nullptr) ahead_raw_.reset(new (std::nothrow) uint8_t[LOOK_AHEAD_BYTES]);
    if (ahead_raw_ == nullptr) return;
    uint8_t *const raw = ahead_raw_.get();
    const int64_t from = reader_.file_offset();
    size_t size = 0;        // bytes read
    bool file_end = false;  // the file ended within them
    // Whether the `n` bytes at `at` are in hand, read as they are needed.
    const auto in_hand = [&](size_t at, size_t n) {
        while (at + n > size && !file_end && size < LOOK_AHEAD_BYTES) {
            const size_t want = std::min(LOOK_AHEAD_BYTES, std::max(LOOK_AHEAD_FIRST, 2 * size)) - size;
            const int64_t got = read_fd_at(reader_.fd(), raw + size, want, from + static_cast<int64_t>(size));
            if (got > 0) size += static_cast<size_t>(got);
            file_end = got < static_cast<int64_t>(want);
        }
        return at + n <= size;
    };
    const uint64_t file_size = static_cast<uint64_t>(reader_.size());
    for (size_t at = 0; ahead_.size() < BLOCK_MEMBERS && in_hand(at, CENTRAL_HEADER_LEN);) {
        if (!is_signature(raw + at, Signature::central)) break;
        const CentralHeader h = decode_central_header(raw + at + SIGNATURE_LEN);
        constexpr uint32_t ZIP64_MARK = 0xFFFFFFFF;  // the value is in the Zip64 extra field
        if (h.csize == ZIP64_MARK || h.ucsize == ZIP64_MARK || h.local_header_offset == ZIP64_MARK) break;
        at += static_cast<size_t>(CENTRAL_HEADER_LEN) + h.name_length + h.extra_length + h.comment_length;
        const MethodInfo *method = worker_method(h.method, h.gp_flags, h.csize, h.ucsize);
        if (method == nullptr || h.local_header_offset >= file_size) continue;
        ahead_.push_back(Prefetcher::Request{reader_.extra_bytes + static_cast<int64_t>(h.local_header_offset),
                                             method, h.gp_flags, h.csize, h.ucsize, h.name_length});
    }
    if (ahead_.size() >= 2) ahead_first_ = prefetcher_->submit(ahead_);
}

// Pass 1: collects up to 64 accepted members.  Returns how many (none
// when settling the held output ended the run).
int Extraction::fill_block() {
    // What the central directory says about the next members comes after
    // the last member's output.
    if (!settle_held()) return 0;
    int block_fill = 0;
    job_ranges_.clear();
    job_requests_.clear();
    while (cursor_.more() && block_fill < BLOCK_MEMBERS) {
        const CentralCursor::Step step =
            cursor_.next(central_, o_.lowercase_names != 0, names_);
        if (step == CentralCursor::Step::short_read) {
            archive_result_ = RC_EOF;
            cursor_.stop();
            break;
        }
        if (step == CentralCursor::Step::bad_signature) {
            std::fprintf(err_, "error:  expected central file header signature not found (file #%u).\n",
                         static_cast<unsigned>(block_fill));
            std::fputs(transfer_hint, err_);
            archive_result_ = RC_BADERR;
            cursor_.stop();
            break;
        }
        if (step == CentralCursor::Step::header_cut) {
            archive_result_ = RC_EOF;
            cursor_.stop();
            break;
        }
        const char *const name = central_.name;
        if (field_failed(central_.field_result,
                         step == CentralCursor::Step::extra_failed ? "extra field" : "filename", "central",
                         name) ||
            field_failed(cursor_.skip_comment(central_), "comment", "central", name)) {
            cursor_.stop();
            break;
        }
        if (!o_.process_all &&
            !member_selected(name, settings_, include_hits_.empty() ? nullptr : include_hits_.data(),
                             exclude_hits_.empty() ? nullptr : exclude_hits_.data()))
            continue;

        EntryInfo &e = central_.info;
        complete_entry(e, central_.header, o_.auto_convert);
        AesField aes{};
        const bool is_aes = e.encrypted && central_.header.method == METHOD_AES &&
                            find_aes_field(central_.extra.data(), central_.extra.length(), &aes);
        if (!accept_member(central_.header, e, name, is_aes ? &aes : nullptr)) continue;
        queue_job(block_fill, central_.header, e, std::strlen(name));
        BlockMember &member = block_[block_fill++];
        member.aes = is_aes ? aes : AesField{};
        member.central_name = name;
        member.stored_name = central_.stored_name;
        member.name_nul = central_.name_has_nul;
        member.entry = e;
    }
    // The workers start with the first block that has two members for
    // them (one member alone the driver decodes as soon as they would), or
    // with the first file they can finish.
    if (job_requests_.size() >= 2) start_workers();
    if (prefetcher_ == nullptr) job_requests_.clear();
    if (ahead_first_ >= 0) {
        // The jobs are those handed over ahead.
    } else if (!job_requests_.empty()) {
        const long first = prefetcher_->submit(job_requests_);
        for (int j = 0; j < block_fill; ++j)
            if (block_[j].job >= 0) block_[j].job += first;
    } else {
        for (int j = 0; j < block_fill; ++j) block_[j].job = -1;
    }
    look_ahead();
    return block_fill;
}

// Asks for a new name.  False when the input ended before a name was given.
bool Extraction::ask_new_name() {
    for (;;) {
        std::fprintf(err_, "new name: ");
        std::fflush(err_);
        char line[NAME_LIMIT + 1];
        if (read_line(settings_.io.in, line, sizeof line)) {
            size_t n = std::strlen(line);
            if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
            std::memcpy(member_.name, line, n + 1);
        }
        if (member_.name[0] != '\0') return true;
        // An empty name at the end of the input would be asked for forever.
        if (std::feof(settings_.io.in)) return false;
    }
}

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

// Maps the name (unless `mapped`: the member is done again after its
// name was mapped) and decides about an existing file.  True to extract.
bool Extraction::decide_output(OutputFile &file, bool mapped) {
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
            std::fprintf(err_, "replace %s? [y]es, [n]o, [A]ll, [N]one, [r]ename: ", show(member_.name).c_str());
            std::fflush(err_);
            char reply[9];
            if (!read_reply(settings_.io.in, reply)) {
                std::fprintf(err_, " NULL\n(assuming [N]one)\n");
                std::fflush(err_);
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
            std::fprintf(err_, "error:  invalid response [%s]\n", show(std::string(1, c).c_str()).c_str());
        }
    }
}

// Decodes the member, whose data starts at `data_start` in the file, into
// the sink, or takes what a worker decoded of it.  Returns false when no
// CRC check follows; *left: the compressed bytes the decoder left.
bool Extraction::decode_member(DecodeStream &stream, int64_t data_start, bool again, int64_t *left) {
    const MethodInfo *method = find_method(member_.local.method);
    if (method == nullptr || method->decode == nullptr) {
        report_.error("%s:  unknown compression method\n", show(member_.name).c_str());
        *left = stream.left();
        member_result_ = RC_WARN;
        return false;
    }
    if (!o_.test_only && !o_.quiet) {
        const char *mark = "";
        if (o_.auto_convert == 1) {
            if (method->stored && member_.local.ucsize == 0)
                mark = "[empty] ";
            else
                mark = member_.entry.is_text ? "[text]  " : "[binary]";
        }
        std::fprintf(out_, "%8sing: %-22s  %s%s", method->progress_word, show(member_.name).c_str(), mark,
                     o_.to_stdout ? "\r\n" : "");
        std::fflush(out_);
    }
    DecodeResult r;
    Prefetcher::Outcome outcome;
    if (job_ >= 0 && !again &&
        prefetcher_->take(job_,
                          Prefetcher::Request{0, method, stream.flags, stream.compressed_size,
                                              stream.expected_size, 0},
                          data_start, sink_, stream.notes, work_, &outcome) == Prefetcher::Use::replayed) {
        r = outcome.result;
        stream.bytes_used = outcome.bytes_used;
        *left = outcome.left;
    } else {
        r = decode_with(*method, stream);
        *left = stream.left();
    }
    // The run ended while the member was read or written: nothing more.
    if (stopped()) return false;
    // A member whose file is not made yet says nothing: it is done again.
    if (make_later_ && r != DecodeResult::ok) return false;
    // Held bytes are written before anything is said about the member, as
    // they would have been while it was decoded.
    if (holding_ && r != DecodeResult::ok && !write_held_now()) r = DecodeResult::stopped;
    // A decoder the sink stopped has nothing to report: the sink tells why.
    if (r != DecodeResult::ok && r != DecodeResult::stopped) decode_.report_decoder_failure(r, *method, stream);
    return true;
}

// Creates the member's output file: under its name where nothing stands
// there, else a temporary file that replaces what stands there once it is
// complete.
bool Extraction::create_output(OutputFile &file) {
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
bool Extraction::make_output_file(OutputFile &file, int dir_fd, const char *path, int temporary_dir, bool named,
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
void Extraction::place_output(OutputFile &file, bool replace) {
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
            std::fprintf(err_, "caution:  existing %s kept (the member failed its checks)\n",
                         show(member_.name).c_str());
        return;
    }
    // With workers, the file's time, permissions and closing are theirs.
    const bool finish_later = start_workers();
    if (!finish_later) apply_times_and_mode(fs_, file.fd(), plan);
    int kept_fd = -1;
    if (!file.commit(member_.leaf_name(), replace, finish_later ? &kept_fd : nullptr)) {
        std::fprintf(err_, "\nerror:  cannot create %s\n", show(member_.name).c_str());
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
int Extraction::lasting_base(int *copy, std::string *path) const {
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
const char *Extraction::name_below_base(int *base_fd) const {
    size_t base_length = 0;
    const int fd = output_.paths.base_directory(&base_length);
    if (base_fd != nullptr) *base_fd = fd;
    return member_.name + base_length;
}

// Whether the member's output may wait in memory for a worker to write it:
// a plain file made in place, small, written as it is, whose success
// prints nothing (no lines of progress, no attributes to report).
bool Extraction::may_hold_at_all(uint64_t expected_size, bool encrypted) {
    if (o_.quiet == 0 || encrypted || member_.entry.convert_text || expected_size > HOLD_LIMIT) return false;
    ExtraBlock block;
    return !first_ea_block(member_.extra.data(), member_.extra.length(), &block) && start_workers();
}

bool Extraction::may_hold(uint64_t expected_size, OutputFile &file, bool encrypted) {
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
bool Extraction::may_make_later() {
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
bool Extraction::write_held_now() {
    holding_ = false;
    return settle_held() && sink_.write_kept();
}

// The making of a held member's file, on the thread that writes it: its
// descriptor, or -1 with errno set.
int Extraction::make_held_file(void *extraction) {
    Extraction &run = *static_cast<Extraction *>(extraction);
    const bool made =
        run.held_file_->create_named(run.held_base_fd_, run.held_path_.c_str(), run.held_known_free_, run.held_hidden_);
    return made ? run.held_file_->fd() : -1;
}

// The putting in place of a held member's file once written, on the
// thread that wrote it: an unnamed file takes its name (its descriptor is
// kept for the driver, which hands it on to be finished as it settles
// the output).  0, or the errno value of what failed.
int Extraction::place_held_file(void *extraction) {
    Extraction &run = *static_cast<Extraction *>(extraction);
    run.held_kept_fd_ = -1;
    // A file made under its name (in a hidden folder) is the driver's to
    // finish as it settles it.
    if (!run.held_file_->unnamed()) return 0;
    if (!run.held_file_->commit("", false, &run.held_kept_fd_)) return errno != 0 ? errno : EIO;
    return 0;
}

// Hands the held output to a worker and keeps the file, unnamed (or in
// place and removed on an interrupt), until it is settled.
void Extraction::hand_over_held(OutputFile &file) {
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
bool Extraction::settle_held() {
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

bool Extraction::settle_held_output() {
    int error = 0;
    bool made = true;
    int placed = 0;
    const bool complete = prefetcher_->written(&error, &made, &placed);
    if (!made) return make_held_file_now();
    if (held_made_later_) record_used_range(held_range_.first, held_range_.second);
    if (!complete) return give_up_held_write(*held_file_);
    if (placed != 0) {
        // Something came to stand at its name since it was found free.
        std::fprintf(err_, "\nerror:  cannot create %s\n", show(held_name_.c_str()).c_str());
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
bool Extraction::make_held_file_now() {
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
    if (made) record_used_range(held_range_.first, held_range_.second);
    if (made && write_fd(file.fd(), held_bytes_.data(), held_bytes_.size()) != held_bytes_.size())
        return give_up_held_write(file);
    int kept_fd = -1;
    if (!made || !file.commit(leaf, existed, &kept_fd)) {
        std::fprintf(err_, "\nerror:  cannot create %s\n", show(held_name_.c_str()).c_str());
        raise_to(archive_result_, RC_DISK);
        return true;
    }
    prefetcher_->finish_later(kept_fd, held_plan_, fs_);
    return true;
}

// What a failed write of the driver's own does, for the held output in
// `file`: asks, drops the file, and ends the run when the reply says so
// (false).
bool Extraction::give_up_held_write(OutputFile &file) {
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
Result Extraction::end_after_late_stop() {
    late_stop_ = false;
    if (!undo_path_.empty() && undo_base_ >= 0) remove_beneath(undo_base_, undo_path_.c_str());
    links_.resize(std::min(links_.size(), held_links_));
    directory_times_.resize(std::min(directory_times_.size(), held_directory_times_));
    end_files();
    Result result = held_result_;
    raise_to(result, RC_DISK);
    return result;
}

// Pass 2 for one member.
After Extraction::process_member(Result *end_result, const std::string &central_name,
                                 const std::string &stored_name, bool name_has_nul) {
    const Located located = decode_.locate_local_header(end_result, central_name, stored_name);
    if (stopped()) return After::stopped;
    if (located == Located::end_run) return After::end_run;
    if (located == Located::skip_member) return After::next_member;

    if (name_has_nul) {
        report_.error("warning:  file #%d:  name %s is cut at a NUL byte\n", member_ordinal_,
                     show(member_.name).c_str());
        if (stopped()) return After::stopped;
        raise_to(archive_result_, RC_WARN);
    }
    // The member's bytes: its local header up to the end of its data
    // (never past the end of the file).
    const int64_t data_start = reader_.file_offset();
    const int64_t header_start =
        data_start - LOCAL_HEADER_LEN - member_.local.name_length - member_.local.extra_length;
    if (refused_as_overlapping(header_start, data_start)) return stopped() ? After::stopped : After::next_member;
    // Data its central entry cannot read may be what its local header
    // describes: it is the member's only with the central size and CRC.
    // (Decrypting it twice would need its password twice: an encrypted
    // member is read as the central directory says.)
    const bool encrypted = member_.entry.encrypted || (member_.own_local.gp_flags & GPF_ENCRYPTED) != 0;
    if (member_.local_reading_differs && !encrypted) {
        const bool local_reading =
            !decode_.reading_checks_out(member_.local, data_start) && decode_.choose_local_reading(data_start);
        if (stopped()) return After::stopped;
        if (reader_.seek_file_position(data_start) != RC_OK) {
            print_bad_offset("lseek", data_start - data_start % INPUT_BLOCK);
            raise_to(archive_result_, RC_BADERR);
            return After::next_member;
        }
        // It may read further than the central entry's.
        if (local_reading && refused_as_overlapping(header_start, data_start))
            return stopped() ? After::stopped : After::next_member;
    }
    return extract_member(end_result, central_name, header_start, data_start, false);
}

// Whether the member's bytes, from its local header at `header_start` to
// the end of its data, overlap an earlier member's; such a member is
// skipped with a message.
bool Extraction::refused_as_overlapping(int64_t header_start, int64_t data_start) {
    const uint64_t csize = member_.local.csize;
    const int64_t declared_end = static_cast<int64_t>(csize) > reader_.size() - data_start
                                     ? reader_.size()
                                     : data_start + static_cast<int64_t>(csize);
    const int64_t range_end = declared_end > header_start ? declared_end : header_start + 1;
    // The bytes of a member whose file a worker makes are counted once it is made.
    if (made_later_pending() && header_start < held_range_.second && held_range_.first < range_end &&
        !settle_held())
        return true;
    if (!overlaps_used_range(header_start, range_end)) return false;
    report_.error("file #%d:  %s overlaps the data of an earlier member; skipped\n", member_ordinal_,
                 show(member_.name).c_str());
    raise_to(archive_result_, RC_ERR);
    return true;
}

// The member from the decision about its output on; `again` when it is
// done again, its name mapped, because its file was to be made later and
// it fails (what is said about it follows the making of its file).
After Extraction::extract_member(Result *end_result, const std::string &central_name, int64_t header_start,
                                 int64_t data_start, bool again) {
    const LocalHeader &h = member_.local;
    const bool to_file = !o_.test_only && !o_.to_stdout;
    member_existed_ = false;
    make_later_ = false;
    self_written_ = false;
    OutputFile file(fs_);
    if (to_file && !decide_output(file, again)) return stopped() ? After::stopped : After::next_member;
    if (to_file) output_.paths.made(member_.name);
    // The password is asked for once the member is known to be wanted, and
    // before any line about it is printed.
    MemberCipher cipher;
    const Unlocked unlocked = decode_.unlock_member(cipher, central_name);
    if (stopped()) return After::stopped;
    if (unlocked == Unlocked::skipped) return After::next_member;
    const bool encrypted = unlocked == Unlocked::opened;

    member_result_ = RC_OK;
    int fd = -1;
    bool opened = true;
    // The member's data, as the decoder reads it.  With a data descriptor the
    // local header may give 0 for the size: the central directory's holds.
    const uint64_t expected_size = declared_size();
    const bool link = to_file && is_symbolic_link(member_.entry);
    if (link && (expected_size > LINK_TARGET_LIMIT || (member_existed_ && existing_.is_directory))) {
        if (expected_size > LINK_TARGET_LIMIT)
            std::fprintf(err_, "warning:  symbolic link %s:  target of %llu bytes is too long; not created\n",
                         show(member_.name).c_str(), static_cast<unsigned long long>(expected_size));
        else
            std::fprintf(err_, "\nerror:  cannot create %s\n", show(member_.name).c_str());
        raise_to(archive_result_, expected_size > LINK_TARGET_LIMIT ? RC_WARN : RC_DISK);
        return After::next_member;
    }
    if (o_.test_only) {
        if (!o_.quiet) {
            std::fprintf(out_, "%8sing: %-22s  %s%s", "test", show(member_.name).c_str(), "", "");
            std::fflush(out_);
        }
    } else if (o_.to_stdout) {
        fd = fileno(out_);
    } else if (link) {
        // The target is kept in memory; the link is made at the end.
    } else if (make_later_) {
        // The file is made with the member's bytes, by the thread that writes them.
    } else if ((member_existed_ && existing_.is_directory) || !create_output(file)) {
        // A directory at the path is not replaced by a file.
        std::fprintf(err_, "\nerror:  cannot create %s\n", show(member_.name).c_str());
        member_result_ = RC_DISK;
        opened = false;
    } else {
        fd = file.fd();
    }

    // An encrypted member's data passes through its cipher, without the
    // header in front of it and the code after it.
    DecryptingSource decrypting(reader_, cipher.active());
    const int64_t data_length = encrypted ? cipher.data_length : static_cast<int64_t>(h.csize);
    DecodeStream stream;
    stream.source = encrypted ? static_cast<ByteSource *>(&decrypting) : &reader_;
    stream.unfetched = data_length;
    stream.method = h.method;
    stream.flags = h.gp_flags;
    stream.expected_size = expected_size;
    stream.compressed_size = static_cast<uint64_t>(data_length);
    stream.sink = &sink_;
    stream.work = &work_;
    FileNotes notes(err_);
    stream.notes = o_.quiet == 0 ? &notes : nullptr;
    stream.direct_reads = !member_.entry.convert_text;

    if (opened) {
        sink_.begin_member(fd, member_.entry.convert_text && !link, member_.name, expected_size);
        holding_ = false;
        if (link) {
            link_target_.clear();
            sink_.keep_in(&link_target_);
        } else if (make_later_ || self_written_ || (fd >= 0 && to_file && may_hold(expected_size, file, encrypted))) {
            holding_ = true;
            hold_bytes_.clear();
            sink_.keep_in(&hold_bytes_);
        }
        int64_t left = 0;
        const bool checks_follow = decode_member(stream, data_start, again, &left);
        if (stopped()) return After::stopped;
        const bool authentic = !encrypted || !cipher.aes || decode_.authenticate(stream, cipher);
        if (stopped()) return After::stopped;
        // Only a member whose checks pass, which says nothing then, leaves
        // its bytes to a worker; any other writes them before its checks
        // speak.  One whose file the driver made while a worker makes the
        // one before is written at once.
        const bool clean = checks_follow && authentic && member_result_ == RC_OK &&
                           decode_.length_right(expected_size) && decode_.crc_right(cipher.check_crc);
        if (make_later_ && !clean) {
            // Done again with its file made first: the first decoding said nothing.
            holding_ = false;
            make_later_ = false;
            hold_bytes_.clear();
            if (reader_.seek_file_position(data_start) != RC_OK) {
                print_bad_offset("lseek", data_start - data_start % INPUT_BLOCK);
                raise_to(archive_result_, RC_BADERR);
                return After::next_member;
            }
            return extract_member(end_result, central_name, header_start, data_start, true);
        }
        if (holding_ && !clean) {
            write_held_now();
        } else if (holding_ && self_written_) {
            // Written while the file before is made: a failed write's
            // question settles that one first.
            holding_ = false;
            sink_.write_kept();
        }
        if (stopped()) return After::stopped;
        // Record what the decoder really read, so that a damaged size field
        // does not make later, intact members look overlapping (a member
        // whose file is made later, once it is).
        if (encrypted) left = stream.left();
        const int64_t consumed = static_cast<int64_t>(h.csize) - (left > 0 ? left : 0);
        int64_t end = data_start + consumed;
        if (end > reader_.size()) end = reader_.size();
        used_range_ = {header_start, end > header_start ? end : header_start + 1};
        if (!make_later_) record_used_range(used_range_.first, used_range_.second);
        // A member that could not be written completely is a failed write,
        // whatever the reply to the question.
        bool line_end_due = false;
        if (sink_.write_failure() != WriteFailure::none)
            member_result_ = RC_DISK;
        else if (checks_follow && member_result_ <= RC_WARN && authentic)
            line_end_due = decode_.check_member(expected_size, cipher.check_crc);
        if (link && member_result_ <= RC_WARN && sink_.write_failure() == WriteFailure::none)
            queue_link();
        else if (to_file && !link)
            place_output(file, member_existed_);
        if (stopped()) return After::stopped;
        // After what placing the file adds to the member's line (its
        // extended attributes).
        if (line_end_due) std::fputc('\n', out_);
    }
    if (member_result_ != RC_OK) raise_to(archive_result_, member_result_);
    if (opened && sink_.write_failure() == WriteFailure::stop) {
        *end_result = archive_result_;
        return After::end_run;
    }
    return After::next_member;
}

Result Extraction::run() {
    // Whatever the run shows or makes waits for the output held before it,
    // until the run ends, however it ends.
    struct Settling {
        Extraction &run;
        explicit Settling(Extraction &r) : run(r) {
            run.reader_.report_through(&run.report_);
            run.output_.paths.set_reporter(&run.report_);
        }
        ~Settling() {
            run.output_.paths.set_reporter(nullptr);
            run.reader_.report_through(nullptr);
        }
    } settling(*this);
    const Result result = run_members();
    return stopped() ? end_after_late_stop() : result;
}

Result Extraction::run_members() {
    if (!sink_.allocate()) return RC_MEM2;
    // Workers decode members ahead of the driver, which decodes too while
    // it would otherwise wait for them.
    use_workers_ = settings_.threads > 1;
    files_held_ = use_workers_ && o_.quiet != 0 && !o_.test_only && !o_.to_stdout;
    // A bzip2 member the driver decodes uses as many threads as the call
    // may (one: the calling thread alone), not the machine's processors.
    work_.bunzip2_threads = std::max(settings_.threads, 1u);
    // What the last run saw of the directories may have changed since.
    output_.paths.forget_directories();
    output_.paths.hide_new_folders(!o_.test_only && !o_.to_stdout);
    const MemberLists &lists = settings_.lists;
    if (lists.include_count >= 1) include_hits_.assign(static_cast<size_t>(lists.include_count), 0);
    if (lists.exclude_count >= 1) exclude_hits_.assign(static_cast<size_t>(lists.exclude_count), 0);

    int block_base = 0;
    while (cursor_.more()) {
        const int block_fill = fill_block();
        if (stopped()) return RC_DISK;
        cursor_.mark();
        for (int j = 0; j < block_fill; ++j) {
            const BlockMember &taken = block_[j];
            member_.entry = taken.entry;
            central_aes_ = taken.aes;
            member_ordinal_ = block_base + j;
            job_ = taken.job;
            Result end_result = RC_OK;
            this_name_ = &taken.central_name;
            next_name_ = j + 1 < block_fill ? &block_[j + 1].central_name : nullptr;
            if (files_held_) {
                const size_t folder = std::hash<std::string_view>{}(directory_part(*this_name_));
                if (!seen_directories_.contains(folder)) {
                    if (seen_directories_.size() >= DIRECTORIES_SEEN) seen_directories_.clear();
                    seen_directories_.insert(folder);
                }
            }
            const After after = process_member(&end_result, taken.central_name, taken.stored_name, taken.name_nul);
            if (after == After::stopped) return RC_DISK;
            if (job_ >= 0) prefetcher_->release(job_);
            if (after == After::end_run) {
                end_files();
                return end_result;
            }
        }
        cursor_.resume();
        block_base += BLOCK_MEMBERS;
    }

    if (!end_files()) return RC_DISK;

    for (int i = 0; i < static_cast<int>(include_hits_.size()); ++i)
        if (!include_hits_[i])
            std::fprintf(err_, "caution: filename not matched:  %s\n", show(lists.include_list[i]).c_str());
    for (int i = 0; i < static_cast<int>(exclude_hits_.size()); ++i)
        if (!exclude_hits_[i])
            std::fprintf(err_, "caution: excluded filename not matched:  %s\n", show(lists.exclude_list[i]).c_str());

    const Result at_end = check_directory_end(reader_, end_);
    if (at_end == RC_EOF) archive_result_ = RC_EOF;
    if (at_end != RC_OK) {
        std::fprintf(err_, "\nnote:  didn't find end-of-central-dir signature at end of central dir.\n");
        std::fputs(transfer_hint, err_);
        raise_to(archive_result_, RC_WARN);
    }

    const int processed = member_ordinal_ + 1 - locked_in_pass2_;
    if (o_.test_only && o_.quiet < 2) {
        const std::string shown_name = show(reader_.name());
        const char *name = shown_name.c_str();
        if (archive_result_ != RC_OK)
            std::fprintf(out_, "At least one %serror was detected in %s.\n",
                         archive_result_ == RC_WARN ? "warning-" : "", name);
        else if (processed == 0)
            std::fprintf(out_, "Caution:  zero files tested in %s.\n", name);
        else if (o_.process_all && skipped_count_ == 0)
            std::fprintf(out_, "No errors detected in compressed data of %s.\n", name);
        else
            std::fprintf(out_, "No errors detected in %s for the %d file%s tested.\n", name, processed,
                         processed == 1 ? "" : "s");
        if (skipped_count_ != 0)
            std::fprintf(out_, "%lu file%s skipped because of unsupported compression or encoding.\n",
                         skipped_count_, skipped_count_ == 1 ? "" : "s");
    }
    // Members were there, but none could be opened: that is no failure to
    // find them.
    if (processed == 0 && archive_result_ <= RC_WARN) return locked_count_ != 0 ? RC_ERR : RC_FIND;
    if (skipped_count_ != 0 && archive_result_ == RC_OK) return RC_WARN;
    return archive_result_;
}

}  // namespace

void RunReport::error(const char *format, ...) {
    if (!settle()) return;
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(err_, format, arguments);
    va_end(arguments);
}

Result extract_members(ExtractContext &context, const EndCentralRecord &end) {
    Extraction extraction(context, end);
    return extraction.run();
}

}  // namespace corvix
