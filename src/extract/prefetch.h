// Members decoded ahead of the extraction driver by worker threads, and
// the driver's written files finished and its held output written by them.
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
//
// ---- The parts, and how they meet ---------------------------------------------------
// Three parts, each with its own state, over one crew of threads:
//   DecodeAhead  (decode_ahead.h)   the jobs, their output and the budget;
//   FileFinisher (file_finisher.h)  the written files waiting to be finished;
//   HeldWriter   (held_writer.h)    the one held write handed over;
//   WorkerCrew   (worker_crew.h)    the threads, the one lock over the parts'
//                                   state, and the waiting and waking.
// The Prefetcher below joins them: it starts the threads, runs each
// worker's loop, and stops them.
//
// Which thread does what:
//   - The driver alone submits, takes and releases jobs, hands over files
//     and writes, and asks for their outcome.  While it waits for a job it
//     decodes queued jobs itself (one at a time when it writes); it does
//     the held write itself when no worker has claimed it by the time it
//     asks (written), and finishes the oldest file itself when the
//     finisher's queue is full.
//   - A worker, each time round its loop, takes the first of these that
//     waits, in this order:
//       1. the held write: the driver is blocked on it soonest;
//       2. the files to finish, all of them as one batch, with a look for a
//          held write after each file;
//       3. a run of queued jobs (decode_ahead.h says which and how many);
//       4. having just written, a moment's watch for the next write (one
//          worker at a time);
//     and else it sleeps until work is handed over, or returns when the
//     prefetcher stops.
//   - Order the driver keeps: written() before it prints, asks or makes
//     anything after a write_later; finish_all() before it looks at what
//     stands at a path, and before links and directory times (a file still
//     open on a worker has not its time and permissions yet); release()
//     of a member's job once it is done with the member.
//   - Stopping: every job is cancelled, the workers woken and joined, the
//     files still waiting finished on the driver, and only then are the
//     bzip2 blocks freed.
#pragma once

#include <cstdint>
#include <vector>

#include "extract/decode_ahead.h"
#include "extract/extract.h"
#include "extract/file_finisher.h"
#include "extract/held_writer.h"
#include "extract/worker_crew.h"

namespace corvix {

class Prefetcher {
public:
    using Request = DecodeAhead::Request;
    using Use = DecodeAhead::Use;
    using Outcome = DecodeAhead::Outcome;

    static constexpr size_t CHUNK = DecodeAhead::CHUNK;
    static constexpr size_t BUDGET = DecodeAhead::BUDGET;
    static constexpr size_t HEAD_BYTES = DecodeAhead::HEAD_BYTES;
    static constexpr unsigned BZIP2_BLOCKS = DecodeAhead::BZIP2_BLOCKS;

    // `workers` threads read the archive open at `fd`;
    // `keep_output`: the bytes are kept (else only counted, for testing);
    // `notes`: decoders' notes are kept for the driver to print.
    Prefetcher(int fd, unsigned workers, bool keep_output, bool notes);
    ~Prefetcher();
    Prefetcher(const Prefetcher &) = delete;
    Prefetcher &operator=(const Prefetcher &) = delete;

    // Whether the workers are running (none could be started: no jobs).
    bool running() const { return !crew_.threads.empty(); }
    // The bzip2 blocks the driver's work space takes any beyond its first
    // from, shared with the workers (null: none to share).  A worker decodes
    // a bzip2 member only with a share of them.
    Bunzip2Blocks *bunzip2_blocks() const { return ahead_.bunzip2_blocks(); }
    // Queues a job for each request; the number of the first (the others
    // follow it).
    long submit(const std::vector<Request> &requests) { return ahead_.submit(requests); }
    // Takes job `id` for the member being processed, whose local header
    // the driver read itself (`request`, its data at `data_start`): when a
    // worker decoded the same data, the job's notes and output pass
    // through `notes` and `sink` in the order the decoder gave them
    // (replayed); otherwise the driver decodes the member itself.
    // While it waits for the job, the driver decodes later jobs itself,
    // with `work`.
    Use take(long id, const Request &request, int64_t data_start, OutputSink &sink, NoteSink *notes,
             DecodeWorkspace &work, Outcome *outcome) {
        return ahead_.take(id, request, data_start, sink, notes, work, outcome);
    }
    // Ends job `id` and every earlier one: those still running are
    // stopped, and their output dropped.  The driver alone calls take and
    // release.
    void release(long id) { ahead_.release(id); }

    // Hands over a written file, placed under its name, whose descriptor
    // `fd` is left to set `plan` on (through `fs`) and close.  With
    // FileFinisher::limit() files waiting, the driver finishes the oldest itself.
    void finish_later(int fd, const TimesAndMode &plan, FileSystemRun &fs) { finisher_.finish_later(fd, plan, fs); }
    // Returns once every file handed over is finished and closed.
    void finish_all() { finisher_.finish_all(); }

    // Hands over the writing of `size` bytes at `data` (kept alive by the
    // caller) to `fd`: a worker writes them while the driver goes on.  One
    // write at a time: written() comes before the next.  With `make`, the
    // writing thread first makes the file: make(context) gives its
    // descriptor, or -1 with errno set when it could not, and nothing is
    // written then.  With `place`, the writing thread puts the file in
    // place once every byte is written: place(context) gives 0, or the
    // errno value of what failed.
    using MakeFile = HeldWriter::MakeFile;
    using PlaceFile = HeldWriter::PlaceFile;
    void write_later(int fd, const uint8_t *data, size_t size, MakeFile make, PlaceFile place, void *context) {
        held_.write_later(fd, data, size, make, place, context);
    }
    // Returns once the write handed over is done (the driver does it itself
    // when no worker has begun it): true when every byte was written, else
    // false with *error the write's errno (0: the file took no more), or
    // the making's, with *made (when given) false.  *placed (when given):
    // place's result after a complete write.
    bool written(int *error, bool *made = nullptr, int *placed = nullptr) { return held_.written(error, made, placed); }

    // For tests, with no job taken or released meanwhile: the bytes of
    // output chunks allocated (see BUDGET), and a wait until job `id`,
    // submitted and not yet taken, has been run to its end by a thread.
    size_t output_bytes() { return ahead_.output_bytes(); }
    void wait_until_run(long id) { ahead_.wait_until_run(id); }

private:
    // A worker's loop (see the order above).
    void work();

    // Declared first: the parts refer to it, and the threads are joined
    // before any part goes.  Each part starts a cache line of its own: the
    // crew's counts, written as workers sleep and wake, sharing a line
    // with the jobs' fixed fields (read for every job) cost testing an
    // archive of large members several percent.
    WorkerCrew crew_;
    alignas(64) DecodeAhead ahead_;
    alignas(64) FileFinisher finisher_;
    alignas(64) HeldWriter held_;
};

}  // namespace corvix
