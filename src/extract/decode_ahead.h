// Members of the driver's block decoded ahead of it on the workers (see
// prefetch.h for where it fits).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "extract/extract.h"
#include "extract/worker_crew.h"

namespace corvix {

// The driver hands the members of a block over as jobs (submit), takes
// each in member order (take) and ends it (release).  A worker, or the
// driver while it waits, claims a run of jobs that follow one another
// closely in the file, reads their local headers and data with one pread,
// and decodes them with its own work space; their output waits in chunks
// for the driver to replay through its sink.
//
// State, guarded by the crew's lock unless said otherwise:
//   jobs_          in id order, from the oldest not yet dropped.  Only the
//                  driver adds and drops jobs, with the lock held; it reads
//                  the deque without it.  A job's state, cancelled, in_run
//                  and data_start are atomic; its results belong to the
//                  thread that runs it until it is marked done (see Job).
//   next_id_       the id the next job gets (the driver's).
//   head_          the job the driver is replaying, which may pass the
//                  budget by HEAD_BYTES; -1: none.
//   released_      the last job released (the driver's).
//   scan_from_     no job before this one is queued.
//   used_          bytes of all chunks allocated, against BUDGET.
//   spare_chunks_  whole chunks written, to be used again.
//   driver_span_   the driver's room for a run it decodes (the driver's).
//   bzip2_blocks_  the blocks shared with the driver's work space (fixed;
//                  freed once the workers are done).
class DecodeAhead {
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
    // One read brings in the local headers and data of a run of jobs: at
    // most SPAN bytes, RUN_LIMIT jobs.  A job reads what the span does not
    // hold of its member into READ_ROOM bytes after the span (on the heap:
    // a thread's stack that grows may find no room when memory runs out).
    static constexpr size_t SPAN = 128 * 1024;
    static constexpr size_t RUN_LIMIT = 64;
    static constexpr size_t READ_ROOM = 64 * 1024;
    static constexpr size_t RUN_ROOM = SPAN + READ_ROOM;

    // Jobs read the archive open at `fd`; `keep_output`: the bytes are
    // kept (else only counted); `notes`: decoders' notes are kept.
    DecodeAhead(WorkerCrew &crew, int fd, bool keep_output, bool notes);
    ~DecodeAhead();
    DecodeAhead(const DecodeAhead &) = delete;
    DecodeAhead &operator=(const DecodeAhead &) = delete;

    // The driver's side: see Prefetcher::bunzip2_blocks, submit, take and
    // release.
    Bunzip2Blocks *bunzip2_blocks() const { return bzip2_blocks_; }
    long submit(const std::vector<Request> &requests);
    Use take(long id, const Request &request, int64_t data_start, OutputSink &sink, NoteSink *notes,
             DecodeWorkspace &work, Outcome *outcome);
    void release(long id);

    // The workers' side.  Makes a worker's work space ready for jobs.
    void prepare(DecodeWorkspace &work) const;
    // Runs the first job no thread has started, and those that follow it
    // closely in the file (the lock held, let go meanwhile), with `span`
    // (RUN_ROOM bytes); false when there was none.
    bool run_some(std::unique_lock<std::mutex> &lock, DecodeWorkspace &work, uint8_t *span) {
        return run_here(lock, work, span, false);
    }
    // The lock held: every job is stopped at its next bytes.
    void cancel_all();

    // For tests: the bytes of output chunks allocated; and a wait until job
    // `id` (submitted, not yet taken or released) has been run to its end
    // by a thread.
    size_t output_bytes();
    void wait_until_run(long id);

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

    WorkerCrew &crew_;
    const int fd_;
    const bool keep_output_;
    const bool keep_notes_;
    Bunzip2Blocks *const bzip2_blocks_;
    BlockPool job_blocks_;
    std::deque<Job, PooledAllocator<Job>> jobs_{PooledAllocator<Job>(&job_blocks_)};
    long next_id_ = 0;
    long head_ = -1;
    long released_ = -1;
    long scan_from_ = 0;
    size_t used_ = 0;
    std::vector<std::unique_ptr<uint8_t[]>> spare_chunks_;
    std::unique_ptr<uint8_t[]> driver_span_;
};

}  // namespace corvix
