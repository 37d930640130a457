// Test support: run the corvix command as a child process, temporary
// directories, and small file helpers.
#pragma once

#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/base.h"

namespace corvix_test {

struct RunResult {
    int status = -1;         // exit status, or -1 when killed by a signal
    int signal = 0;          // the signal that ended the child, or 0
    bool timed_out = false;  // the child was killed after the time limit
    std::string out;
    std::string err;
};

struct RunOptions {
    std::string stdin_data;
    bool close_stdin = true;                                 // EOF after stdin_data
    std::vector<std::pair<std::string, std::string>> env;   // added to the base environment
    std::string cwd;                                         // working directory, or "" to inherit
    std::function<void()> child_setup;                       // runs in the child before exec
    int timeout_seconds = 60;
};

// Runs corvix with the arguments (argv[0] is supplied), in a session of its
// own, without a controlling terminal.  The base environment has PATH,
// HOME and LC_ALL=C, and neither CORVIX nor CORVIXOPT (nor CORVIX_PASSWORD).
RunResult run_corvix(const std::vector<std::string> &args, const RunOptions &options = {});
// Options that run corvix with `threads` threads (CORVIX_THREADS).
inline RunOptions on_threads(const char *threads) {
    RunOptions options;
    options.env.emplace_back("CORVIX_THREADS", threads);
    return options;
}

// How often `part` occurs in `text` (overlapping occurrences counted).
inline size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The line -t gives a member that passes (a name of up to 22 characters).
inline std::string tested_ok(const std::string &name) {
    std::string line = "    testing: " + name;
    if (line.size() < 13 + 22) line.resize(13 + 22, ' ');
    return line + "   OK\n";
}

// A fresh directory, removed with everything in it when the object ends.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void write_file(const std::string &path, const std::string &bytes);
std::string read_file(const std::string &path);
bool file_exists(const std::string &path);
// Names of the entries of a directory tree, relative, sorted ("a/", "a/b").
std::vector<std::string> list_tree(const std::string &root);

// The folder of the real-world archives, or "" when it is absent (then, with
// CI=true in the environment, a failure of the calling test as well).
std::string corpus_dir();

// Whether files in `dir` take "user." extended attributes.
bool user_xattrs_supported(const std::string &dir);
// The value of an extended attribute, "" when it cannot be read (then
// *error, when given, holds the errno value, else 0).
std::string get_attribute(const std::string &path, const std::string &name, int *error = nullptr);

// A file's modification time, broken down in local time.
struct tm local_mtime(const std::string &path);

// What a call of the library in this process gave: its result, what it
// wrote on each stream, and the files it left in its extraction directory.
struct CallOutcome {
    int result = -1;
    std::string out, err;
    std::vector<std::pair<std::string, std::string>> files;  // name, contents ("" for a folder)
    // Each file's (not folder's) permissions and modification time, as
    // "name mode seconds.nanoseconds"; left out of ==, since a folder made
    // for a member takes the time it was made.
    std::vector<std::string> stamps;

    bool operator==(const CallOutcome &o) const {
        return result == o.result && out == o.out && err == o.err && files == o.files;
    }
};
// Calls the library in this process with streams of its own: the words
// after the program's name; standard input read from the file `input`;
// messages written to the output stream as well when `one_stream`; the
// files below `out_dir` collected afterwards (unless it is "").
CallOutcome call_in_process(const std::vector<std::string> &words, const std::string &input,
                            const std::string &out_dir = "", bool one_stream = false);

// A stream the code under test writes to, read back as text.
class CapturedStream {
public:
    CapturedStream();
    ~CapturedStream();
    CapturedStream(const CapturedStream &) = delete;
    CapturedStream &operator=(const CapturedStream &) = delete;
    FILE *get() const { return file_; }
    // Everything written since the last take; the stream starts empty again.
    std::string take();

private:
    FILE *file_;
};

// Settings whose standard output and error stream are the captured streams.
inline corvix::Settings captured_settings(const CapturedStream &out, const CapturedStream &err) {
    corvix::Settings settings;
    settings.io.out = out.get();
    settings.io.err = err.get();
    return settings;
}

}  // namespace corvix_test
