// The shipped library: one exported symbol, no archive signatures in its
// image, every call starting from the defaults, and an interrupted run
// reported as interrupted.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include <functional>

#include "corvix.h"
#include "harness.h"
#include "zip_builder.h"

using namespace corvix_test;

namespace {

std::string command_output(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

TEST(Library, ExportsExactlyCorvix) {
    if (system("command -v nm >/dev/null 2>&1") != 0) GTEST_SKIP() << "nm is not installed";
    const std::string out = command_output("nm -D --defined-only '" CORVIX_LIBRARY "'");
    std::vector<std::string> names;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(start, end - start);
        const size_t space = line.rfind(' ');
        if (!line.empty()) names.push_back(space == std::string::npos ? line : line.substr(space + 1));
        start = end + 1;
    }
    EXPECT_EQ(names, std::vector<std::string>{"Corvix"}) << out;
}

TEST(Library, ImageHoldsNoArchiveSignature) {
    const std::string image = read_file(CORVIX_LIBRARY);
    ASSERT_GT(image.size(), 1000u);
    for (const char third : {'\x03', '\x01', '\x05'}) {
        const std::string signature = {'P', 'K', third, static_cast<char>(third + 1)};
        EXPECT_EQ(image.find(signature), std::string::npos) << int(third);
    }
}

// Runs Corvix in this process with standard output sent to `out_path`.
int call_corvix(const std::vector<std::string> &words, const std::string &out_path) {
    std::vector<std::vector<char>> storage;
    std::vector<char *> argv;
    for (const std::string &w : words) storage.emplace_back(w.c_str(), w.c_str() + w.size() + 1);
    for (auto &s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    const int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    close(fd);
    const int r = Corvix(static_cast<int>(words.size()), argv.data());
    std::fflush(stdout);
    return r;
}

// Two calls in one process: the second must not inherit the first's
// options or member lists.
TEST(Library, SecondCallStartsFromTheDefaults) {
    TempDir dir;
    ZipBuilder zb;
    zb.add("a", "1");
    zb.add("b", "22");
    const std::string arc = zb.write(dir.file("two.zip"));
    const std::string first = dir.file("first.txt"), second = dir.file("second.txt"), third = dir.file("third.txt");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int r1 = call_corvix({"corvix", "-lqqC", arc, "A"}, first);
        const int r2 = call_corvix({"corvix", "-l", arc}, second);
        const int r3 = call_corvix({"corvix", "-l", arc, "-d", "out"}, third);  // a -d after a call with none
        _exit(r1 == 0 && r2 == 0 && r3 == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(first), "      1  03-07-95  12:30   a\n");
    const std::string full = "Archive:  " + arc + "\n"
                             " Length    Date    Time    Name\n"
                             " ------    ----    ----    ----\n"
                             "      1  03-07-95  12:30   a\n"
                             "      2  03-07-95  12:30   b\n"
                             " ------                    -------\n"
                             "      3                    2      \n";
    EXPECT_EQ(read_file(second), full);
    EXPECT_EQ(read_file(third), full);
}

// A run that waits (here: opening an archive that is a FIFO without a
// writer) and is then asked to terminate ends by that signal, not with 0.
TEST(Library, TerminationRequestIsNotReportedAsSuccess) {
    TempDir dir;
    const std::string fifo = dir.file("fifo.zip");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const int signal_number : {SIGTERM, SIGINT}) {
        RunOptions opt;
        opt.timeout_seconds = 20;
        opt.child_setup = [signal_number] {
            const pid_t target = getpid();
            if (fork() == 0) {
                usleep(300000);
                kill(target, signal_number);
                _exit(0);
            }
        };
        RunResult r = run_corvix({"-l", fifo}, opt);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, -1) << signal_number;
        EXPECT_EQ(r.signal, signal_number);
    }
}

// Handlers of the host's own, told apart by their addresses.
void host_interrupt(int) {}
void host_termination(int) {}
void host_violation(int) {}

bool handler_is(int signal_number, void (*handler)(int)) {
    struct sigaction current;
    sigaction(signal_number, nullptr, &current);
    return !(current.sa_flags & SA_SIGINFO) && current.sa_handler == handler;
}

// Runs `body` in a child process; its exit status is the test's verdict.
int in_child(const std::function<bool()> &body) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) _exit(body() ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(Library, CallerHandlersAreBackAfterACall) {
    TempDir dir;
    ZipBuilder zb;
    zb.add("a", "1");
    const std::string arc = zb.write(dir.file("a.zip"));
    const std::string out = dir.file("out.txt");
    EXPECT_EQ(in_child([&] {
                  signal(SIGINT, host_interrupt);
                  signal(SIGTERM, host_termination);
                  signal(SIGSEGV, host_violation);
                  const bool listed = call_corvix({"corvix", "-l", arc}, out) == 0;
                  return listed && handler_is(SIGINT, host_interrupt) && handler_is(SIGTERM, host_termination) &&
                         handler_is(SIGSEGV, host_violation);
              }),
              0);
}

// A run started with interrupts ignored keeps ignoring them; a termination
// request still ends it by that signal.
TEST(Library, IgnoredInterruptStaysIgnored) {
    TempDir dir;
    const std::string fifo = dir.file("fifo.zip");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    RunOptions opt;
    opt.timeout_seconds = 20;
    opt.child_setup = [] {
        signal(SIGINT, SIG_IGN);
        const pid_t target = getpid();
        if (fork() == 0) {
            usleep(300000);
            kill(target, SIGINT);
            usleep(500000);
            kill(target, SIGTERM);
            _exit(0);
        }
    };
    RunResult r = run_corvix({"-l", fifo}, opt);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.signal, SIGTERM);
}

// The handlers go in with the first running call and the host's come back
// with the last: a call that ends while another runs leaves them in place.
TEST(Library, HandlersStayWhileAnyCallRuns) {
    TempDir dir;
    ZipBuilder zb;
    zb.add("a", "1");
    const std::string arc = zb.write(dir.file("a.zip"));
    const std::string fifo = dir.file("fifo.zip");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string out = dir.file("out.txt");
    EXPECT_EQ(in_child([&] {
                  signal(SIGTERM, host_termination);
                  std::fflush(stdout);
                  const int null_fd = open("/dev/null", O_WRONLY);
                  dup2(null_fd, 1);
                  dup2(null_fd, 2);
                  // This call waits in opening the FIFO until a writer comes.
                  std::thread waiting([&] {
                      std::string w0 = "corvix", w1 = "-l", w2 = fifo;
                      char *argv[] = {w0.data(), w1.data(), w2.data(), nullptr};
                      Corvix(3, argv);
                  });
                  bool installed = false;
                  for (int i = 0; i < 200 && !installed; ++i) {
                      usleep(10000);
                      installed = !handler_is(SIGTERM, host_termination);
                  }
                  std::string w0 = "corvix", w1 = "-tqq", w2 = arc;
                  char *argv[] = {w0.data(), w1.data(), w2.data(), nullptr};
                  const bool tested = Corvix(3, argv) == 0;
                  const bool kept = !handler_is(SIGTERM, host_termination);
                  // A writer that closes at once: the waiting call finds no archive and ends.
                  close(open(fifo.c_str(), O_WRONLY));
                  waiting.join();
                  return installed && tested && kept && handler_is(SIGTERM, host_termination);
              }),
              0);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The words of CORVIX belong to the call that merged them: many calls with
// the variable set leave the heap as they found it.
TEST(Library, RepeatedCallsKeepTheHeapFlat) {
    TempDir dir;
    ZipBuilder zb;
    zb.add("a", "1");
    const std::string arc = zb.write(dir.file("a.zip"));
    EXPECT_EQ(in_child([&] {
                  setenv("CORVIX", "-qq -C", 1);
                  const int null_fd = open("/dev/null", O_WRONLY);
                  dup2(null_fd, 1);
                  dup2(null_fd, 2);
                  const auto calls = [&](int n) {
                      for (int i = 0; i < n; ++i) {
                          std::string w0 = "corvix", w1 = "-t", w2 = arc;
                          char *argv[] = {w0.data(), w1.data(), w2.data(), nullptr};
                          if (Corvix(3, argv) != 0) return false;
                      }
                      return true;
                  };
                  if (!calls(100)) return false;
                  const size_t before = mallinfo2().uordblks;
                  if (!calls(3000)) return false;
                  const size_t after = mallinfo2().uordblks;
                  return after < before + 16 * 1024;
              }),
              0);
}
#endif

}  // namespace
