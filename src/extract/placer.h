// The placing of an extraction run's output: the decision about what
// stands at a member's path (the overwrite rules and their questions), the
// making and placing of its file, links made once every member is written,
// directory times, and the output held in memory for a worker to write
// while the driver goes on (the held-output protocol).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "extract/extract.h"
#include "extract/prefetch.h"

namespace corvix {

// What the placer asks of the run's walk.
class PlacerWalk {
public:
    // Starts the workers unless they run already; false when there are none.
    virtual bool start_workers() = 0;
    // Adds the archive bytes a member used (see the walk's overlap check).
    virtual void record_used_range(int64_t start, int64_t end) = 0;

protected:
    ~PlacerWalk() = default;
};

// The output of one run over one archive.  The driver settles the held
// output before anything the user could see depends on it (settle_held,
// also through the run's report); once a failed held write's reply ended
// the run, settle_held and everything that settles return false until the
// run's end (end_after_late_stop).
class OutputPlacer final : public HeldOutput, private PendingPaths {
public:
    OutputPlacer(const Settings &settings, OverwriteMode &overwrite, PathBuilder &paths, DecodeWorkspace &work,
                 const char *archive_name, RunReport &report, Member &member, OutputSink &sink,
                 std::unique_ptr<Prefetcher> &prefetcher, PlacerWalk &walk, Result &archive_result,
                 Result &member_result);
    // A run cut short (out of memory) leaves a held write to finish before
    // its bytes and its file go; what was written stays, and what the run
    // made keeps its name.  The workers are still there.
    ~OutputPlacer();
    OutputPlacer(const OutputPlacer &) = delete;
    OutputPlacer &operator=(const OutputPlacer &) = delete;

    // Maps the name (unless `mapped`) and decides about an existing file.
    // True to extract; false to skip, or when the run ended (stopped()).
    bool decide_output(OutputFile &file, bool mapped);
    // Creates the member's output file (unless made when its path was found free).
    bool create_output(OutputFile &file);
    // Puts a member's output file in place, or not (see placer.cpp).
    void place_output(OutputFile &file, bool replace);
    // Whether the member's output may wait in memory for a worker to write it.
    bool may_hold(uint64_t expected_size, OutputFile &file, bool encrypted);
    // Gives up holding the member's output: what it kept is written now;
    // false when that write failed or the run ended.
    bool write_held_now();
    // Keeps a checked link member for the end of the archive.
    void queue_link();
    bool settle_held() override;
    // Waits until every file handed to the workers is finished.
    bool finish_files();
    // The end of the run's files, however it ends.  False, with nothing
    // done, when settling the held output ended the run.
    bool end_files();
    // Ends a run that a failed held write stopped; the run's result.
    Result end_after_late_stop();
    // Whether a failed held write's reply ended the run.
    bool stopped() const { return late_stop_; }
    // Whether a held output's file is still being made by a worker.
    bool made_later_pending() const { return held_ && held_made_later_; }
    // Notes the central names of the member about to be processed and of
    // the one after it (null: none); with quiet extraction to files, the
    // folder of the first is remembered as met.
    void meet(const std::string *this_name, const std::string *next_name);
    // Whether small members' output may be held: quiet extraction to files
    // with workers.
    void hold_files(bool hold) { files_held_ = hold; }

    FileSystemRun &fs() { return fs_; }
    OutputContext &output() { return output_; }

    // The member being processed, from its decision on, as the driver
    // decodes it.  A new member: nothing decided yet.
    void begin_member() {
        member_existed_ = false;
        make_later_ = false;
        self_written_ = false;
    }
    // Whether something stands at its path, and whether that is a directory.
    bool existed() const { return member_existed_; }
    bool directory_there() const { return member_existed_ && existing_.is_directory; }
    // Whether its file is made with its bytes, by the thread that writes them.
    bool made_later() const { return make_later_; }
    // Whether its bytes are kept in memory rather than written as they come.
    bool holding() const { return holding_; }
    // Makes the sink keep what the member's decoding gives where it is not
    // written as it comes: a link's target, or output that may wait for a
    // worker (`writes_file`: it goes to a file of its own).
    void keep_output(bool link, bool writes_file, uint64_t expected_size, OutputFile &file, bool encrypted);
    // Whether a member whose file was to be made with its bytes failed its
    // checks (`clean` false): it is then done again, its file made first,
    // and what it kept is dropped.
    bool not_made_later(bool clean);
    // After the member's checks: its kept bytes are written now unless it
    // is clean (then they wait for a worker), or at once when its file was
    // made while a worker makes the one before.
    void write_unless_held(bool clean);
    // The archive bytes the member used (recorded when its file is made
    // later, see PlacerWalk).
    void note_used_range(std::pair<int64_t, int64_t> range) { used_range_ = range; }
    // The held member's archive bytes, recorded once its file is made.
    const std::pair<int64_t, int64_t> &held_range() const { return held_range_; }

private:
    struct PendingLink;
    bool reached(std::string_view below_root) override;
    void make_link(PendingLink &link);
    void create_links();
    bool ask_new_name();
    bool make_output_file(OutputFile &file, int dir_fd, const char *path, int temporary_dir, bool named,
                          bool *existed, bool hidden_folder = false);
    const char *name_below_base(int *base_fd) const;
    int lasting_base(int *copy, std::string *path) const;
    uint64_t declared_size() const { return member_.local.ucsize; }
    bool may_hold_at_all(uint64_t expected_size, bool encrypted);
    bool may_make_later();
    void hand_over_held(OutputFile &file);
    bool settle_held_output();
    bool make_held_file_now();
    bool give_up_held_write(OutputFile &file);
    static int make_held_file(void *placer);
    static int place_held_file(void *placer);
    std::string show(const char *text) const { return report_.show(text); }

    // The placer's state.  Lent by the call: settings_ (o_ its options),
    // overwrite_ (what 'A' and 'N' change).  Lent by
    // the run: its report_, the member_ being processed, the output sink_,
    // the workers (prefetcher_, started through walk_), and the results
    // archive_result_ and member_result_.  Its own: the run's view of the
    // file system fs_, the output_ context of the mapping, the directory
    // times and links waiting for the end, and the held output (below).
    RunReport &report_;
    Member &member_;
    OutputSink &sink_;
    std::unique_ptr<Prefetcher> &prefetcher_;
    PlacerWalk &walk_;
    OverwriteMode &overwrite_;
    const Options &o_;
    const Settings &settings_;
    Result &archive_result_;
    Result &member_result_;
    FileSystemRun fs_;
    std::vector<DirectoryTime> directory_times_;
    OutputContext output_;
    // The member being processed: what stands at its path (existing_, when
    // member_existed_); whether its file is made with its bytes by the
    // thread that writes them (make_later_), or made and written by the
    // driver while a worker makes the one before (self_written_); whether
    // its bytes are kept in hold_bytes_ (holding_); a link's target
    // (link_target_); and the archive bytes it used (used_range_).
    FileStatus existing_{};
    bool member_existed_ = false;
    bool make_later_ = false;
    bool self_written_ = false;
    bool holding_ = false;
    std::string hold_bytes_;
    std::string link_target_;
    std::pair<int64_t, int64_t> used_range_{};
    std::pair<int64_t, int64_t> held_range_{};  // the held member's, recorded once its file is made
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
    // A member's output waits in memory when its success prints nothing:
    // a worker writes it while the driver maps the next member and makes
    // its file.  The driver settles it before anything anyone could see
    // depends on it: it commits the file once written, or, when the write
    // failed, asks and discards it as a failed write of its own does.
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
    bool make_later_free_ = false;  // nothing stands at its path (known before the run made it)
    bool held_made_later_ = false;      // the held output's file is made by the thread that writes it
    int held_base_fd_ = -1;             // where its path starts, open until it is settled (see lasting_base)
    std::string held_path_;             // its path from there
    int held_folder_fd_ = -1;           // the copy of a folder held_base_fd_ may be, or -1
    bool held_known_free_ = false;      // nothing stood at its path (see PathBuilder::known_free)
    int held_kept_fd_ = -1;             // its descriptor once the writing thread gave it its name
    bool held_hidden_ = false;          // its folder is hidden until the run ends (its file made under its name)
    MemberTime held_time_{};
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
};

}  // namespace corvix
