// Written files finished on the workers (see file_finisher.h).
#include "extract/file_finisher.h"

#include <algorithm>

namespace corvix {

// Keeps written files open in a queue under the crew's lock until a worker takes them all as one
// batch or the driver finishes them itself. Either way finish sets time and mode through the
// descriptor, then closes it.
FileFinisher::FileFinisher(WorkerCrew &crew) : crew_(crew) {
    const size_t open_limit = open_file_limit();
    // An open limit of 256 gives 32; 16 gives 2, raised to 4; zero keeps the default.
    if (open_limit != 0) limit_ = std::clamp<size_t>(open_limit / 8, 4, FINISH_LIMIT);
}

void FileFinisher::finish(const Task &task) {
    apply_times_and_mode(*task.fs, task.fd, task.plan);
    close_fd(task.fd);
}

void FileFinisher::finish_later(int fd, const TimesAndMode &plan, FileSystemRun &fs) {
    Task oldest{-1, {}, nullptr};
    bool wake_worker = false;
    {
        std::lock_guard<std::mutex> lock(crew_.mutex);
        // A full queue gives up its oldest file, finished below by the caller once the lock is
        // released.
        if (queue_.size() >= limit_) {
            oldest = queue_.front();
            queue_.pop_front();
        }
        queue_.push_back(Task{fd, plan, &fs});
        // Workers are woken for a batch, not for every file.
        wake_worker = queue_.size() == limit_ / 4;
        if (wake_worker && crew_.idle > crew_.woken) ++crew_.woken;
    }
    if (oldest.fd >= 0) finish(oldest);
    if (wake_worker) crew_.work_ready.notify_one();
}

void FileFinisher::finish_all() {
    std::unique_lock<std::mutex> lock(crew_.mutex);
    while (!queue_.empty()) {
        const Task task = queue_.front();
        queue_.pop_front();
        lock.unlock();
        finish(task);
        lock.lock();
    }
    while (finishing_ > 0) crew_.wait(lock, [this] { return finishing_ == 0; });
}

bool FileFinisher::take_batch(std::vector<Task> &batch) {
    if (queue_.empty()) return false;
    batch.assign(queue_.begin(), queue_.end());
    queue_.clear();
    // Counted under the same lock that empties the queue, so finish_all cannot see an empty queue
    // and miss files still in a worker's hands.
    finishing_ += static_cast<int>(batch.size());
    return true;
}

void FileFinisher::batch_done(size_t count) {
    finishing_ -= static_cast<int>(count);
    crew_.changed.notify_all();
}

void FileFinisher::finish_left() {
    for (const Task &task : queue_) finish(task);
    queue_.clear();
}

}  // namespace corvix
