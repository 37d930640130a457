// Members decoded ahead of the extraction driver (see decode_ahead.h; the
// threads that run them, and when, are prefetch.h's).
#include "extract/decode_ahead.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <cstring>

namespace corvix {

namespace {
// The extra field a local header is assumed to have when the first read
// takes its member's data along.
constexpr int64_t LOCAL_EXTRA_GUESS = 64;
// The compressed bytes of newly queued jobs that wake one idle worker (as
// much work as that many bytes of most methods: see
// MethodInfo::bytes_per_work).
constexpr uint64_t WAKE_BYTES = 32 * 1024;

// Asks for the line at `p` to be brought for writing, ahead of a write
// (where the processor has the instruction for it).
#if defined(__x86_64__) || defined(__i386__)
void prefetch_for_writing(const void *p) {
    static const bool available = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        return __get_cpuid(0x80000001u, &a, &b, &c, &d) && (c & bit_PRFCHW) != 0;
    }();
    if (available) asm volatile("prefetchw %0" : : "m"(*static_cast<const char *>(p)));
}
#else
inline void prefetch_for_writing(const void *p) { __builtin_prefetch(p, 1, 3); }
#endif

// Where the first read for a job ends: after its local header, name, a
// guess of its extra field, and its data.
int64_t first_read_end(const DecodeAhead::Request &r) {
    constexpr size_t SPAN = DecodeAhead::SPAN;
    const uint64_t length = LOCAL_HEADER_LEN + r.name_length + LOCAL_EXTRA_GUESS + r.compressed_size;
    return length > SPAN ? r.header_position + static_cast<int64_t>(SPAN)
                         : r.header_position + static_cast<int64_t>(length);
}
}  // namespace

// ---- A job's input, output and notes ------------------------------------------------

class DecodeAhead::JobSource final : public ByteSource {
public:
    // `window`: `size` bytes of the file from `from` on, already read;
    // `buffer`: READ_ROOM bytes for the rest.
    JobSource(int fd, const uint8_t *window, int64_t from, size_t size, uint8_t *buffer)
        : fd_(fd), window_(window), window_from_(from), window_size_(size), buffer_(buffer) {}
    // The bytes at `position` that the window holds (*n of them), or null.
    const uint8_t *in_window(int64_t position, size_t *n) const {
        if (position < window_from_ || position - window_from_ >= static_cast<int64_t>(window_size_)) return nullptr;
        *n = window_size_ - static_cast<size_t>(position - window_from_);
        return window_ + (position - window_from_);
    }
    // The member's data starts at `position`.
    void start(int64_t position) {
        position_ = position;
        if (const uint8_t *p = in_window(position, &left_); p != nullptr) {
            next_ = p;
            position_ += static_cast<int64_t>(left_);
        }
    }
    size_t fetch(const uint8_t **data, size_t limit) override {
        if (left_ > 0) {
            const size_t n = std::min(limit, left_);
            *data = next_;
            next_ += n;
            left_ -= n;
            return n;
        }
        const int64_t got = read_fd_at(fd_, buffer_, std::min(limit, READ_ROOM), position_);
        if (got < 0) failed_ = true;
        if (got <= 0) return 0;
        position_ += got;
        *data = buffer_;
        return static_cast<size_t>(got);
    }
    bool failed() const { return failed_; }

private:
    int fd_;
    const uint8_t *window_;
    int64_t window_from_;
    size_t window_size_;
    int64_t position_ = 0;
    const uint8_t *next_ = nullptr;
    size_t left_ = 0;
    bool failed_ = false;
    uint8_t *buffer_;
};

// A worker's output: the CRC and counts of every byte, and, unless
// testing, the bytes up to the declared size in chunks for the driver.
// Like the driver's sink, it takes nothing past the declared size.
class DecodeAhead::JobSink final : public ByteSink {
public:
    JobSink(DecodeAhead &owner, Job &job) : owner_(owner), job_(job), expected_(job.request.expected_size) {}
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
        // The CRC is counted here, not by the driver, which is the busier.
        running_crc_ = crc32_update(running_crc_, data, length);
        if (owner_.keep_output_ && !keep(data, length)) return false;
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
                // A small member takes what it needs; a larger one whole
                // chunks, which are used again and again.
                const uint64_t still = expected_ - kept_;
                const size_t capacity =
                    still >= CHUNK / 4 ? CHUNK : static_cast<size_t>(std::max<uint64_t>(still, 1));
                if (!owner_.reserve(job_, capacity, &chunk_.data)) {
                    stopped_ = true;
                    return false;
                }
                if (chunk_.data == nullptr) {
                    // The driver decodes the member itself, and reports
                    // what it runs out of.
                    job_.cancelled = true;
                    stopped_ = true;
                    return false;
                }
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

    DecodeAhead &owner_;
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
class DecodeAhead::JobNotes final : public NoteSink {
public:
    JobNotes(DecodeAhead &owner, Job &job, JobSink &sink) : owner_(owner), job_(job), sink_(sink) {}
    void note(const char *text) override {
        sink_.cut();
        {
            std::lock_guard<std::mutex> lock(owner_.crew_.mutex);
            job_.notes.push_back(Note{sink_.kept(), text});
        }
        owner_.crew_.changed.notify_all();
    }

private:
    DecodeAhead &owner_;
    Job &job_;
    JobSink &sink_;
};

// ---- Jobs handed over, and runs of them on a thread ---------------------------------

DecodeAhead::DecodeAhead(WorkerCrew &crew, int fd, bool keep_output, bool notes)
    : crew_(crew), fd_(fd), keep_output_(keep_output), keep_notes_(notes),
      bzip2_blocks_(new_bunzip2_blocks(BZIP2_BLOCKS)) {}

DecodeAhead::~DecodeAhead() { free_bunzip2_blocks(bzip2_blocks_); }

void DecodeAhead::prepare(DecodeWorkspace &work) const {
    // The members are the parallel work here: bzip2's own threads would
    // only multiply the memory.
    work.bunzip2_threads = 1;
    work.bunzip2_blocks = bzip2_blocks_;
}

void DecodeAhead::cancel_all() {
    for (Job &job : jobs_) job.cancelled = true;
}

size_t DecodeAhead::output_bytes() {
    std::lock_guard<std::mutex> lock(crew_.mutex);
    return used_;
}

void DecodeAhead::wait_until_run(long id) {
    std::unique_lock<std::mutex> lock(crew_.mutex);
    Job *job = find(id);
    if (job == nullptr) return;
    const auto run = [job] { return job->state == State::done; };
    while (!run()) crew_.wait(lock, run);
}

long DecodeAhead::submit(const std::vector<Request> &requests) {
    const long first = next_id_;
    size_t wake = 0;
    {
        std::unique_lock<std::mutex> lock(crew_.mutex);
        prune(lock);
        uint64_t bytes = 0;
        for (const Request &request : requests) {
            Job &job = jobs_.emplace_back();
            job.id = next_id_++;
            job.request = request;
            bytes += request.compressed_size / request.method->bytes_per_work;
        }
        // Workers are woken for the work there is: one for every
        // WAKE_BYTES of compressed data, less those awake, which go on to
        // the next jobs by themselves.  A block of small members is a few
        // microseconds of decoding, which waking many workers and sharing
        // it out among them costs more than.
        const uint64_t wanted = std::max<uint64_t>(1, bytes / WAKE_BYTES);
        const size_t awake = crew_.threads.size() - crew_.idle + crew_.woken;
        if (wanted > awake) wake = static_cast<size_t>(std::min<uint64_t>(wanted - awake, crew_.idle - crew_.woken));
        crew_.woken += wake;
    }
    if (wake == crew_.threads.size()) {
        crew_.work_ready.notify_all();
    } else {
        for (size_t i = 0; i < wake; ++i) crew_.work_ready.notify_one();
    }
    return first;
}

DecodeAhead::Job *DecodeAhead::find(long id) {
    if (jobs_.empty() || id < jobs_.front().id || id > jobs_.back().id) return nullptr;
    return &jobs_[static_cast<size_t>(id - jobs_.front().id)];
}

bool DecodeAhead::run_here(std::unique_lock<std::mutex> &lock, DecodeWorkspace &work, uint8_t *span, bool on_driver) {
    // The first job no thread has started and, while they follow it
    // closely in the file, the jobs after it.
    // Jobs are started in order: none before the hint is still queued.
    size_t index = jobs_.empty() || scan_from_ < jobs_.front().id ? 0 : static_cast<size_t>(scan_from_ - jobs_.front().id);
    while (index < jobs_.size() && (jobs_[index].state != State::queued || jobs_[index].cancelled)) ++index;
    scan_from_ = jobs_.empty() ? next_id_ : jobs_.front().id + static_cast<long>(index);
    // A worker takes members that need a bzip2 block only with a share of
    // the bzip2 blocks, taken for the run: without one it leaves them to
    // the driver, which keeps a block of its own, and to the workers that
    // hold a share.
    bool share = false;
    const auto claimable = [&](const Job &job) {
        if (job.state != State::queued || job.cancelled) return false;
        if (on_driver || job.request.method->memory != MemberMemory::bzip2_block || share) return true;
        share = bzip2_blocks_ != nullptr && take_bunzip2_share(*bzip2_blocks_);
        return share;
    };
    while (index < jobs_.size() && !claimable(jobs_[index])) ++index;
    if (index == jobs_.size()) return false;
    // A share of what is queued, so that the other threads find work too:
    // the driver's, and the workers' that are not waiting for work or are
    // woken for it.
    const size_t sharing = crew_.threads.size() - crew_.idle + crew_.woken + 1;
    size_t queued = 0;
    for (size_t i = index; i < jobs_.size() && queued < RUN_LIMIT * sharing; ++i)
        queued += jobs_[i].state == State::queued && !jobs_[i].cancelled;
    // A driver that writes takes one job at a time: what it waits for may
    // be done meanwhile, and its writing is what holds everything back.
    const size_t limit =
        on_driver && keep_output_ ? 1 : std::min(RUN_LIMIT, std::max<size_t>(1, queued / sharing));
    // When testing, a worker takes the last share of what is queued and
    // decodes it from its end: the driver decodes the first jobs itself as
    // it reaches them, takes those of the run not yet started, and the two
    // meet in the middle instead of working on neighbouring jobs (whose
    // hand-over costs as much as a small member's decoding).
    const bool from_the_back = !on_driver && !keep_output_;
    if (from_the_back) {
        size_t back = jobs_.size(), taken = 0, first = index;
        while (back > index && taken < limit) {
            if (claimable(jobs_[--back])) {
                ++taken;
                first = back;
            }
        }
        index = first;
    }
    Job *run[RUN_LIMIT];
    size_t count = 0;
    const int64_t from = jobs_[index].request.header_position;
    int64_t to = from;
    for (; index < jobs_.size() && count < limit; ++index) {
        Job &job = jobs_[index];
        const int64_t end = first_read_end(job.request);
        if (count > 0 && (job.request.header_position < run[count - 1]->request.header_position ||
                          end - from > static_cast<int64_t>(SPAN) || !claimable(job)))
            break;
        // The driver takes queued jobs without the lock.
        State queued = State::queued;
        if (!job.state.compare_exchange_strong(queued, State::claimed)) {
            if (count > 0) break;
            if (share) give_bunzip2_share(*bzip2_blocks_);
            return true;
        }
        job.on_driver = on_driver;
        job.in_run = true;
        run[count++] = &job;
        to = std::max(to, end);
    }
    // A deque keeps its elements in place while others are added at its
    // back; jobs leave its front only once no run holds them.
    lock.unlock();
    work.bunzip2_share = share;
    const int64_t got = read_fd_at(fd_, span, static_cast<size_t>(to - from), from);
    for (size_t k = 0; k < count; ++k) {
        const size_t i = from_the_back ? count - 1 - k : k;
        // The driver may have taken it meanwhile, or given it up.
        State claimed = State::claimed;
        if (run[i]->state.compare_exchange_strong(claimed, State::running)) {
            if (!run[i]->cancelled)
                run_job(*run[i], work, span, from, got > 0 ? static_cast<size_t>(got) : 0, span + SPAN);
            run[i]->state = State::done;
        }
        // From here on the driver may drop it.
        run[i]->in_run = false;
        crew_.wake();
    }
    work.bunzip2_share = false;
    if (share) give_bunzip2_share(*bzip2_blocks_);
    lock.lock();
    return true;
}

void DecodeAhead::run_job(Job &job, DecodeWorkspace &work, const uint8_t *window, int64_t window_from,
                         size_t window_size, uint8_t *read_room) {
    const Request &r = job.request;
    // The local header's signature and the lengths of its name and extra
    // field place the data.
    JobSource source(fd_, window, window_from, window_size, read_room);
    size_t got = 0;
    const uint8_t *header = source.in_window(r.header_position, &got);
    uint8_t read_here[LOCAL_HEADER_LEN];
    if (header == nullptr || got < LOCAL_HEADER_LEN) {
        header = read_here;
        got = read_fd_at(fd_, read_here, LOCAL_HEADER_LEN, r.header_position) == LOCAL_HEADER_LEN ? LOCAL_HEADER_LEN : 0;
    }
    const int64_t header_length = local_header_length(header, got);
    const int64_t data_start = header_length != 0 ? r.header_position + header_length : NO_HEADER;
    job.data_start = data_start;
    crew_.wake();
    if (data_start == NO_HEADER) return;

    source.start(data_start);
    JobSink sink(*this, job);
    JobNotes notes(*this, job, sink);
    DecodeStream stream;
    stream.source = &source;
    // Past the end of the file the source gives nothing, as the driver's
    // reader does.
    stream.unfetched = static_cast<int64_t>(r.compressed_size);
    stream.method = r.method->number;
    stream.flags = r.flags;
    stream.expected_size = r.expected_size;
    stream.compressed_size = r.compressed_size;
    stream.sink = &sink;
    stream.work = &work;
    stream.notes = keep_notes_ ? &notes : nullptr;
    // A note or a chunk that finds no memory for its place in the job ends
    // the member as a decoder's own shortage would; the driver reports it.
    DecodeResult result;
    try {
        result = decode_with(*r.method, stream);
        sink.cut();
    } catch (const std::bad_alloc &) {
        result = DecodeResult::no_memory;
    }
    // The job's thread owns these until the job is marked done.
    job.result = result;
    job.left = stream.left();
    job.bytes_used = stream.bytes_used;
    job.produced = sink.produced();
    job.overflowed = sink.overflowed();
    job.running_crc = sink.running_crc();
    job.read_failed = source.failed();
}

bool DecodeAhead::reserve(Job &job, size_t capacity, std::unique_ptr<uint8_t[]> *room) {
    std::unique_lock<std::mutex> lock(crew_.mutex);
    for (;;) {
        if (job.cancelled) return false;
        // The member the driver writes may go beyond the budget: the
        // driver empties it as it goes, and waiting would stall both.
        // Bzip2 blocks made for the workers count as waiting output.
        const size_t blocks = bzip2_blocks_ != nullptr ? bunzip2_blocks_bytes(*bzip2_blocks_) : 0;
        if (used_ + blocks + capacity <= BUDGET || (job.id == head_ && job.pending + capacity <= HEAD_BYTES)) {
            used_ += capacity;
            job.pending += capacity;
            if (capacity == CHUNK && !spare_chunks_.empty()) {
                *room = std::move(spare_chunks_.back());
                spare_chunks_.pop_back();
            } else {
                lock.unlock();
                room->reset(new (std::nothrow) uint8_t[capacity]);
            }
            return true;
        }
        // Only the driver makes room: it cannot wait for itself.
        if (job.on_driver) {
            job.cancelled = true;
            return false;
        }
        // The budget and the head change with the lock held.
        crew_.changed.wait(lock);
    }
}

void DecodeAhead::publish(Job &job, Chunk &&chunk) {
    {
        std::lock_guard<std::mutex> lock(crew_.mutex);
        job.chunks.push_back(std::move(chunk));
    }
    crew_.changed.notify_all();
}

// ---- The driver takes and ends jobs -------------------------------------------------

DecodeAhead::Use DecodeAhead::take(long id, const Request &request, int64_t data_start, OutputSink &sink,
                                 NoteSink *notes, DecodeWorkspace &work, Outcome *outcome) {
    Job *job = find(id);
    if (job == nullptr) return Use::decode_here;
    // The next member's job is taken the same way, after this member: its
    // line, which a worker looking for work may have read meanwhile, is
    // asked for now.
    if (const Job *next = find(id + 1); next != nullptr) prefetch_for_writing(&next->state);
    // A job no thread has started is the driver's to decode, and so is a
    // cancelled one.  The exchange comes first: its line, last touched by
    // a worker looking for work, is then fetched once, for writing, where
    // a read before would fetch it twice.
    for (State unstarted = State::queued; unstarted == State::queued || unstarted == State::claimed;)
        if (job->state.compare_exchange_weak(unstarted, State::taken_by_driver)) return Use::decode_here;
    if (job->cancelled) return Use::decode_here;
    std::unique_lock<std::mutex> lock(crew_.mutex, std::defer_lock);
    // A done job without output is the driver's alone: no lock needed.
    if (keep_output_ || job->state != State::done) lock.lock();
    while (job->data_start == NOT_READ) crew_.wait(lock, [job] { return job->data_start != NOT_READ; });
    const Request &r = job->request;
    if (job->data_start != data_start || r.method != request.method || r.flags != request.flags ||
        r.compressed_size != request.compressed_size || r.expected_size != request.expected_size) {
        job->cancelled = true;
        return Use::decode_here;
    }
    return replay(lock, *job, sink, notes, work, outcome);
}

DecodeAhead::Use DecodeAhead::replay(std::unique_lock<std::mutex> &lock, Job &job, OutputSink &sink, NoteSink *notes,
                                   DecodeWorkspace &work, Outcome *outcome) {
    if (lock.owns_lock()) {
        head_ = job.id;
        crew_.changed.notify_all();
    }
    uint64_t replayed = 0;
    bool stopped = false;
    for (;;) {
        // A note comes out once the bytes before it are written.
        while (job.notes_taken < job.notes.size() && job.notes[job.notes_taken].at <= replayed) {
            const std::string text = std::move(job.notes[job.notes_taken++].text);
            job.replay_started = true;
            if (notes != nullptr) {
                const bool held = lock.owns_lock();
                if (held) lock.unlock();
                notes->note(text.c_str());
                if (held) lock.lock();
            }
        }
        if (job.chunks_taken < job.chunks.size() && !stopped) {
            Chunk chunk = std::move(job.chunks[job.chunks_taken++]);
            job.replay_started = true;
            lock.unlock();
            stopped = !sink.put_counted(chunk.data.get(), chunk.size);
            replayed += chunk.size;
            lock.lock();
            if (chunk.capacity == CHUNK) spare_chunks_.push_back(std::move(chunk.data));
            used_ -= chunk.capacity;
            job.pending -= chunk.capacity;
            // The sink took no more: the worker stops at its next bytes.
            if (stopped) job.cancelled = true;
            crew_.changed.notify_all();
            continue;
        }
        if (job.state == State::done) break;
        if (!stopped) {
            if (driver_span_ == nullptr) driver_span_.reset(new (std::nothrow) uint8_t[RUN_ROOM]);
            if (driver_span_ != nullptr && run_here(lock, work, driver_span_.get(), true)) continue;
        }
        // Chunks and notes come with the lock held; the end without it.
        crew_.wait(lock, [&job] { return job.state == State::done; });
    }
    // The input failed under the worker before anything was given out:
    // the driver reads it again itself, and reports what it finds.
    if (job.read_failed && !job.replay_started) return Use::decode_here;
    outcome->left = job.left;
    outcome->bytes_used = job.bytes_used;
    if (stopped) {
        outcome->result = DecodeResult::stopped;
        return Use::replayed;
    }
    outcome->result = job.result;
    sink.adopt(job.produced, job.overflowed, job.running_crc);
    return Use::replayed;
}

void DecodeAhead::release(long id) {
    // Those before the last released are cancelled already; a done job
    // has no thread to stop (and its line stays unwritten, as the worker
    // that finished it may be reading its neighbours').
    for (long k = std::max(released_ + 1, jobs_.empty() ? id + 1 : jobs_.front().id); k <= id; ++k)
        if (Job *job = find(k); job != nullptr && job->state != State::done) job->cancelled = true;
    released_ = std::max(released_, id);
    // Output held for a released job is budget the workers wait for: it
    // goes at once.  Jobs without output go now and then, a few at a time.
    if (keep_output_) {
        std::unique_lock<std::mutex> lock(crew_.mutex);
        if (head_ <= id) head_ = -1;
        // A worker waiting for room learns that its job is over.
        crew_.changed.notify_all();
        prune(lock);
        crew_.changed.notify_all();
    }
}

void DecodeAhead::prune(std::unique_lock<std::mutex> &lock) {
    // A run that holds a job still uses it: a running one stops at its next
    // bytes.
    while (!jobs_.empty() && jobs_.front().id <= released_) {
        Job &front = jobs_.front();
        const auto in_use = [&front] { return front.in_run.load(); };
        if (in_use()) {
            crew_.wait(lock, [&] { return !in_use(); });
            continue;
        }
        // Its chunks, the driver's or not, and any it reserved and never
        // handed on.
        used_ -= front.pending;
        jobs_.pop_front();
    }
}

}  // namespace corvix
