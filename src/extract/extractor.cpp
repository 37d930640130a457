// The extraction driver.  The central directory is walked in blocks: up to
// 64 selected members are collected from consecutive central headers (pass
// 1), then each is processed (pass 2): its local header is found, its name
// mapped and the overwrite decision taken, its data decoded into the output
// sink and its CRC checked.  Then the walk resumes where it stopped.  This
// keeps the memory for member records fixed while the input moves back and
// forth between the directory and the members' data.  The same walk serves
// extraction to files, to standard output (-c, -p) and testing (-t).
//
// The walk is this file's; one member's reading and checks are a
// MemberDecode (member_decode.cpp), the placing of the output, with the
// output held for the workers to write, an OutputPlacer (placer.cpp).  Every
// message goes through the run's RunReport, which settles the held output
// first; the reader and the path builder are lent it for the run.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "extract/extract.h"
#include "extract/member_decode.h"
#include "extract/placer.h"
#include "extract/prefetch.h"

namespace corvix {

namespace {

constexpr int BLOCK_MEMBERS = 64;
// Members whose output is written go to a worker from this size on: the
// driver, which makes every file, is the busier, and taking a member of a
// few hundred bytes from a worker costs it less than decoding it (below
// that, handing it over costs more than it saves).
constexpr uint64_t WORKER_OUTPUT_MINIMUM = 512;
// The longest link target taken (PATH_MAX less its terminating NUL).
constexpr uint64_t LINK_TARGET_LIMIT = 4095;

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
class Extraction final : private PlacerWalk {
public:
    Extraction(ExtractContext &context, MemberSource &source)
        : settings_(context.settings),
          o_(context.settings.options),
          out_(context.settings.io.out),
          overwrite_(context.overwrite),
          reader_(context.reader),
          names_(context.names),
          work_(context.work),
          passwords_(context.passwords),
          report_(context.settings, placer_),
          sink_(context.settings, &report_),
          source_(source),
          placer_(context.settings, context.overwrite, context.paths, context.work, context.reader.name(), report_,
                  member_, sink_, prefetcher_, *this, archive_result_, member_result_) {}
    ~Extraction() {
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
    bool decode_member(DecodeStream &stream, int64_t data_start, bool again, int64_t *left);
    void queue_job(int slot, const CentralHeader &h, const EntryInfo &e, size_t name_length);
    bool settle_held() { return placer_.settle_held(); }
    // Whether a failed held write's reply ended the run (see settle_held).
    bool stopped() const { return placer_.stopped(); }
    // The walk.  Where a failed held write's reply ends the run it returns
    // at once, stopped() set, for run to end it with end_after_late_stop.
    Result run_members();
    After process_member(Result *end_result, const std::string &central_name, const std::string &stored_name,
                         bool name_has_nul);
    bool refused_as_overlapping(int64_t header_start, int64_t data_start);
    After extract_member(Result *end_result, const std::string &central_name, int64_t header_start,
                         int64_t data_start, bool again);
    bool overlaps_used_range(int64_t start, int64_t end) const;
    const MethodInfo *worker_method(uint16_t method, uint16_t flags, uint64_t compressed_size,
                                    uint64_t uncompressed_size) const;
    void look_ahead();
    bool start_workers() override;
    bool end_files() { return placer_.end_files(); }
    void record_used_range(int64_t start, int64_t end) override;
    // Text of an archive's or user's to print: every control character shown.
    std::string show(const char *text) const { return visible(text, settings_.charset); }

    // The walk's state.  Lent by the call: settings_ (o_ its options, out_
    // the standard output that piped members go to), overwrite_, the
    // archive's reader_, names_, work_ and passwords_.  The run's own: its
    // report_ and output sink_, the source_ of the members and the record_
    // being read, the block of pass 1 and the workers' jobs, the member of
    // pass 2, the counts and results, the bytes the members used, and the
    // two parts that read a member (decode_) and place its output (placer_).
    const Settings &settings_;
    const Options &o_;
    FILE *const out_;
    OverwriteMode &overwrite_;
    ArchiveReader &reader_;
    NameDecoder &names_;
    DecodeWorkspace &work_;
    Passwords &passwords_;
    RunReport report_;
    OutputSink sink_;
    MemberSource &source_;
    MemberRecord record_;  // the member's record being read in pass 1

    BlockMember block_[BLOCK_MEMBERS];
    std::vector<std::pair<int64_t, int64_t>> job_ranges_;  // the bytes the block's jobs read
    std::vector<Prefetcher::Request> job_requests_;        // the block's jobs, handed over at once
    // When testing, the next block's jobs are handed over before that block
    // is read, from what its raw central entries promise; the block then
    // uses those its members match, in order.
    std::vector<Prefetcher::Request> ahead_;
    long ahead_first_ = -1;  // the job of ahead_[0]
    size_t ahead_next_ = 0;  // the first of ahead_ a member of the block may still use
    std::unique_ptr<Prefetcher> prefetcher_;    // the workers, when there are more threads than one
    bool use_workers_ = false;                  // members are handed to workers
    long job_ = -1;                             // the job of the member of pass 2
    Member member_;            // the member of pass 2
    AesField central_aes_{};   // its central AES field (strength 0: none)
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
    // The placing of the output (after the workers, which it may still use
    // as it goes).
    OutputPlacer placer_;
};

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
            char reply[9];
            const bool got =
                report_.ask(reply, "\n%s:  stored in VMS format.  Extract anyway? (y/n) ", show(name).c_str());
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
    if (!o_.quiet) report_.error_now("   skipping: %-22s  %s\n", show(name).c_str(), reason);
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
// read, while the workers would otherwise wait for it: the source's records
// that follow are read raw, without a message, and every one that a worker
// could decode becomes a job.  Reading stops at the first record that is not
// plainly one (another signature, Zip64 sizes, the end of what was read).
// Only when testing every member: a selection, or output that waits in
// memory, would make work the block may not want.
void Extraction::look_ahead() {
    ahead_.clear();
    ahead_first_ = -1;
    ahead_next_ = 0;
    if (prefetcher_ == nullptr || !o_.test_only || !o_.process_all || !source_.more()) return;
    const uint64_t file_size = static_cast<uint64_t>(reader_.size());
    source_.peek_ahead([&](const AheadEntry &a) {
        const MethodInfo *method = worker_method(a.method, a.gp_flags, a.compressed_size, a.uncompressed_size);
        if (method != nullptr && a.local_offset < file_size)
            ahead_.push_back(Prefetcher::Request{reader_.extra_bytes + static_cast<int64_t>(a.local_offset), method,
                                                 a.gp_flags, a.compressed_size, a.uncompressed_size, a.name_length});
        return ahead_.size() < BLOCK_MEMBERS;
    });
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
    while (source_.more() && block_fill < BLOCK_MEMBERS) {
        const MemberSource::Step step =
            source_.next(record_, o_.lowercase_names != 0, names_);
        // Something other than a record may end the source's records
        // before its end (after a count that wrapped): the record still
        // holds the last member's, which is not another member.
        if (step == MemberSource::Step::done) break;
        if (step == MemberSource::Step::short_read) {
            archive_result_ = RC_EOF;
            source_.stop();
            break;
        }
        if (step == MemberSource::Step::bad_signature) {
            report_.error_now("error:  expected central file header signature not found (file #%u).\n",
                              static_cast<unsigned>(block_fill));
            report_.error_now("%s", transfer_hint);
            archive_result_ = RC_BADERR;
            source_.stop();
            break;
        }
        if (step == MemberSource::Step::header_cut) {
            archive_result_ = RC_EOF;
            source_.stop();
            break;
        }
        const char *const name = record_.name;
        if (field_failed(record_.field_result,
                         step == MemberSource::Step::extra_failed ? "extra field" : "filename", "central",
                         name) ||
            field_failed(source_.skip_comment(record_), "comment", "central", name)) {
            source_.stop();
            break;
        }
        if (!o_.process_all &&
            !member_selected(name, settings_, include_hits_.empty() ? nullptr : include_hits_.data(),
                             exclude_hits_.empty() ? nullptr : exclude_hits_.data()))
            continue;

        EntryInfo &e = record_.info;
        complete_entry(e, record_.header, o_.auto_convert);
        const AesField aes = record_.extra.summary().aes;
        const bool is_aes = e.encrypted && record_.header.method == METHOD_AES && aes.strength != 0;
        if (!accept_member(record_.header, e, name, is_aes ? &aes : nullptr)) continue;
        queue_job(block_fill, record_.header, e, std::strlen(name));
        BlockMember &member = block_[block_fill++];
        member.aes = is_aes ? aes : AesField{};
        member.central_name = name;
        member.stored_name = record_.stored_name;
        member.name_nul = record_.name_has_nul;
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
        report_.say("%8sing: %-22s  %s%s", method->progress_word, show(member_.name).c_str(), mark,
                    o_.to_stdout ? "\r\n" : "");
        report_.flush_out();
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
    if (placer_.made_later() && r != DecodeResult::ok) return false;
    // Held bytes are written before anything is said about the member, as
    // they would have been while it was decoded.
    if (placer_.holding() && r != DecodeResult::ok && !placer_.write_held_now()) r = DecodeResult::stopped;
    // A decoder the sink stopped has nothing to report: the sink tells why.
    if (r != DecodeResult::ok && r != DecodeResult::stopped) decode_.report_decoder_failure(r, *method, stream);
    return true;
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
    if (placer_.made_later_pending() && header_start < placer_.held_range().second &&
        placer_.held_range().first < range_end &&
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
    placer_.begin_member();
    OutputFile file(placer_.fs());
    if (to_file && !placer_.decide_output(file, again)) return stopped() ? After::stopped : After::next_member;
    if (to_file) placer_.output().paths.made(member_.name);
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
    const uint64_t expected_size = member_.local.ucsize;
    const bool link = to_file && is_symbolic_link(member_.entry);
    if (link && (expected_size > LINK_TARGET_LIMIT || placer_.directory_there())) {
        if (expected_size > LINK_TARGET_LIMIT)
            report_.error_now("warning:  symbolic link %s:  target of %llu bytes is too long; not created\n",
                              show(member_.name).c_str(), static_cast<unsigned long long>(expected_size));
        else
            report_.error_now("\nerror:  cannot create %s\n", show(member_.name).c_str());
        raise_to(archive_result_, expected_size > LINK_TARGET_LIMIT ? RC_WARN : RC_DISK);
        return After::next_member;
    }
    if (o_.test_only) {
        if (!o_.quiet) {
            report_.say("%8sing: %-22s  %s%s", "test", show(member_.name).c_str(), "", "");
            report_.flush_out();
        }
    } else if (o_.to_stdout) {
        fd = fileno(out_);
    } else if (link) {
        // The target is kept in memory; the link is made at the end.
    } else if (placer_.made_later()) {
        // The file is made with the member's bytes, by the thread that writes them.
    } else if (placer_.directory_there() || !placer_.create_output(file)) {
        // A directory at the path is not replaced by a file.
        report_.error_now("\nerror:  cannot create %s\n", show(member_.name).c_str());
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
    stream.notes = o_.quiet == 0 ? &report_ : nullptr;
    stream.direct_reads = !member_.entry.convert_text;

    if (opened) {
        sink_.begin_member(fd, member_.entry.convert_text && !link, member_.name, expected_size);
        placer_.keep_output(link, fd >= 0 && to_file, expected_size, file, encrypted);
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
        if (placer_.not_made_later(clean)) {
            // Done again with its file made first: the first decoding said nothing.
            if (reader_.seek_file_position(data_start) != RC_OK) {
                print_bad_offset("lseek", data_start - data_start % INPUT_BLOCK);
                raise_to(archive_result_, RC_BADERR);
                return After::next_member;
            }
            return extract_member(end_result, central_name, header_start, data_start, true);
        }
        placer_.write_unless_held(clean);
        if (stopped()) return After::stopped;
        // Record what the decoder really read, so that a damaged size field
        // does not make later, intact members look overlapping (a member
        // whose file is made later, once it is).
        if (encrypted) left = stream.left();
        const int64_t consumed = static_cast<int64_t>(h.csize) - (left > 0 ? left : 0);
        int64_t end = data_start + consumed;
        if (end > reader_.size()) end = reader_.size();
        const std::pair<int64_t, int64_t> used{header_start, end > header_start ? end : header_start + 1};
        placer_.note_used_range(used);
        if (!placer_.made_later()) record_used_range(used.first, used.second);
        // A member that could not be written completely is a failed write,
        // whatever the reply to the question.
        bool line_end_due = false;
        if (sink_.write_failure() != WriteFailure::none)
            member_result_ = RC_DISK;
        else if (checks_follow && member_result_ <= RC_WARN && authentic)
            line_end_due = decode_.check_member(expected_size, cipher.check_crc);
        if (link && member_result_ <= RC_WARN && sink_.write_failure() == WriteFailure::none)
            placer_.queue_link();
        else if (to_file && !link)
            placer_.place_output(file, placer_.existed());
        if (stopped()) return After::stopped;
        // After what placing the file adds to the member's line (its
        // extended attributes).
        if (line_end_due) report_.say("\n");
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
            run.placer_.output().paths.set_reporter(&run.report_);
        }
        ~Settling() {
            run.placer_.output().paths.set_reporter(nullptr);
            run.reader_.report_through(nullptr);
        }
    } settling(*this);
    const Result result = run_members();
    return stopped() ? placer_.end_after_late_stop() : result;
}

Result Extraction::run_members() {
    if (!sink_.allocate()) return RC_MEM2;
    // Workers decode members ahead of the driver, which decodes too while
    // it would otherwise wait for them.
    use_workers_ = settings_.threads > 1;
    placer_.hold_files(use_workers_ && o_.quiet != 0 && !o_.test_only && !o_.to_stdout);
    // A bzip2 member the driver decodes uses as many threads as the call
    // may (one: the calling thread alone), not the machine's processors.
    work_.bunzip2_threads = std::max(settings_.threads, 1u);
    // What the last run saw of the directories may have changed since.
    placer_.output().paths.forget_directories();
    placer_.output().paths.hide_new_folders(!o_.test_only && !o_.to_stdout);
    const MemberLists &lists = settings_.lists;
    if (lists.include_count >= 1) include_hits_.assign(static_cast<size_t>(lists.include_count), 0);
    if (lists.exclude_count >= 1) exclude_hits_.assign(static_cast<size_t>(lists.exclude_count), 0);

    int block_base = 0;
    while (source_.more()) {
        const int block_fill = fill_block();
        if (stopped()) return RC_DISK;
        source_.mark();
        for (int j = 0; j < block_fill; ++j) {
            const BlockMember &taken = block_[j];
            member_.entry = taken.entry;
            central_aes_ = taken.aes;
            member_ordinal_ = block_base + j;
            job_ = taken.job;
            Result end_result = RC_OK;
            placer_.meet(&taken.central_name, j + 1 < block_fill ? &block_[j + 1].central_name : nullptr);
            const After after = process_member(&end_result, taken.central_name, taken.stored_name, taken.name_nul);
            if (after == After::stopped) return RC_DISK;
            if (job_ >= 0) prefetcher_->release(job_);
            if (after == After::end_run) {
                end_files();
                return end_result;
            }
        }
        source_.resume();
        block_base += BLOCK_MEMBERS;
    }

    if (!end_files()) return RC_DISK;

    for (int i = 0; i < static_cast<int>(include_hits_.size()); ++i)
        if (!include_hits_[i])
            report_.error_now("caution: filename not matched:  %s\n", show(lists.include_list[i]).c_str());
    for (int i = 0; i < static_cast<int>(exclude_hits_.size()); ++i)
        if (!exclude_hits_[i])
            report_.error_now("caution: excluded filename not matched:  %s\n", show(lists.exclude_list[i]).c_str());

    const Result at_end = source_.check_end();
    if (at_end == RC_EOF) archive_result_ = RC_EOF;
    if (at_end != RC_OK) {
        report_.error_now("\nnote:  didn't find end-of-central-dir signature at end of central dir.\n");
        report_.error_now("%s", transfer_hint);
        raise_to(archive_result_, RC_WARN);
    }

    const int processed = member_ordinal_ + 1 - locked_in_pass2_;
    if (o_.test_only && o_.quiet < 2) {
        const std::string shown_name = show(reader_.name());
        const char *name = shown_name.c_str();
        if (archive_result_ != RC_OK)
            report_.say("At least one %serror was detected in %s.\n",
                        archive_result_ == RC_WARN ? "warning-" : "", name);
        else if (processed == 0)
            report_.say("Caution:  zero files tested in %s.\n", name);
        else if (o_.process_all && skipped_count_ == 0)
            report_.say("No errors detected in compressed data of %s.\n", name);
        else
            report_.say("No errors detected in %s for the %d file%s tested.\n", name, processed,
                        processed == 1 ? "" : "s");
        if (skipped_count_ != 0)
            report_.say("%lu file%s skipped because of unsupported compression or encoding.\n",
                        skipped_count_, skipped_count_ == 1 ? "" : "s");
    }
    // Members were there, but none could be opened: that is no failure to
    // find them.
    if (processed == 0 && archive_result_ <= RC_WARN) return locked_count_ != 0 ? RC_ERR : RC_FIND;
    if (skipped_count_ != 0 && archive_result_ == RC_OK) return RC_WARN;
    return archive_result_;
}

}  // namespace

Result extract_members(ExtractContext &context, MemberSource &source) {
    Extraction extraction(context, source);
    return extraction.run();
}

}  // namespace corvix
