// extract: the extraction driver (walk, selection, checks, decisions,
// dispatch, CRC check), the output sink with CRC-32 and text conversion, the
// mapping of member names to output paths, and the compressed extra fields
// with the attributes they carry.  Includes base/, port/, os2/, decode/ and
// archive/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "archive/archive.h"
#include "base/base.h"
#include "decode/decode.h"
#include "os2/os2.h"
#include "port/port.h"

namespace corvix {

// ---- The member being extracted ------------------------------------------------------
struct Member {
    EntryInfo entry{};  // from its central header
    // Its local header: the lengths that place its data, and its time.  Its
    // method, flags, CRC and sizes are those the data is read by: the
    // central entry's, unless the central reading failed and the local
    // header's own gave the central size and CRC.
    LocalHeader local{};
    LocalHeader own_local{};  // the local header's own values (Zip64 sizes applied)
    bool local_reading_differs = false;  // own_local would read the data otherwise (method, length, flags)
    MemberName name{};        // the central name; after mapping, the output path
    ExtraField extra;     // the local header's extra field
    MemberTime time;      // the local DOS time; the UTC time of the central extra field, else the local one
    // After mapping: a directory of the path that is open (a descriptor the
    // path builder keeps), where the path below it starts in `name`, and
    // where its last component starts.
    int anchor_fd = -1;
    size_t below = 0;
    size_t leaf = 0;
    const char *below_anchor() const { return name + below; }
    const char *leaf_name() const { return name + leaf; }
};

// ---- The run's report ----------------------------------------------------------------
// Output an extraction run holds back (a worker writes it while the driver
// goes on), brought out before anything the user sees depends on it.
class HeldOutput {
public:
    // Brings the held output out; false when that ended the run (see
    // Reporter::settle).
    virtual bool settle_held() = 0;

protected:
    ~HeldOutput() = default;
};

// The voice of one extraction run: every message, member line and question
// of the run goes through it, and so do those of the parts the run lends it
// to (the reader, the path builder, the sink, the output context).  A
// message that depends on the held output goes out once it is settled
// (error); the other forms print as they are told, for a caller that
// settled already, or whose message never waited for the held output (a
// line that goes on one already begun, what is said while nothing can be
// held).  The text form is the only one.
class RunReport final : public Reporter, public NoteSink {
public:
    RunReport(const Settings &settings, HeldOutput &held) : RunReport(settings, &held) {}
    // A report with nothing held, for a part used outside a run.
    explicit RunReport(const Settings &settings) : RunReport(settings, nullptr) {}
    RunReport(const RunReport &) = delete;
    RunReport &operator=(const RunReport &) = delete;

    bool settle() override { return held_ == nullptr || held_->settle_held(); }
    // Prints a message to the error stream once the held output is settled
    // (nothing when that ended the run).
    [[gnu::format(printf, 2, 3)]] void error(const char *format, ...);
    // Prints to the error stream at once, the held output left as it is.
    [[gnu::format(printf, 2, 3)]] void error_now(const char *format, ...);
    // A decoder's note: to the error stream at once, as error_now.
    void note(const char *text) override { std::fputs(text, err_); }
    // Prints to standard output at once, the held output left as it is:
    // the member lines, the results of a test, the progress text.
    [[gnu::format(printf, 2, 3)]] void say(const char *format, ...);
    // Asks a question on the error stream (flushed) and reads a reply of at
    // most 8 characters from standard input; false at the end of input.
    // The held output is left as it is: the caller settles it first.
    [[gnu::format(printf, 3, 4)]] bool ask(char (&reply)[9], const char *format, ...);
    // The same for a reply of a line of up to size - 1 characters.
    [[gnu::format(printf, 4, 5)]] bool ask_line(char *line, size_t size, const char *format, ...);
    // Flushes the error stream or standard output (where a message must be
    // seen before what follows it).
    void flush_err() { std::fflush(err_); }
    void flush_out() { std::fflush(out_); }
    // Text of an archive's or user's to print: every control character shown.
    std::string show(const char *text) const { return visible(text, charset_); }

private:
    RunReport(const Settings &settings, HeldOutput *held)
        : err_(settings.io.err), out_(settings.io.out), in_(settings.io.in), charset_(settings.charset),
          held_(held) {}

    FILE *const err_;
    FILE *const out_;
    FILE *const &in_;  // the call's, as it is when a question is asked
    const PrintCharset charset_;
    HeldOutput *const held_;  // null: nothing held
};

// The report a part prints through: the one its run lent it, else (a part
// used outside a run: the command setting the extraction root, a test) one
// of its own over the call's streams, with nothing held.
class LentReport {
public:
    LentReport(RunReport *lent, const Settings &settings)
        : alone_(settings), report_(lent != nullptr ? *lent : alone_) {}
    LentReport(const LentReport &) = delete;
    LentReport &operator=(const LentReport &) = delete;
    RunReport &operator*() const { return report_; }
    RunReport *operator->() const { return &report_; }

private:
    RunReport alone_;
    RunReport &report_;
};

// ---- Output paths ---------------------------------------------------------------------
// Results of the path builder and of mapname.
enum class PathResult {
    ok,
    warn,      // mapped, with a warning written
    skip,      // skip silently (dir exists, not to be created)
    error,     // skip; an error was written
    too_long,  // skip; the path is too long (an error was written)
    no_memory,
    dir_done,       // directory member fully handled
    label_skipped,  // volume label not applied
    stopped,        // the run ended while the path was built: nothing more said or made
};
// The call's result when the extraction root cannot be set: the path
// result's own number (3 for a directory that cannot be made, 10 without
// memory).
Result root_failure_code(PathResult r);

// Paths below the extraction root where something waits to be made (a
// link, made once every member is written): a path being built that
// reaches one has it made first, so that the path meets what the archive
// put there.  `below_root` is the short path, without the root.
class PendingPaths {
public:
    // False when the run ended there (see Reporter::settle).
    virtual bool reached(std::string_view below_root) = 0;

protected:
    ~PendingPaths() = default;
};

// The output path under construction: the extraction root, and the path of
// the current member in two forms: long_path, every component as mapname
// produced it, and short_path, the form created on disk, where each
// component the file system refuses is replaced by its 8.3 name.  The
// directories of short_path are walked as the path grows, each opened
// beneath the one before with no symbolic link followed, so that nothing
// below the root is reached through a link.  One per call; the root lives
// from the command line to the call's end, a path from start_path to
// take_path or the first failure.  Messages go through the report the
// run lends it (see set_reporter; outside a run, to settings.io.err);
// `original` is the member's name as given to mapname.
class PathBuilder {
public:
    PathBuilder() = default;
    ~PathBuilder();
    PathBuilder(const PathBuilder &) = delete;
    PathBuilder &operator=(const PathBuilder &) = delete;

    // Sets the extraction root (text may lose one trailing '/').  A missing
    // root is made when `create` is set; otherwise it stays the root
    // without being made (nothing exists there) and skip is returned.
    PathResult set_root(char *text, bool create, const Settings &settings);
    bool has_root() const { return root_length_ > 0; }
    const char *root() const { return root_path_ != nullptr ? root_path_ : ""; }
    // The root's directory descriptor (the current directory when no root
    // was set), or -1 when the root does not exist.
    int root_directory();

    // The steps of a mapping.  Whether missing directories may be made.
    void set_create_dirs(bool create) { create_dirs_ = create; }
    // What the paths below the root must make before they pass (null: none).
    void set_pending(PendingPaths *pending) { pending_ = pending; }
    // What the messages and the directories made wait for (null: nothing).
    void set_reporter(RunReport *report) { report_ = report; }
    // Begins a path for a name of name_length characters: under the root,
    // or under `prefix` ("/") for a typed absolute name.  label_skipped for
    // a volume label (Linux has none to set).
    PathResult start_path(const char *prefix, size_t name_length, bool absolute_name, bool is_label);
    // Adds a directory component, making it when it is missing.  A
    // symbolic link there is an error.
    PathResult add_dir(const char *component, FileSystemRun &fs, const Settings &settings, const char *original);
    // Adds the file name; a name the file system refuses gets its 8.3 form
    // and waits in pending_long_name.
    PathResult add_name(const char *name, bool is_label, FileSystemRun &fs, const Settings &settings,
                        const char *original);
    // Copies the short path into `out` and ends the path.
    PathResult take_path(MemberName &out, const Settings &settings);
    // Ends the path without taking it.
    void release_paths();
    // Ends the path because the run ended: stopped.
    PathResult stop_path() {
        release_paths();
        return PathResult::stopped;
    }
    // Whether this mapping made a directory.
    bool created_dir() const { return created_dir_; }
    // The directory the path's last component is in (opened now when it
    // was only known to exist; -1 when it cannot be), and that component's
    // offset in the path.
    int directory(FileSystemRun &fs) { return reach(fs, depth_); }
    // The deepest directory of the path that is open already, and where the
    // path below it starts.
    int anchor(size_t *below) const;
    size_t leaf_offset() const { return leaf_offset_; }
    // The directory before the last one added.
    int parent_directory(FileSystemRun &fs) { return reach(fs, depth_ > 0 ? depth_ - 1 : 0); }
    // The length of the root's part of a path.
    size_t root_length() const { return static_cast<size_t>(root_length_); }
    // Where the current path starts (the root, or "/" for a typed absolute
    // name; open for the whole call), and the length of its part of the path.
    int base_directory(size_t *length) const {
        *length = base_length_;
        return base_fd_;
    }

    // Closes the directories kept from earlier paths (a new run starts).
    void forget_directories();

    // Folders this run makes directly in the extraction root (up to
    // HIDDEN_FOLDERS of them) are made under temporary names and take
    // their own when the run ends, so that no file below them has a name
    // before the run is done, whatever ends the process: its files can be
    // made under their names at once, where others are made unnamed and
    // given their names once complete.  Whether the output path `path` is
    // below such a folder (hidden), or is one.
    void hide_new_folders(bool hide) { hide_folders_ = hide; }
    bool below_hidden_folder(const char *path) const;
    // The descriptor of the hidden folder that the output path `path` is
    // below (open until the run ends), with the path below it in *below;
    // -1 when it is below none.
    int hidden_base(const char *path, const char **below) const;
    bool is_hidden_folder(const char *path) const;
    // The folder of `below_root` (a path below the root, its last component
    // excluded: "." for none), opened through no link, a hidden folder's
    // temporary name taken for its own; -1 with errno when it cannot be.
    int open_folder_below_root(const std::string &below_root, FileSystemRun &fs);
    // Gives the hidden folders their names, each unless something has come
    // to stand at it (then it keeps the temporary name, with a message, and
    // RC_DISK is returned).  The run's end, however it ends.
    Result end_hidden_folders(const Settings &settings);

    // Whether nothing stands at the output path `path`: its folder was made
    // by this run, which made nothing under that name in it (what another
    // process may have put there is not known).  False when unsure.
    bool known_free(const char *path) const;
    // Notes that this run makes something at the output path `path`.
    void made(std::string_view path);

    // The long name of a shortened file name, waiting for its file to be
    // closed; empty when none.
    std::string pending_long_name;
    bool long_name_pending = false;

private:
    // The directories of the last path walked, outermost first: their
    // short paths and descriptors.  The next path reuses the ones it shares
    // with it, so that an archive's members, which come directory by
    // directory, open each directory once.
    struct OpenDirectory {
        std::string path;
        int fd;  // -1: known to exist, not opened
        bool pinned = false;  // fd is a hidden folder's (staged_), not this entry's to close
    };
    void release(OpenDirectory &d);
    // A folder made directly in the root under a temporary name, which it
    // keeps until the run ends: until then nothing below it has its name
    // (see end_hidden_folders).  Its descriptor stays open meanwhile.
    struct HiddenFolder {
        std::string path;       // its short path, the root included
        std::string name;       // the name it takes
        char temporary[32];     // the name it has
        int fd;
        int rename_handle;      // its renaming should the process be interrupted
    };
    std::vector<HiddenFolder> hidden_;
    const HiddenFolder *hidden_folder(std::string_view path) const;
    // The hidden folder an output path is below, or null.
    const HiddenFolder *hidden_top(std::string_view path) const;
    // The directory `depth` directories into the current path (0: its base).
    int reach(FileSystemRun &fs, size_t depth);

    std::vector<OpenDirectory> directories_;
    // Directories this run has seen to be real ones.
    std::unordered_set<std::string, StringViewHash, std::equal_to<>> known_;
    // The folders this run made and the names it made in them, by the
    // hashes of their paths (a hash that two paths share only makes one
    // of them unsure).  Cleared together when they grow too large.
    std::unordered_set<size_t> made_folders_, made_names_;
    int base_fd_ = -1;           // where the current path starts: the root, or "/"
    size_t base_length_ = 0;     // the length of its part of the path
    size_t depth_ = 0;           // directories the current path has added
    char *root_path_ = nullptr;  // extraction root ending in '/', or null
    int root_length_ = 0;        // 0: no root
    int root_fd_ = -1;           // the root's descriptor, once opened
    bool root_opened_ = false;   // root_fd_ has been asked for
    int absolute_fd_ = -1;       // "/" for typed absolute names, once opened
    // The paths being built (null between paths), in buffers kept from
    // one path to the next.
    char *long_path_ = nullptr;
    char *long_end_ = nullptr;
    char *short_path_ = nullptr;
    char *short_end_ = nullptr;
    std::unique_ptr<char[]> long_buffer_;
    std::unique_ptr<char[]> short_buffer_;
    size_t buffer_capacity_ = 0;
    size_t leaf_offset_ = 0;     // where the last component starts in short_path
    bool created_dir_ = false;   // a directory was made for the current member
    bool path_shortened_ = false;  // a directory of the current path has its 8.3 name
    size_t name_length_ = 0;     // length of the member name when mapname started
    bool create_dirs_ = false;   // missing directories may be made
    bool below_root_ = false;    // the current path starts at the root
    bool hide_folders_ = false;  // new folders in the root are hidden until the run ends
    bool path_hidden_ = false;   // the current path is below a hidden folder
    long root_name_limit_ = -1;  // the root's file system's name limit when it takes every name (-1: not asked)
    // Whether the path so far takes its last component (see FileSystemRun::name_accepted).
    bool name_accepted(FileSystemRun &fs) const;
    long plain_limit(FileSystemRun &fs);
    PendingPaths *pending_ = nullptr;
    // Tells pending_ that the short path so far is reached; false when the
    // run ended there.
    bool reach_pending() const;
    RunReport *report_ = nullptr;
    // Ends the path because it is too long, with its message.
    PathResult too_long_path(const Settings &settings);
    // Settles report_ before a message or a directory made; false when the
    // run ended there.
    bool settle() const { return report_ == nullptr || report_->settle(); }
};

// A directory member's time, set once everything in it is written.
struct DirectoryTime {
    std::string path;  // below the root, without a trailing '/'
    MemberTime time;
};

// What handling a member's output needs: the call's settings and work space,
// the run's view of the file system, and the path builder.
struct OutputContext {
    const Settings &settings;
    FileSystemRun &fs;
    PathBuilder &paths;
    DecodeWorkspace &work;
    const char *archive_name;  // for messages about the archive
    // Where directory members' times wait for the end of the run; null:
    // they are set at once.
    std::vector<DirectoryTime> *directory_times = nullptr;
    // What waits to be made below the root; null: nothing.
    PendingPaths *pending = nullptr;
    // What the messages wait for; null: nothing.
    RunReport *report = nullptr;
};

// Sets the waiting directory times, deepest directories first.
void set_directory_times(OutputContext &out, std::vector<DirectoryTime> &times);

// Maps member.name to an output path, left in member.name.  A stored name
// (typed_name false) never leaves the extraction root: its leading '/' and
// its "." and ".." components are removed, with warnings, and *cleaned is
// set (the caller raises the archive's result to RC_WARN).  Directory
// members are made here (dir_done).
PathResult map_member_path(OutputContext &out, Member &member, bool typed_name, bool *cleaned);

// ---- Compressed extra fields and attributes ----------------------------------------------
// Expands a compressed extra-field carrier (method, CRC, data) into target.
// RC_OK, RC_WARN (method refused or bad CRC), RC_ERR (bad deflate data),
// RC_MEM3 or RC_MEM4 (does not fit).  Messages go through out.report
// (null: to settings.io.err), the held output left as it is.
Result decompress_extra_block(OutputContext &out, uint8_t *target, uint32_t target_size,
                              const uint8_t *carrier, uint32_t carrier_length);
// Restores the extended attributes that an extra field beginning with an
// extended-attribute block carries, on the open file fd.  Prints
// " (%ld bytes EA's)" unless testing or quieter.
void restore_extended_attributes(OutputContext &out, int fd, const ExtraField &extra);
// Applies to a member's finished output file, through its open descriptor,
// the extended attributes, the long name, the time and the permissions.
void finish_output_file(OutputContext &out, Member &member, int fd);
// The same, but the time and the permissions are only worked out, for the
// caller to set (apply_times_and_mode) before it closes the file.
TimesAndMode prepare_output_file(OutputContext &out, Member &member, int fd);
// Whether prepare_output_file needs nothing of the file (no attributes or
// long name to attach, no status to read), so that the file may be made
// after it, from the plan alone.
bool output_file_prepared_unmade(const OutputContext &ctx, const Member &member);

// ---- The output sink ---------------------------------------------------------------
// Whether a write of the member failed, and what the user answered.
enum class WriteFailure { none, go_on, stop };

// Every decoded byte of a member passes through the sink: it keeps the
// member's CRC-32 and, unless testing, writes the bytes to the member's
// file or to standard output, converting line ends to CR LF for members
// marked for text conversion.  It takes no byte past the member's declared
// size: the decoder is stopped there.  A failed write to a file asks
// whether to go on; a failed write to standard output ends the member with
// a message.
class OutputSink final : public ByteSink {
public:
    // `report`: what the write-error question waits for (null: nothing).
    explicit OutputSink(const Settings &settings, RunReport *report = nullptr)
        : settings_(settings), report_(report) {}
    ~OutputSink();
    OutputSink(const OutputSink &) = delete;
    OutputSink &operator=(const OutputSink &) = delete;

    // Allocates the conversion buffer; false when there is no memory.
    bool allocate();
    // Starts a member of `expected_size` bytes: output to fd (not used when
    // testing), line ends converted when `convert_text`; `name` is shown in
    // the write-error question.
    void begin_member(int fd, bool convert_text, const char *name, uint64_t expected_size);
    // Makes the member begun last keep its bytes in `kept` instead of
    // writing them (a link's target).
    void keep_in(std::string *kept) { kept_ = kept; }
    // Writes what the member kept so far and goes on writing: false, with
    // the question asked, when writing fails.
    bool write_kept();
    // Asks what a failed write of the member `name` asks (see write):
    // whether to go on.
    WriteFailure ask_after_failed_write(const char *name) const;
    bool put(const uint8_t *data, size_t n) override;
    // The same for bytes of a member decoded elsewhere, whose CRC its
    // decoder's thread counted (adopt brings it).
    bool put_counted(const uint8_t *data, size_t n) { return take(data, n, false); }
    // Takes the counts of a member decoded elsewhere, whose kept bytes were
    // put here already (with put_counted): every byte the decoder produced,
    // whether it passed the declared size, and the running CRC of its bytes.
    void adopt(uint64_t produced, bool overflowed, uint32_t running_crc);
    // The CRC-32 of the bytes taken.
    uint32_t crc() const { return ~running_crc_; }
    // The bytes the decoder produced, those past the declared size included.
    uint64_t produced() const { return produced_; }
    // Whether the decoder produced more than the declared size.
    bool overflowed() const { return overflowed_; }
    WriteFailure write_failure() const { return write_failure_; }

private:
    bool take(const uint8_t *data, size_t length, bool count_crc);
    bool write(const uint8_t *data, size_t n);
    bool write_converted(const uint8_t *data, size_t length);
    size_t convert_line_ends(const uint8_t *data, size_t length, uint8_t *out);

    const Settings &settings_;
    RunReport *const report_;
    uint8_t *conversion_ = nullptr;  // 2 * CONVERSION_CHUNK + 1 bytes
    int fd_ = -1;
    const char *name_ = "";
    std::string *kept_ = nullptr;
    uint32_t running_crc_ = 0xFFFFFFFFu;
    uint64_t expected_ = 0;
    uint64_t produced_ = 0;
    bool overflowed_ = false;
    bool convert_ = false;
    bool new_member_ = true;   // cleared by the first converting write
    bool cr_pending_ = false;  // last converted chunk ended with CR
    WriteFailure write_failure_ = WriteFailure::none;
};

// Reads a reply of at most 8 characters into reply (room for 9).  False at
// the end of input.
bool read_reply(FILE *in, char (&reply)[9]);

// ---- Passwords --------------------------------------------------------------------------
// The passwords of one call.  A password the command gave (-P, or the
// environment) is the only one tried.  Without one, the controlling
// terminal is asked, with echo off, when the first encrypted member needs
// a password; the last password that opened a member is tried first on
// each later one, and a member it does not open asks again.  Nothing here
// prints a password; every copy is wiped when it is done with.
class Passwords {
public:
    Passwords() = default;
    Passwords(const Passwords &) = delete;
    Passwords &operator=(const Passwords &) = delete;

    // Takes the command's password (the caller wipes its own copy); false
    // when it is longer than a Secret holds.
    bool give(const char *text, size_t length);
    // Whether an encrypted member may get a password: one was given or has
    // worked, or the terminal can be asked (and its input has not ended).
    bool obtainable();

    // What a password did to the member it was tried on.
    enum class Attempt { opens, wrong, failed };  // failed: the decryption could not be set up
    // What became of a member.
    enum class Outcome {
        opened,     // a password opened it
        incorrect,  // every password tried was wrong
        none,       // none to try: no terminal, or the user gave none
        failed,     // the decryption could not be set up
    };
    // How many passwords a member asks for before it is given up.
    static constexpr int TRIES = 3;
    // Tries passwords on a member with `attempt` until one opens it: the
    // given one alone; else the last that worked, then up to TRIES typed at
    // the terminal, the first asked with "[archive] member password: ".
    // An empty line gives up on the member; the end of input (Ctrl-D) on
    // every later one too.
    template <typename TryPassword>
    Outcome unlock(const char *archive_shown, const char *member_shown, TryPassword attempt);

private:
    enum class Asked { typed, declined, ended };
    Asked ask(const std::string &prompt, Secret &typed);

    Secret current_;  // the given password, or the last that worked
    bool have_current_ = false;
    bool given_ = false;
    bool input_ended_ = false;
    Terminal terminal_;
};

template <typename TryPassword>
Passwords::Outcome Passwords::unlock(const char *archive_shown, const char *member_shown,
                                     TryPassword attempt) {
    bool tried_wrong = false;
    if (have_current_) {
        const Attempt a = attempt(static_cast<const Secret &>(current_));
        if (a != Attempt::wrong) return a == Attempt::opens ? Outcome::opened : Outcome::failed;
        if (given_) return Outcome::incorrect;
        tried_wrong = true;
    }
    Secret typed;
    for (int i = 0; i < TRIES; ++i) {
        if (input_ended_ || !terminal_.available()) break;
        const std::string prompt =
            i == 0 ? std::string("[") + archive_shown + "] " + member_shown + " password: "
                   : std::string("password incorrect--reenter: ");
        const Asked asked = ask(prompt, typed);
        if (asked != Asked::typed) break;
        const Attempt a = attempt(static_cast<const Secret &>(typed));
        if (a == Attempt::failed) return Outcome::failed;
        if (a == Attempt::opens) {
            current_.assign(typed);
            have_current_ = true;
            return Outcome::opened;
        }
        tried_wrong = true;
    }
    return tried_wrong ? Outcome::incorrect : Outcome::none;
}

// ---- The extraction driver ------------------------------------------------------------
// What one call lends the extraction of one archive.
struct ExtractContext {
    const Settings &settings;
    OverwriteMode &overwrite;  // changed by the replies 'A' and 'N'
    ArchiveReader &reader;     // the archive the member source reads
    DecodeWorkspace &work;
    PathBuilder &paths;
    NameDecoder &names;
    Passwords &passwords;
};
// Extracts, tests or pipes the selected members of the archive, as
// `source` gives them.
Result extract_members(ExtractContext &context, MemberSource &source);

}  // namespace corvix
