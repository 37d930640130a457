// The held output of a small member, written on a worker while the driver
// makes the next member's file (see prefetch.h for where it fits).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "extract/worker_crew.h"

namespace corvix {

// One write at a time: the driver hands it over (write_later) and takes
// its outcome (written) before it prints, asks or makes anything more;
// whichever thread claims it first, a worker or the driver, does it.
//
// State:
//   state_          (atomic) none -> queued (the driver) -> claimed (the
//                   thread that does it) -> done -> none (the driver, in
//                   written).  The claim is a compare-and-swap, so the
//                   write is done once.
//   watcher_        (atomic) a worker spins a moment for the next write;
//                   one at a time.
//   fd_ .. context_ what to write: the driver's until it queues them, then
//                   the claiming thread's until it is done.
//   made_ .. error_ the outcome: the claiming thread's until done, then the
//                   driver's.
class HeldWriter {
public:
    using MakeFile = int (*)(void *context);
    using PlaceFile = int (*)(void *context);

    explicit HeldWriter(WorkerCrew &crew) : crew_(crew) {}
    HeldWriter(const HeldWriter &) = delete;
    HeldWriter &operator=(const HeldWriter &) = delete;

    // The driver's side: see Prefetcher::write_later and written.
    void write_later(int fd, const uint8_t *data, size_t size, MakeFile make, PlaceFile place, void *context);
    bool written(int *error, bool *made, int *placed);

    // The workers' side.  Whether a write waits for a thread (a hint, read
    // without the lock).
    bool queued() const { return state_.load(std::memory_order_relaxed) == QUEUED; }
    // Does the write handed over when no thread has begun it (called
    // without the lock); whether it did.
    bool write_if_queued();
    // Spins a moment, the lock let go meanwhile, for the driver's next
    // write, unless another worker watches already; whether it watched.
    bool watch_for_next(std::unique_lock<std::mutex> &lock);

private:
    enum State { NONE, QUEUED, CLAIMED, DONE };
    void write_now();

    WorkerCrew &crew_;
    std::atomic<int> state_{NONE};
    std::atomic<bool> watcher_{false};
    int fd_ = -1;
    const uint8_t *data_ = nullptr;
    size_t size_ = 0;
    MakeFile make_ = nullptr;
    PlaceFile place_ = nullptr;
    void *context_ = nullptr;
    bool made_ = false;
    int placed_ = 0;
    bool complete_ = false;
    int error_ = 0;
};

}  // namespace corvix
