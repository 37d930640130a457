// The signal handling of running calls.  The handlers are process-wide, the
// calls are not: a count of the calls running decides when the handlers go
// in and when the ones found before them come back.
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "port/port.h"

namespace corvix {

namespace {

const char segv_message[] = "error:  zipfile probably corrupt (segmentation violation)\n";

void fatal_signal_handler(int signal_number) {
    if (signal_number == SIGSEGV) {
        // Only async-signal-safe calls here.
        ssize_t ignored = write(2, segv_message, sizeof segv_message - 1);
        (void)ignored;
        _exit(3);
    }
    // An interrupted run must not look like a success to the parent: take
    // the default action and raise the signal again.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(signal_number, &dfl, nullptr);
    raise(signal_number);
}

constexpr int HANDLED[] = {SIGINT, SIGTERM, SIGSEGV};
constexpr int HANDLED_COUNT = sizeof HANDLED / sizeof HANDLED[0];

// The signal bookkeeping shared by every call of the process: how many
// calls run, and what each signal's action was before the first of them.
// Guarded by `lock`.
struct SignalBook {
    std::mutex lock;
    int running = 0;
    bool installed[HANDLED_COUNT] = {};
    struct sigaction previous[HANDLED_COUNT];
};

SignalBook &book() {
    // Never destroyed: a call may still end while the process exits.
    static SignalBook *b = new SignalBook;
    return *b;
}

}  // namespace

SignalScope::SignalScope() {
    SignalBook &b = book();
    std::lock_guard<std::mutex> guard(b.lock);
    if (b.running++ > 0) return;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = fatal_signal_handler;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < HANDLED_COUNT; ++i) {
        b.installed[i] = false;
        if (sigaction(HANDLED[i], nullptr, &b.previous[i]) != 0) continue;
        // A signal the caller ignores stays ignored.
        if (!(b.previous[i].sa_flags & SA_SIGINFO) && b.previous[i].sa_handler == SIG_IGN) continue;
        b.installed[i] = sigaction(HANDLED[i], &action, nullptr) == 0;
    }
}

SignalScope::~SignalScope() {
    SignalBook &b = book();
    std::lock_guard<std::mutex> guard(b.lock);
    if (--b.running > 0) return;
    for (int i = 0; i < HANDLED_COUNT; ++i)
        if (b.installed[i]) sigaction(HANDLED[i], &b.previous[i], nullptr);
}

}  // namespace corvix
