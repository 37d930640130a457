// The workers that decode members ahead of the extraction driver (see
// prefetch.h for the design).
#include "extract/prefetch.h"

#include <algorithm>
#include <cstring>

namespace corvix {

// A worker's input: the member's bytes read from the file with pread.
class Prefetcher::JobSource final : public ByteSource {
public:
    JobSource(int fd, int64_t position) : fd_(fd), position_(position) {}
    size_t fetch(const uint8_t **data, size_t limit) override {
        const size_t n = std::min(limit, sizeof buffer_);
        const int64_t got = read_fd_at(fd_, buffer_, n, position_);
        if (got < 0) failed_ = true;
        if (got <= 0) return 0;
        position_ += got;
        *data = buffer_;
        return static_cast<size_t>(got);
    }
    bool failed() const { return failed_; }

private:
    int fd_;
    int64_t position_;
    bool failed_ = false;
    uint8_t buffer_[64 * 1024];
};

// A worker's output: the CRC and counts of every byte, and, unless
// testing, the bytes up to the declared size in chunks for the driver.
// Like the driver's sink, it takes nothing past the declared size.
class Prefetcher::JobSink final : public ByteSink {
public:
    JobSink(Prefetcher &owner, Job &job) : owner_(owner), job_(job), expected_(job.request.expected_size) {}
    bool put(const uint8_t *data, size_t length) override {
        if (overflowed_ || stopped_) return false;
        if (job_.cancelled.load(std::memory_order_relaxed)) {
            stopped_ = true;
            return false;
        }
        const uint64_t room = expected_ > produced_ ? expected_ - produced_ : 0;
        produced_ += length;
        if (length > room) {
            overflowed_ = true;
            length = static_cast<size_t>(room);
        }
        if (owner_.keep_output_) {
            if (!keep(data, length)) return false;
        } else {
            running_crc_ = crc32_update(running_crc_, data, length);
        }
        return !overflowed_;
    }
    // Hands the chunk being filled to the driver, so that a note lands
    // between the bytes before it and those after it.
    void cut() {
        if (chunk_.size != 0) owner_.publish(job_, std::move(chunk_));
        chunk_ = Chunk{};
    }
    uint64_t produced() const { return produced_; }
    // The bytes kept so far, and those of the chunk being filled.
    uint64_t kept() const { return kept_; }
    bool overflowed() const { return overflowed_; }
    uint32_t running_crc() const { return running_crc_; }

private:
    bool keep(const uint8_t *data, size_t length) {
        while (length > 0) {
            if (chunk_.size == chunk_.capacity) {
                cut();
                // No chunk larger than the member still needs.
                const uint64_t still = expected_ - kept_;
                const size_t capacity = static_cast<size_t>(std::min<uint64_t>(CHUNK, std::max<uint64_t>(still, 1)));
                if (!owner_.reserve(job_, capacity)) {
                    stopped_ = true;
                    return false;
                }
                chunk_.data.reset(new uint8_t[capacity]);
                chunk_.capacity = capacity;
            }
            const size_t n = std::min(length, chunk_.capacity - chunk_.size);
            std::memcpy(chunk_.data.get() + chunk_.size, data, n);
            chunk_.size += n;
            kept_ += n;
            data += n;
            length -= n;
        }
        return true;
    }

    Prefetcher &owner_;
    Job &job_;
    const uint64_t expected_;
    uint64_t produced_ = 0;
    uint64_t kept_ = 0;
    bool overflowed_ = false;
    bool stopped_ = false;
    uint32_t running_crc_ = 0xFFFFFFFFu;
    Chunk chunk_;
};

// A worker's notes: kept with the count of output bytes before them.
class Prefetcher::JobNotes final : public NoteSink {
public:
    JobNotes(Prefetcher &owner, Job &job, JobSink &sink) : owner_(owner), job_(job), sink_(sink) {}
    void note(const char *text) override {
        sink_.cut();
        {
            std::lock_guard<std::mutex> lock(owner_.mutex_);
            job_.notes.push_back(Note{sink_.kept(), text});
        }
        owner_.changed_.notify_all();
    }

private:
    Prefetcher &owner_;
    Job &job_;
    JobSink &sink_;
};

Prefetcher::Prefetcher(int fd, int64_t file_size, unsigned workers, bool keep_output, bool notes)
    : fd_(fd), file_size_(file_size), keep_output_(keep_output), keep_notes_(notes) {
    try {
        for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
    } catch (...) {
        // Fewer workers still help; none leaves every member to the driver.
    }
}

Prefetcher::~Prefetcher() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (Job &job : jobs_) job.cancelled = true;
    }
    changed_.notify_all();
    work_ready_.notify_all();
    for (std::thread &t : threads_) t.join();
}

long Prefetcher::submit(const Request &request) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Job &job = jobs_.emplace_back();
        job.id = next_id_++;
        job.request = request;
    }
    work_ready_.notify_one();
    return next_id_ - 1;
}

Prefetcher::Job *Prefetcher::find(long id) {
    if (jobs_.empty() || id < jobs_.front().id || id > jobs_.back().id) return nullptr;
    return &jobs_[static_cast<size_t>(id - jobs_.front().id)];
}

void Prefetcher::work() {
    DecodeWorkspace work;
    // The members are the parallel work here: bzip2's own threads would
    // only multiply the memory.
    work.bunzip2_threads = 1;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        Job *job = next_queued();
        if (job == nullptr) {
            if (stopping_) return;
            work_ready_.wait(lock);
            continue;
        }
        run_here(lock, *job, work);
    }
}

Prefetcher::Job *Prefetcher::next_queued() {
    for (Job &candidate : jobs_)
        if (candidate.state == State::queued && !candidate.cancelled) return &candidate;
    return nullptr;
}

void Prefetcher::run_here(std::unique_lock<std::mutex> &lock, Job &job, DecodeWorkspace &work) {
    job.state = State::running;
    // A deque keeps its elements in place while others are added at its
    // back; jobs leave its front only once done or never started.
    lock.unlock();
    run_job(job, work);
    lock.lock();
    job.state = State::done;
    changed_.notify_all();
}

void Prefetcher::run_job(Job &job, DecodeWorkspace &work) {
    const Request &r = job.request;
    // The local header's signature and the lengths of its name and extra
    // field place the data.
    uint8_t header[LOCAL_HEADER_LEN];
    int64_t data_start = -1;
    if (r.header_position >= 0 &&
        read_fd_at(fd_, header, sizeof header, r.header_position) == static_cast<int64_t>(sizeof header) &&
        is_signature(header, Signature::local))
        data_start = r.header_position + LOCAL_HEADER_LEN + get_u16_le(header + 26) + get_u16_le(header + 28);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        job.header_read = true;
        job.data_start = data_start;
    }
    changed_.notify_all();
    if (data_start < 0) return;

    const MethodInfo *method = find_method(r.method);
    JobSource source(fd_, data_start);
    JobSink sink(*this, job);
    JobNotes notes(*this, job, sink);
    DecodeStream stream;
    stream.source = &source;
    // As the driver's reader does, the member's data never runs past the
    // end of the file.
    stream.unfetched = static_cast<int64_t>(
        std::min<uint64_t>(r.compressed_size, static_cast<uint64_t>(std::max<int64_t>(file_size_ - data_start, 0))));
    stream.method = r.method;
    stream.flags = r.flags;
    stream.expected_size = r.expected_size;
    stream.compressed_size = r.compressed_size;
    stream.sink = &sink;
    stream.work = &work;
    stream.notes = keep_notes_ ? &notes : nullptr;
    const DecodeResult result = method->decode(stream);
    sink.cut();
    std::lock_guard<std::mutex> lock(mutex_);
    job.result = result;
    job.left = stream.left();
    job.bytes_used = stream.bytes_used;
    job.produced = sink.produced();
    job.overflowed = sink.overflowed();
    job.running_crc = sink.running_crc();
    job.read_failed = source.failed();
}

bool Prefetcher::reserve(Job &job, size_t capacity) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (job.cancelled) return false;
        // The member the driver writes may go beyond the budget: the
        // driver empties it as it goes, and waiting would stall both.
        if (used_ + capacity <= BUDGET || (job.id == head_ && job.pending + capacity <= HEAD_BYTES)) {
            used_ += capacity;
            job.pending += capacity;
            return true;
        }
        // Only the driver makes room: it cannot wait for itself.
        if (job.on_driver) {
            job.cancelled = true;
            return false;
        }
        changed_.wait(lock);
    }
}

void Prefetcher::publish(Job &job, Chunk &&chunk) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        job.chunks.push_back(std::move(chunk));
    }
    changed_.notify_all();
}

Prefetcher::Use Prefetcher::take(long id, const Request &request, int64_t data_start, OutputSink &sink,
                                 NoteSink *notes, DecodeWorkspace &work, Outcome *outcome) {
    std::unique_lock<std::mutex> lock(mutex_);
    Job *job = find(id);
    if (job == nullptr || job->cancelled) return Use::decode_here;
    // A job no worker has started is the driver's to decode.
    if (job->state == State::queued) {
        job->state = State::taken_by_driver;
        return Use::decode_here;
    }
    while (!job->header_read) changed_.wait(lock);
    const Request &r = job->request;
    if (job->data_start != data_start || r.method != request.method || r.flags != request.flags ||
        r.compressed_size != request.compressed_size || r.expected_size != request.expected_size) {
        job->cancelled = true;
        return Use::decode_here;
    }
    return replay(lock, *job, sink, notes, work, outcome);
}

Prefetcher::Use Prefetcher::replay(std::unique_lock<std::mutex> &lock, Job &job, OutputSink &sink, NoteSink *notes,
                                   DecodeWorkspace &work, Outcome *outcome) {
    head_ = job.id;
    changed_.notify_all();
    uint64_t replayed = 0;
    bool stopped = false;
    for (;;) {
        // A note comes out once the bytes before it are written.
        while (!job.notes.empty() && job.notes.front().at <= replayed) {
            const std::string text = std::move(job.notes.front().text);
            job.notes.pop_front();
            if (notes != nullptr) {
                lock.unlock();
                notes->note(text.c_str());
                lock.lock();
            }
        }
        if (!job.chunks.empty() && !stopped) {
            Chunk chunk = std::move(job.chunks.front());
            job.chunks.pop_front();
            job.replay_started = true;
            lock.unlock();
            stopped = !sink.put(chunk.data.get(), chunk.size);
            replayed += chunk.size;
            chunk.data.reset();
            lock.lock();
            used_ -= chunk.capacity;
            job.pending -= chunk.capacity;
            // The sink took no more: the worker stops at its next bytes.
            if (stopped) job.cancelled = true;
            changed_.notify_all();
            continue;
        }
        if (job.state == State::done) break;
        if (Job *other = next_queued(); other != nullptr && !stopped) {
            other->on_driver = true;
            run_here(lock, *other, work);
            continue;
        }
        changed_.wait(lock);
    }
    // The input failed under the worker before anything was written: the
    // driver reads it again itself, and reports what it finds.
    if (job.read_failed && !job.replay_started) return Use::decode_here;
    outcome->left = job.left;
    outcome->bytes_used = job.bytes_used;
    if (stopped) {
        outcome->result = DecodeResult::stopped;
        return Use::replayed;
    }
    outcome->result = job.result;
    sink.adopt(job.produced, job.overflowed, keep_output_ ? nullptr : &job.running_crc);
    return Use::replayed;
}

void Prefetcher::release(long id) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (head_ <= id) head_ = -1;
    for (Job &job : jobs_)
        if (job.id <= id) job.cancelled = true;
    changed_.notify_all();
    // A running job's worker still uses it: it stops at its next bytes.
    while (!jobs_.empty() && jobs_.front().id <= id) {
        Job &front = jobs_.front();
        if (front.state == State::running) {
            changed_.wait(lock);
            continue;
        }
        // Its chunks, the driver's or not, and any it reserved and never
        // handed on.
        used_ -= front.pending;
        jobs_.pop_front();
    }
    changed_.notify_all();
}

}  // namespace corvix
