/*
 * Runs the program under test in two ways, as a child process behind pipes and as a direct call in
 * the test's own process, and hands back its output with its exit status or result code. The child
 * route gives a controlled environment, a time limit and a way to see death by signal; the direct
 * route captures output in temporary files and can also record the tree the call left behind.
 * Around them stand helpers for temporary directories, file contents and sorted listings. Paths
 * are mostly examined without following symbolic links, so a link is seen as itself.
 */
#include "harness.h"
#include "front/front.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace corvix_test {

namespace {

// Children go first because rmdir needs an empty directory. lstat keeps a link to a directory from
// being entered: the link is unlinked and its target stays. A missing path is no error.
void remove_tree(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        // A test may leave a directory without read, write or search permission, which would stop
        // the listing or the removal of its children.
        chmod(path.c_str(), 0700);
        if (DIR *d = opendir(path.c_str())) {
            while (struct dirent *e = readdir(d)) {
                if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
                remove_tree(path + "/" + e->d_name);
            }
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// Appends paths relative to root, unsorted, with a trailing slash on directories. With root "/t"
// and rel "a", it opens "/t/a" and records a file b as "a/b". A link to a directory is recorded
// without a slash and not entered.
void collect(const std::string &root, const std::string &rel, std::vector<std::string> &out) {
    DIR *d = opendir((root + (rel.empty() ? "" : "/" + rel)).c_str());
    if (!d) return;
    while (struct dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        std::string name = rel.empty() ? e->d_name : rel + "/" + e->d_name;
        struct stat st;
        if (lstat((root + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            out.push_back(name + "/");
            collect(root, name, out);
        } else {
            out.push_back(name);
        }
    }
    closedir(d);
}

}  // namespace

TempDir::TempDir() {
    const char *base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/corvix-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer ending in NUL.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() { remove_tree(path_); }

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A dangling symbolic link counts as existing, since lstat looks at the link itself.
bool file_exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_tree(const std::string &root) {
    std::vector<std::string> out;
    collect(root, "", out);
    // readdir promises no order; sorting lets tests compare listings directly.
    std::sort(out.begin(), out.end());
    return out;
}

// Returns an empty string when the directory is missing, also on CI, because ADD_FAILURE records
// the failure without leaving the function.
std::string corpus_dir() {
    const char *override_dir = std::getenv("CORVIX_CORPUS_DIR");
    std::string dir = override_dir && *override_dir ? override_dir : CORVIX_CORPUS;
    struct stat st;
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir;
    // Elsewhere a test skips without the archives; on CI they are part of
    // the run, and their absence fails every test that reads them.
    const char *ci = std::getenv("CI");
    if (ci != nullptr && std::strcmp(ci, "true") == 0)
        ADD_FAILURE() << "CI=true and the real-world archives are missing: " << dir;
    return "";
}

RunResult run_corvix(const std::vector<std::string> &args, const RunOptions &options) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // The child must not keep in_pipe[1]: holding the write end of its own standard input, it
        // would never see end of file there.
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
        // No controlling terminal: a password is never asked of whoever runs the tests.
        setsid();
        // Status 127 stands for a failed chdir as well as a failed execve. _exit skips the exit
        // handlers and stdio buffers inherited from the test process.
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
        std::vector<std::string> env_strings = {"PATH=/usr/bin:/bin", "HOME=/tmp", "LC_ALL=C"};
        for (const char *keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char *v = std::getenv(keep)) env_strings.push_back(std::string(keep) + "=" + v);
        for (const auto &[k, v] : options.env) {
            // The default is removed first, so that an override such as LC_ALL appears once in the
            // environment.
            env_strings.erase(std::remove_if(env_strings.begin(), env_strings.end(),
                                             [&](const std::string &s) { return s.rfind(k + "=", 0) == 0; }),
                              env_strings.end());
            env_strings.push_back(k + "=" + v);
        }
        // Pointers are taken only after env_strings is complete, since growing the vector could
        // move the strings. argv below follows the same order.
        std::vector<char *> envp;
        for (auto &s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_strings = {"corvix"};
        argv_strings.insert(argv_strings.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &s : argv_strings) argv.push_back(s.data());
        argv.push_back(nullptr);
        if (options.child_setup) options.child_setup();
        execve(CORVIX_BINARY, argv.data(), envp.data());
        _exit(127);
    }
    // While the parent held the write ends of the output pipes, its reads would never reach end of
    // file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    // A child may exit before reading all its input; the write then fails with EPIPE instead of
    // killing the test process.
    signal(SIGPIPE, SIG_IGN);

    RunResult result;
    size_t written = 0;
    int in_fd = in_pipe[1];
    if (options.stdin_data.empty()) {
        if (options.close_stdin) {
            close(in_fd);
            in_fd = -1;
        }
    }
    // Blocking calls could deadlock: the parent stuck writing input while the child is stuck
    // writing output that nobody reads.
    fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
    fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
    if (in_fd >= 0) fcntl(in_fd, F_SETFL, O_NONBLOCK);
    bool out_open = true, err_open = true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
    char buf[65536];
    // The loop ends when both output streams are closed, not when the child exits, so output still
    // in the pipes is collected.
    while (out_open || err_open) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            result.timed_out = true;
            break;
        }
        std::vector<pollfd> fds;
        if (out_open) fds.push_back({out_pipe[0], POLLIN, 0});
        if (err_open) fds.push_back({err_pipe[0], POLLIN, 0});
        // Once all input is written the descriptor is left out, as a writable pipe would make poll
        // return at once each time. The 100 ms wait lets a silent child still meet the deadline.
        if (in_fd >= 0 && written < options.stdin_data.size()) fds.push_back({in_fd, POLLOUT, 0});
        poll(fds.data(), fds.size(), 100);
        for (auto &p : fds) {
            if (p.fd == in_fd) {
                if (p.revents & (POLLOUT | POLLERR | POLLHUP)) {
                    ssize_t n = write(in_fd, options.stdin_data.data() + written, options.stdin_data.size() - written);
                    if (n > 0) written += static_cast<size_t>(n);
                    if (n < 0 || written == options.stdin_data.size()) {
                        // Without close_stdin the pipe stays open after the last byte, so the
                        // child finds no end of input until the loop is over.
                        if (options.close_stdin || n < 0) {
                            close(in_fd);
                            in_fd = -1;
                        }
                    }
                }
                continue;
            }
            // POLLHUP can come while bytes are still buffered, so a stream counts as closed only
            // when read returns 0 or fails with something other than EAGAIN.
            if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(p.fd, buf, sizeof buf);
            if (n > 0) {
                (p.fd == out_pipe[0] ? result.out : result.err).append(buf, static_cast<size_t>(n));
            } else if (n == 0 || (n < 0 && errno != EAGAIN)) {
                (p.fd == out_pipe[0] ? out_open : err_open) = false;
            }
        }
    }
    // This must precede waitpid, or a child still waiting for input could block it forever.
    if (in_fd >= 0) close(in_fd);
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

// Support depends on the file system holding dir, so it is tried on a real file, which is removed
// again.
bool user_xattrs_supported(const std::string &dir) {
    const std::string probe = dir + "/.xattr-probe";
    write_file(probe, "");
    const bool ok = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    unlink(probe.c_str());
    return ok;
}

// An empty result means either an empty value or a failure; only *error, 0 or the errno, tells
// them apart.
std::string get_attribute(const std::string &path, const std::string &name, int *error) {
    std::vector<char> value(70000);
    const ssize_t n = getxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (error != nullptr) *error = n < 0 ? errno : 0;
    return n < 0 ? std::string() : std::string(value.data(), static_cast<size_t>(n));
}

struct tm local_mtime(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) throw std::runtime_error("stat " + path);
    struct tm t;
    localtime_r(&st.st_mtime, &t);
    return t;
}

CapturedStream::CapturedStream() : file_(std::tmpfile()) {
    if (file_ == nullptr) throw std::runtime_error("tmpfile failed");
}

CapturedStream::~CapturedStream() { std::fclose(file_); }

std::string CapturedStream::take() {
    std::fflush(file_);
    std::string text;
    std::rewind(file_);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, n);
    // ftruncate does not move the file position. After taking 10 bytes, the next write would
    // otherwise start at offset 10, behind 10 zero bytes.
    std::rewind(file_);
    if (ftruncate(fileno(file_), 0) != 0) throw std::runtime_error("cannot empty the captured stream");
    return text;
}

CallOutcome call_in_process(const std::vector<std::string> &words, const std::string &input,
                            const std::string &out_dir, bool one_stream) {
    std::vector<std::vector<char>> storage;
    storage.emplace_back(std::vector<char>{'c', 'o', 'r', 'v', 'i', 'x', '\0'});
    // The range runs one past size() to copy the NUL. Two words give three stored strings, so argc
    // is 3 while argv holds four pointers with the closing null.
    for (const std::string &w : words) storage.emplace_back(w.c_str(), w.c_str() + w.size() + 1);
    std::vector<char *> argv;
    for (auto &s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);

    CapturedStream out, err;
    corvix::Streams streams;
    streams.out = out.get();
    // Sharing one stream keeps the order in which output and messages were written; o.err is then
    // empty.
    streams.err = one_stream ? out.get() : err.get();
    streams.in = std::fopen(input.c_str(), "r");
    CallOutcome o;
    o.result = corvix::run_call(static_cast<int>(storage.size()), argv.data(), streams);
    if (streams.in != nullptr) std::fclose(streams.in);
    o.out = out.take();
    o.err = err.take();
    if (!out_dir.empty())
        for (const std::string &name : list_tree(out_dir)) {
            // Directories get empty contents, their trailing slash marking them.
            o.files.emplace_back(name, name.back() == '/' ? "" : read_file(out_dir + "/" + name));
            struct stat st {};
            // A stamp holds name, permission bits in decimal and modification time: mode 0644 at
            // 100 s and 5 ns reads "a.txt 420 100.5", the nanoseconds being unpadded.
            if (name.back() != '/' && lstat((out_dir + "/" + name).c_str(), &st) == 0)
                o.stamps.push_back(name + " " + std::to_string(st.st_mode & 07777) + " " +
                                   std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec));
        }
    return o;
}

}  // namespace corvix_test
