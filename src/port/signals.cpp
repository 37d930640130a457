// The signal handling of running calls.  The handlers are process-wide, the
// calls are not: a count of the calls running decides when the handlers go
// in and when the ones found before them come back.  The files that an
// interrupt must not leave behind (temporary names of output files) are
// listed where the handler finds them.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>

#include "port/port.h"

namespace corvix {

namespace {

const char segv_message[] = "error:  zipfile probably corrupt (segmentation violation)\n";

// The files to remove should the process end by a signal.  A slot is
// claimed by moving its state from FREE to FILLING, then ARMED once its
// directory and path are written; the handler reads only ARMED slots.  The
// paths' room is not touched until a slot is used.
constexpr int REMOVAL_SLOTS = 64;
constexpr int FREE = 0, FILLING = 1, ARMED = 2;
constexpr size_t REMOVAL_NAME_MAX = 4096;  // a path of Linux, and its NUL
struct RemovalList {
    RemovalList() {
        for (std::atomic<int> &s : state) s.store(FREE, std::memory_order_relaxed);
    }
    std::atomic<int> state[REMOVAL_SLOTS];
    int dir_fd[REMOVAL_SLOTS];
    char path[REMOVAL_SLOTS][REMOVAL_NAME_MAX];
};
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads the slots' states");

RemovalList &removals() {
    // Never destroyed: a handler may run while the process exits.
    static RemovalList *list = new RemovalList;
    return *list;
}

// The folders to rename should the process end by a signal: folders made
// under temporary names that take their own once the run is done.  Slots
// are claimed as the removals' are.
constexpr int RENAME_SLOTS = 64;
constexpr size_t RENAME_NAME_MAX = 256;  // a name of Linux, and its NUL
struct RenameList {
    RenameList() {
        for (std::atomic<int> &s : state) s.store(FREE, std::memory_order_relaxed);
    }
    std::atomic<int> state[RENAME_SLOTS];
    int dir_fd[RENAME_SLOTS];
    char from[RENAME_SLOTS][RENAME_NAME_MAX];
    char to[RENAME_SLOTS][RENAME_NAME_MAX];
};

RenameList &renames() {
    // Never destroyed: a handler may run while the process exits.
    static RenameList *list = new RenameList;
    return *list;
}

// Only async-signal-safe calls here.
void remove_armed_files() {
    RemovalList &list = removals();
    for (int i = 0; i < REMOVAL_SLOTS; ++i)
        if (list.state[i].load(std::memory_order_acquire) == ARMED) remove_beneath(list.dir_fd[i], list.path[i]);
}

// Only async-signal-safe calls here.  After the removals: what the folders
// hold is complete then.
void rename_armed_folders() {
    RenameList &list = renames();
    for (int i = 0; i < RENAME_SLOTS; ++i)
        if (list.state[i].load(std::memory_order_acquire) == ARMED)
            rename_without_replacing(list.dir_fd[i], list.from[i], list.to[i]);
}

void fatal_signal_handler(int signal_number) {
    remove_armed_files();
    rename_armed_folders();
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
    removals();  // the lists exist before any handler can look at them
    renames();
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

namespace {

// Claims a FREE slot of `states` (FILLING), lets `fill` write its fields,
// and arms it; its index, or -1 when none is free.
template <typename Fill>
int arm_slot(std::atomic<int> *states, int count, Fill fill) {
    for (int i = 0; i < count; ++i) {
        int expected = FREE;
        if (!states[i].compare_exchange_strong(expected, FILLING, std::memory_order_acquire)) continue;
        fill(i);
        states[i].store(ARMED, std::memory_order_release);
        return i;
    }
    return -1;
}

}  // namespace

int arm_removal(int dir_fd, const char *path) {
    static_assert(REMOVAL_NAME_MAX >= PATH_BUFFER, "an armed path fits the removal's buffer");
    if (std::strlen(path) >= REMOVAL_NAME_MAX) return -1;
    RemovalList &list = removals();
    return arm_slot(list.state, REMOVAL_SLOTS, [&](int i) {
        list.dir_fd[i] = dir_fd;
        std::strcpy(list.path[i], path);
    });
}

void disarm_removal(int handle) {
    if (handle >= 0 && handle < REMOVAL_SLOTS) removals().state[handle].store(FREE, std::memory_order_release);
}

int arm_rename(int dir_fd, const char *from, const char *to) {
    if (std::strlen(from) >= RENAME_NAME_MAX || std::strlen(to) >= RENAME_NAME_MAX) return -1;
    RenameList &list = renames();
    return arm_slot(list.state, RENAME_SLOTS, [&](int i) {
        list.dir_fd[i] = dir_fd;
        std::strcpy(list.from[i], from);
        std::strcpy(list.to[i], to);
    });
}

void disarm_rename(int handle) {
    if (handle >= 0 && handle < RENAME_SLOTS) renames().state[handle].store(FREE, std::memory_order_release);
}

}  // namespace corvix
