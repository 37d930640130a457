// The held output of a small member, written on whichever thread claims it
// first (see held_writer.h).
#include "extract/held_writer.h"

#include <cerrno>
#include <chrono>

#include "extract/extract.h"

namespace corvix {

namespace {
// How long a worker that wrote a member's output watches for the next.
constexpr std::chrono::microseconds WRITE_WATCH{200};
// How long the driver waits for a worker's write before it sleeps.
constexpr std::chrono::microseconds WRITE_WAIT{100};

inline void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Spins until `ready` holds or `limit` has passed; whether it holds.
template <class Ready>
bool spin_until(Ready ready, std::chrono::microseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        for (int i = 0; i < 16; ++i) pause_briefly();
    }
    return true;
}
}  // namespace

void HeldWriter::write_later(int fd, const uint8_t *data, size_t size, MakeFile make, PlaceFile place,
                             void *context) {
    fd_ = fd;
    data_ = data;
    size_ = size;
    make_ = make;
    place_ = place;
    context_ = context;
    state_.store(QUEUED, std::memory_order_release);
    // A worker that is awake takes it up at its next turn (or the driver
    // does, when it needs the outcome first): waking one for every small
    // member would cost the driver more than the write.  Only when all
    // sleep is one woken.
    bool wake_worker = false;
    {
        std::lock_guard<std::mutex> lock(crew_.mutex);
        if (crew_.idle == crew_.threads.size() && crew_.idle > crew_.woken) {
            ++crew_.woken;
            wake_worker = true;
        }
    }
    if (wake_worker) crew_.work_ready.notify_one();
}

void HeldWriter::write_now() {
    made_ = true;
    placed_ = 0;
    if (make_ != nullptr) {
        fd_ = make_(context_);
        if (fd_ < 0) {
            made_ = false;
            complete_ = false;
            error_ = errno;
            return;
        }
    }
    errno = 0;
    complete_ = write_fd(fd_, data_, size_) == size_;
    error_ = complete_ ? 0 : errno;
    if (complete_ && place_ != nullptr) placed_ = place_(context_);
}

bool HeldWriter::write_if_queued() {
    int queued = QUEUED;
    if (state_.load(std::memory_order_relaxed) != QUEUED ||
        !state_.compare_exchange_strong(queued, CLAIMED, std::memory_order_acquire))
        return false;
    write_now();
    // Sequentially consistent, as wake() needs: the waiting count is read
    // after it.
    state_.store(DONE);
    crew_.wake();
    return true;
}

bool HeldWriter::watch_for_next(std::unique_lock<std::mutex> &lock) {
    if (watcher_.exchange(true)) return false;
    lock.unlock();
    spin_until([this] { return queued(); }, WRITE_WATCH);
    watcher_ = false;
    lock.lock();
    return true;
}

bool HeldWriter::written(int *error, bool *made, int *placed) {
    int queued = QUEUED;
    if (state_.compare_exchange_strong(queued, CLAIMED, std::memory_order_acquire)) {
        write_now();
    } else if (queued == CLAIMED) {
        // A worker writes it: a few microseconds for a small member, less
        // than going to sleep and being woken would take.
        const auto done = [this] { return state_.load(std::memory_order_acquire) == DONE; };
        if (!spin_until(done, WRITE_WAIT)) {
            std::unique_lock<std::mutex> lock(crew_.mutex);
            while (!done()) crew_.wait(lock, done);
        }
    }
    state_.store(NONE, std::memory_order_relaxed);
    *error = error_;
    if (made != nullptr) *made = made_;
    if (placed != nullptr) *placed = placed_;
    return complete_;
}

}  // namespace corvix
