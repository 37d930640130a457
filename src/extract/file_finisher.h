// Written files finished on the workers: their time and permissions set,
// then closed (see prefetch.h for where it fits).
#pragma once

#include <cstddef>
#include <deque>
#include <vector>

#include "extract/extract.h"
#include "extract/worker_crew.h"

namespace corvix {

// The driver hands over each file it wrote and placed; the workers take
// the waiting ones in batches between their other work.  Those steps say
// nothing (a failure goes unreported on one thread too), so they need not
// wait for the driver.
//
// State, guarded by the crew's lock:
//   queue_      the files handed over and not yet taken, oldest first;
//               never more than limit_.
//   finishing_  files a worker has taken and not yet finished.
//   limit_      (fixed at construction) the files left open at most.
class FileFinisher {
public:
    struct Task {
        int fd;
        TimesAndMode plan;
        FileSystemRun *fs;
    };

    explicit FileFinisher(WorkerCrew &crew);
    FileFinisher(const FileFinisher &) = delete;
    FileFinisher &operator=(const FileFinisher &) = delete;

    // The driver's side: see Prefetcher::finish_later and finish_all.
    void finish_later(int fd, const TimesAndMode &plan, FileSystemRun &fs);
    void finish_all();

    // The files a batch may hold: room for them lets a worker take the
    // queue without allocating.
    size_t limit() const { return limit_; }
    // The workers' side, the lock held: moves the waiting files into
    // `batch` (whose room is limit()); false when none waits.
    bool take_batch(std::vector<Task> &batch);
    // The lock held: the `count` files of a batch are finished.
    void batch_done(size_t count);
    static void finish(const Task &task);
    // Finishes those still waiting, once no worker runs.
    void finish_left();

private:
    // Files left open at most: FINISH_LIMIT, or an eighth of what the
    // process may open when that is less.  A quarter of them wakes a
    // worker: waking one costs about what finishing a file does, and a
    // worker woken for a larger batch keeps out of the driver's way longer.
    static constexpr size_t FINISH_LIMIT = 128;

    WorkerCrew &crew_;
    size_t limit_ = FINISH_LIMIT;
    std::deque<Task> queue_;
    int finishing_ = 0;
};

}  // namespace corvix
