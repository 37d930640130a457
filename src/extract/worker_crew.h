// The worker threads the prefetcher's parts share, and the one lock and
// the waiting that tie them to the driver (see prefetch.h for who does
// what, in what order).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace corvix {

// One lock guards the state of every part (decode_ahead.h,
// file_finisher.h, held_writer.h) that is not atomic: a worker goes from
// one part's work to another's without letting it go, and the driver's
// waits watch several parts at once.
//
// State, all of it guarded by `mutex` unless said otherwise:
//   threads     the workers; filled by the constructor before the driver
//               hands over anything, joined by the prefetcher's
//               destructor.  Its size is read without the lock.
//   idle        workers waiting on work_ready.
//   woken       of them, those notified and not yet running: the parts
//               count them as awake when they decide whom to wake.
//   stopping    the prefetcher is being destroyed: idle workers return.
//   waiting     (atomic) threads inside wait(): wake() takes the lock
//               before it notifies only when there are some.
struct WorkerCrew {
    std::mutex mutex;
    std::condition_variable changed;     // a job's progress, the budget, the head, a write or file done
    std::condition_variable work_ready;  // a job, a write or files handed over, or stopping: idle workers wait
    std::atomic<int> waiting{0};
    std::vector<std::thread> threads;
    size_t idle = 0;
    size_t woken = 0;
    bool stopping = false;

    // Wakes the threads waiting on `changed`; called without the lock.
    void wake() {
        // A waiter checks its condition with the lock held and counted in
        // waiting: taking the lock here means it is asleep or sees the change.
        if (waiting.load() > 0) {
            std::lock_guard<std::mutex> lock(mutex);
        }
        changed.notify_all();
    }
    // Waits on `changed` (the lock held) unless `ready` holds, counted in
    // waiting so that a thread that changes a part's state without the lock
    // (and then calls wake) knows to take the lock before it notifies:
    // `ready` is checked once more after the count went up.  The caller
    // checks its condition again afterwards.
    template <class Ready>
    void wait(std::unique_lock<std::mutex> &lock, Ready ready) {
        if (ready()) return;
        waiting.fetch_add(1);
        if (!ready()) changed.wait(lock);
        waiting.fetch_sub(1);
    }
};

}  // namespace corvix
