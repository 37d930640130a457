// The prefetcher's threads: started, each running the worker's loop over
// the three parts, and stopped (see prefetch.h for the order they keep).
#include "extract/prefetch.h"

#include <new>

namespace corvix {

Prefetcher::Prefetcher(int fd, unsigned workers, bool keep_output, bool notes)
    : ahead_(crew_, fd, keep_output, notes), finisher_(crew_), held_(crew_) {
    try {
        for (unsigned i = 0; i < workers; ++i) crew_.threads.emplace_back([this] { work(); });
    } catch (...) {
        // Fewer workers still help; none leaves every member to the driver.
    }
}

Prefetcher::~Prefetcher() {
    {
        std::lock_guard<std::mutex> lock(crew_.mutex);
        crew_.stopping = true;
        ahead_.cancel_all();
    }
    crew_.changed.notify_all();
    crew_.work_ready.notify_all();
    for (std::thread &t : crew_.threads) t.join();
    finisher_.finish_left();
    // The parts go after this, the bzip2 blocks with DecodeAhead.
}

void Prefetcher::work() {
    DecodeWorkspace work;
    ahead_.prepare(work);
    std::unique_ptr<uint8_t[]> span(new (std::nothrow) uint8_t[DecodeAhead::RUN_ROOM]);
    if (span == nullptr) return;
    // Room for every file that may wait, so that taking them never
    // allocates (the queue holds at most the finisher's limit).
    std::vector<FileFinisher::Task> batch;
    try {
        batch.reserve(finisher_.limit());
    } catch (const std::bad_alloc &) {
        return;
    }
    bool wrote = false;  // the last thing this worker did was a write
    std::unique_lock<std::mutex> lock(crew_.mutex);
    for (;;) {
        // A write the driver waits for comes first.
        if (held_.queued()) {
            lock.unlock();
            wrote = held_.write_if_queued();
            lock.lock();
            continue;
        }
        if (finisher_.take_batch(batch)) {
            lock.unlock();
            for (const FileFinisher::Task &task : batch) {
                FileFinisher::finish(task);
                held_.write_if_queued();
            }
            lock.lock();
            finisher_.batch_done(batch.size());
            continue;
        }
        if (ahead_.run_some(lock, work, span.get())) {
            wrote = false;
        } else {
            if (crew_.stopping) return;
            // While the driver makes small files, their writes come every
            // few microseconds: the worker that wrote the last one watches
            // for the next a while, which waking it for each would cost
            // the driver far more than.  One worker at a time.
            if (wrote && held_.watch_for_next(lock)) {
                wrote = false;
                continue;
            }
            ++crew_.idle;
            crew_.work_ready.wait(lock);
            --crew_.idle;
            if (crew_.woken > 0) --crew_.woken;
        }
    }
}

}  // namespace corvix
