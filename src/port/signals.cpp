// The signal handling of running calls.  The handlers are process-wide, the
// calls are not: a count of the calls running decides when the handlers go
// in and when the ones found before them come back.  The files that an
// interrupt must not leave behind (temporary names of output files), and
// the folders that must take their names then, are listed where the
// handler finds them.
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

// What the handler does should the process end by a signal, slot by
// slot.  A slot is claimed by moving its state from FREE to FILLING, then
// ARMED once its fields are written; the handler reads only ARMED slots.
// The slots' room is not touched until a slot is used.  A list is never
// destroyed: a handler may run while the process exits.
constexpr int FREE = 0, FILLING = 1, ARMED = 2;
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads the slots' states");

template <typename Entry, int Slots>
class ArmedList {
public:
    ArmedList() {
        for (std::atomic<int> &s : state_) s.store(FREE, std::memory_order_relaxed);
    }
    // Claims a free slot and lets `fill` write its entry: the slot's
    // handle, or -1 when none is free.
    template <typename Fill>
    int arm(Fill fill) {
        for (int i = 0; i < Slots; ++i) {
            int expected = FREE;
            if (!state_[i].compare_exchange_strong(expected, FILLING, std::memory_order_acquire)) continue;
            fill(entries_[i]);
            state_[i].store(ARMED, std::memory_order_release);
            return i;
        }
        return -1;
    }
    void disarm(int handle) {
        if (handle >= 0 && handle < Slots) state_[handle].store(FREE, std::memory_order_release);
    }
    // Only async-signal-safe calls in `act`.
    template <typename Act>
    void for_each_armed(Act act) {
        for (int i = 0; i < Slots; ++i)
            if (state_[i].load(std::memory_order_acquire) == ARMED) act(entries_[i]);
    }

private:
    std::atomic<int> state_[Slots];
    Entry entries_[Slots];
};

// The files to remove: temporary names of output files.
constexpr size_t REMOVAL_NAME_MAX = 4096;  // a path of Linux, and its NUL
struct Removal {
    int dir_fd;
    char path[REMOVAL_NAME_MAX];
};
using RemovalList = ArmedList<Removal, 64>;

RemovalList &removals() {
    static RemovalList *list = new RemovalList;
    return *list;
}

// The folders to rename: folders made under temporary names that take
// their own once the run is done.
constexpr size_t RENAME_NAME_MAX = 256;  // a name of Linux, and its NUL
struct Rename {
    int dir_fd;
    char from[RENAME_NAME_MAX];
    char to[RENAME_NAME_MAX];
};
using RenameList = ArmedList<Rename, 64>;

RenameList &renames() {
    static RenameList *list = new RenameList;
    return *list;
}

// After the removals: what the folders hold is complete then.  Only
// async-signal-safe calls here.
void end_armed() {
    removals().for_each_armed([](const Removal &r) { remove_beneath(r.dir_fd, r.path); });
    renames().for_each_armed([](const Rename &r) { rename_without_replacing(r.dir_fd, r.from, r.to); });
}

void fatal_signal_handler(int signal_number) {
    end_armed();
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

int arm_removal(int dir_fd, const char *path) {
    static_assert(REMOVAL_NAME_MAX >= PATH_BUFFER, "an armed path fits the removal's buffer");
    if (std::strlen(path) >= REMOVAL_NAME_MAX) return -1;
    return removals().arm([&](Removal &r) {
        r.dir_fd = dir_fd;
        std::strcpy(r.path, path);
    });
}

void disarm_removal(int handle) { removals().disarm(handle); }

int arm_rename(int dir_fd, const char *from, const char *to) {
    if (std::strlen(from) >= RENAME_NAME_MAX || std::strlen(to) >= RENAME_NAME_MAX) return -1;
    return renames().arm([&](Rename &r) {
        r.dir_fd = dir_fd;
        std::strcpy(r.from, from);
        std::strcpy(r.to, to);
    });
}

void disarm_rename(int handle) { renames().disarm(handle); }

}  // namespace corvix
