// Members decoded ahead of the extraction driver by worker threads.
//
// The driver stays the only thread that prints, asks and creates files:
// it hands the members of a block to the workers as jobs, then
// takes each member in order as it always did.  A worker finds the member's
// data through its local header (read with pread, so the driver's reader is
// never moved), decodes it with its own work space, and keeps what came
// out: the CRC and counts when testing, else the bytes, in chunks the
// driver writes through its sink as they come.  The driver uses a job only
// when the local header it read itself describes the same data; otherwise,
// or when no worker has started the job yet, it decodes the member itself.
// Every message and question therefore comes from the driver, in the
// order a single-threaded run gives them.
//
// The driver does not idle meanwhile: while the member it needs is still
// being decoded, it decodes the next job no worker has started.
//
// A small member's output that the driver keeps in memory (its success
// prints nothing) is written by a worker while the driver makes the next
// member's file: one write at a time (write_later), whose outcome the
// driver takes (written) before it prints, asks or makes anything more;
// a worker that has just written one watches a moment for the next.
//
// Files the driver wrote and placed are finished by the workers between
// jobs: their time and permissions set, then closed.  Those steps say
// nothing (a failure goes unreported on one thread too), so they need not
// wait for the driver; it finishes every file before it looks at what
// stands at a path, and before links and directory times.
//
// Memory: the chunks waiting for the driver and the bzip2 blocks made for
// the threads beyond the driver's own (at most BZIP2_BLOCKS) take at most
// BUDGET bytes together, and the member the driver is writing may hold
// HEAD_BYTES more; a worker that would pass them waits (a job on the driver
// is dropped instead, and decoded again when its turn comes).  Each worker
// has its own work space (see DecodeWorkspace; bzip2 decodes on the worker
// alone, with one of those blocks).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "extract/extract.h"

namespace corvix {

class Prefetcher {
public:
    // What a job needs of its member, from the central directory.
    struct Request {
        int64_t header_position;  // of the local header, in the file
        const MethodInfo *method;
        uint16_t flags;
        uint64_t compressed_size;
        uint64_t expected_size;  // the size the sink enforces
        uint64_t name_length;    // of the central header's name (the local one's, as a rule)
    };
    // What the driver makes of a job.
    enum class Use {
        decode_here,  // no worker decodes it: the driver decodes the member itself
        replayed,     // the job's output went through the sink; see the outcome
    };
    struct Outcome {
        DecodeResult result = DecodeResult::ok;
        int64_t left = 0;        // the member's compressed bytes the decoder left
        int64_t bytes_used = 0;  // explode's count, for its size report
    };

    static constexpr size_t CHUNK = 256 * 1024;
    static constexpr size_t BUDGET = 12 * 1024 * 1024;
    static constexpr size_t HEAD_BYTES = 2 * 1024 * 1024;
    // Two blocks (5.5 MB each) let two workers decode bzip2 members beside
    // the driver, or the driver's member use three threads.
    static constexpr unsigned BZIP2_BLOCKS = 2;

    // `workers` threads read the archive open at `fd`;
    // `keep_output`: the bytes are kept (else only counted, for testing);
    // `notes`: decoders' notes are kept for the driver to print.
    Prefetcher(int fd, unsigned workers, bool keep_output, bool notes);
    ~Prefetcher();
    Prefetcher(const Prefetcher &) = delete;
    Prefetcher &operator=(const Prefetcher &) = delete;

    // Whether the workers are running (none could be started: no jobs).
    bool running() const { return !threads_.empty(); }
    // The bzip2 blocks the driver's work space takes any beyond its first
    // from, shared with the workers (null: none to share).  A worker decodes
    // a bzip2 member only with a share of them.
    Bunzip2Blocks *bunzip2_blocks() const { return bzip2_blocks_; }
    // Queues a job for each request; the number of the first (the others
    // follow it).
    long submit(const std::vector<Request> &requests);
    // Takes job `id` for the member being processed, whose local header
    // the driver read itself (`request`, its data at `data_start`): when a
    // worker decoded the same data, the job's notes and output pass
    // through `notes` and `sink` in the order the decoder gave them
    // (replayed); otherwise the driver decodes the member itself.
    // While it waits for the job, the driver decodes later jobs itself,
    // with `work`.
    Use take(long id, const Request &request, int64_t data_start, OutputSink &sink, NoteSink *notes,
             DecodeWorkspace &work, Outcome *outcome);
    // Ends job `id` and every earlier one: those still running are
    // stopped, and their output dropped.  The driver alone calls take and
    // release.
    void release(long id);

    // Hands over a written file, placed under its name, whose descriptor
    // `fd` is left to set `plan` on (through `fs`) and close.  With
    // finish_limit_ files waiting, the driver finishes the oldest itself.
    void finish_later(int fd, const TimesAndMode &plan, FileSystemRun &fs);
    // Returns once every file handed over is finished and closed.
    void finish_all();

    // Hands over the writing of `size` bytes at `data` (kept alive by the
    // caller) to `fd`: a worker writes them while the driver goes on.  One
    // write at a time: written() comes before the next.  With `make`, the
    // writing thread first makes the file: make(context) gives its
    // descriptor, or -1 with errno set when it could not, and nothing is
    // written then.  With `place`, the writing thread puts the file in
    // place once every byte is written: place(context) gives 0, or the
    // errno value of what failed.
    using MakeFile = int (*)(void *context);
    using PlaceFile = int (*)(void *context);
    void write_later(int fd, const uint8_t *data, size_t size, MakeFile make, PlaceFile place, void *context);
    // Returns once the write handed over is done (the driver does it itself
    // when no worker has begun it): true when every byte was written, else
    // false with *error the write's errno (0: the file took no more), or
    // the making's, with *made (when given) false.  *placed (when given):
    // place's result after a complete write.
    bool written(int *error, bool *made = nullptr, int *placed = nullptr);

private:
    struct Chunk {
        std::unique_ptr<uint8_t[]> data;
        size_t size = 0;
        size_t capacity = 0;
    };
    struct Note {
        uint64_t at;  // the output bytes before it
        std::string text;
    };
    // queued -> claimed (in a thread's run) -> running -> done, or from
    // queued or claimed -> taken_by_driver (decoded by the driver itself,
    // which never waits for a job no thread has started).
    enum class State { queued, claimed, running, done, taken_by_driver };
    static constexpr int64_t NOT_READ = -2;
    static constexpr int64_t NO_HEADER = -1;
    struct Job {
        long id;
        Request request;
        // Changed by compare-and-swap, with the lock held or not; running
        // -> done once the results below are written.
        std::atomic<State> state{State::queued};
        std::atomic<bool> cancelled{false};
        std::atomic<bool> in_run{false};  // a thread's run holds it (claimed, running, or just passed over)
        // Where the data starts, once the local header is read: NOT_READ
        // before, NO_HEADER when none stands where the request says.
        std::atomic<int64_t> data_start{NOT_READ};
        bool read_failed = false;   // the input could not be read: the driver decodes it again
        std::vector<Chunk> chunks;  // output for the driver: chunks[chunks_taken..] wait
        size_t chunks_taken = 0;
        std::vector<Note> notes;    // notes[notes_taken..] wait
        size_t notes_taken = 0;
        size_t pending = 0;         // bytes of chunks allocated and not yet released
        bool replay_started = false;  // a note or bytes went to the driver's sinks
        bool on_driver = false;     // the driver decodes it: it never waits for room
        // Results, valid once done.
        DecodeResult result = DecodeResult::ok;
        int64_t left = 0;
        int64_t bytes_used = 0;
        uint64_t produced = 0;
        bool overflowed = false;
        uint32_t running_crc = 0xFFFFFFFFu;
    };
    class JobSink;
    class JobSource;
    class JobNotes;
    struct FinishTask {
        int fd;
        TimesAndMode plan;
        FileSystemRun *fs;
    };
    static void finish(const FinishTask &task);
    // Files left open at most: FINISH_LIMIT, or an eighth of what the
    // process may open when that is less.  A quarter of them wakes a
    // worker: waking one costs about what finishing a file does, and a
    // worker woken for a larger batch keeps out of the driver's way longer.
    static constexpr size_t FINISH_LIMIT = 128;
    size_t finish_limit_ = FINISH_LIMIT;

    // The write handed over: none, waiting for a thread, being written, done.
    enum WriteState { WRITE_NONE, WRITE_QUEUED, WRITE_CLAIMED, WRITE_DONE };
    void do_write();
    // Does the write handed over when no thread has begun it (called
    // without the lock); whether it did.
    bool write_if_queued();

    void work();
    // Decodes a job; `window` holds `window_size` bytes of the file from
    // `window_from` on, read already; the rest of the member is read into
    // `read_room`.
    void run_job(Job &job, DecodeWorkspace &work, const uint8_t *window, int64_t window_from, size_t window_size,
                 uint8_t *read_room);
    Job *find(long id);
    // Drops the released jobs (the lock held), once their threads are done
    // with them.
    void prune(std::unique_lock<std::mutex> &lock);
    // Replays a done or running job through the sink (the lock held).
    Use replay(std::unique_lock<std::mutex> &lock, Job &job, OutputSink &sink, NoteSink *notes, DecodeWorkspace &work,
               Outcome *outcome);
    // Runs the first job no thread has started, and the small ones that
    // follow it closely in the file, on the calling thread, with one read
    // into `span` (which has the jobs' read room after it; the lock held,
    // released meanwhile).  False when there was none.
    bool run_here(std::unique_lock<std::mutex> &lock, DecodeWorkspace &work, uint8_t *span, bool on_driver);
    // Waits for room for a chunk of `capacity` bytes and puts it in *room
    // (null when there is no memory); false when the job was cancelled.
    bool reserve(Job &job, size_t capacity, std::unique_ptr<uint8_t[]> *room);
    void publish(Job &job, Chunk &&chunk);
    // Wakes the threads waiting on changed_; called without the lock.
    void wake();
    // Waits on changed_ (the lock held) unless `ready` holds, counted in
    // waiting_ so that a thread that changes a job without the lock (and
    // then calls wake) knows to take the lock before it notifies: `ready`
    // is checked once more after the count went up.  The caller checks its
    // condition again afterwards.
    template <class Ready>
    void wait(std::unique_lock<std::mutex> &lock, Ready ready) {
        if (ready()) return;
        waiting_.fetch_add(1);
        if (!ready()) changed_.wait(lock);
        waiting_.fetch_sub(1);
    }

    const int fd_;
    const bool keep_output_;
    const bool keep_notes_;
    Bunzip2Blocks *const bzip2_blocks_;  // freed once the workers are done
    std::mutex mutex_;
    std::condition_variable changed_;     // a job's progress, the budget, the head: the driver and reserve wait
    std::condition_variable work_ready_;  // a job queued, or stopping: idle workers wait
    std::atomic<int> waiting_{0};         // threads in wait()
    // The deque's blocks of jobs, kept when it drops them for the blocks it
    // adds next: jobs come and go by the thousand, a few to a block, and
    // the allocator's general lists take so many back slowly.  At most
    // SPARE_BLOCKS are kept.
    class BlockPool {
    public:
        static constexpr size_t SPARE_BLOCKS = 256;
        BlockPool() = default;
        BlockPool(const BlockPool &) = delete;
        BlockPool &operator=(const BlockPool &) = delete;
        ~BlockPool() {
            for (void *block : spare_) ::operator delete(block);
        }
        void *take(size_t bytes) {
            if (bytes == block_bytes_ && !spare_.empty()) {
                void *block = spare_.back();
                spare_.pop_back();
                return block;
            }
            if (block_bytes_ == 0) block_bytes_ = bytes;
            return ::operator new(bytes);
        }
        void give(void *block, size_t bytes) {
            if (bytes == block_bytes_ && spare_.size() < SPARE_BLOCKS) {
                try {
                    spare_.push_back(block);
                    return;
                } catch (const std::bad_alloc &) {
                }
            }
            ::operator delete(block);
        }

    private:
        size_t block_bytes_ = 0;  // the size of the blocks of jobs (the first taken)
        std::vector<void *> spare_;
    };
    // Blocks of jobs come from the pool; the deque's other allocations (its
    // map) are the allocator's.
    template <typename T>
    struct PooledAllocator {
        using value_type = T;
        BlockPool *pool;
        explicit PooledAllocator(BlockPool *p) : pool(p) {}
        template <typename U>
        PooledAllocator(const PooledAllocator<U> &other) : pool(other.pool) {}
        T *allocate(size_t n) {
            if constexpr (std::is_same_v<T, Job>) return static_cast<T *>(pool->take(n * sizeof(T)));
            return static_cast<T *>(::operator new(n * sizeof(T)));
        }
        void deallocate(T *p, size_t n) {
            if constexpr (std::is_same_v<T, Job>) return pool->give(p, n * sizeof(T));
            ::operator delete(p);
        }
        template <typename U>
        bool operator==(const PooledAllocator<U> &other) const { return pool == other.pool; }
    };
    BlockPool job_blocks_;
    // In id order, from the oldest not yet dropped.  Only the driver adds
    // and drops jobs, with the lock held; it reads the deque without it.
    std::deque<Job, PooledAllocator<Job>> jobs_{PooledAllocator<Job>(&job_blocks_)};
    long next_id_ = 0;
    long head_ = -1;                   // the job the driver is replaying
    long released_ = -1;               // the last job released
    long scan_from_ = 0;               // no job before this one is queued
    size_t used_ = 0;                  // bytes of all chunks allocated
    std::vector<std::unique_ptr<uint8_t[]>> spare_chunks_;  // whole chunks written, to be used again
    bool stopping_ = false;
    std::deque<FinishTask> finish_queue_;  // files to finish, oldest first
    int finishing_ = 0;                    // files a worker is finishing
    size_t idle_ = 0;                      // workers waiting for work
    size_t woken_ = 0;                     // of them, those woken and not yet running
    std::atomic<int> write_state_{WRITE_NONE};
    std::atomic<bool> write_watcher_{false};  // a worker watches for the next write
    // The write's bytes and its outcome: the driver's until it queues
    // them, then the claiming thread's until it is done.
    int write_fd_ = -1;
    const uint8_t *write_data_ = nullptr;
    size_t write_size_ = 0;
    MakeFile write_make_ = nullptr;
    PlaceFile write_place_ = nullptr;
    void *write_context_ = nullptr;
    bool write_made_ = false;
    int write_placed_ = 0;
    bool write_complete_ = false;
    int write_error_ = 0;
    std::vector<std::thread> threads_;
    std::unique_ptr<uint8_t[]> driver_span_;  // the driver's room for a run it decodes
};

}  // namespace corvix
