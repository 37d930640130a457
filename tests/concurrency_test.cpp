// Several calls at once: threads calling the library on different archives
// with different options, each call's result, messages, output and files
// compared with what the same call gives alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "corvix.h"
#include "front/front.h"
#include "harness.h"
#include "zip_builder.h"

using namespace corvix_test;

namespace {

using Outcome = CallOutcome;

// One job: the words after the program name, and the directory it extracts
// into ("" when it does not).
struct Job {
    std::vector<std::string> words;
    std::string out_dir;
};

// Runs one call with streams of its own.
Outcome run_job(const Job &job) {
    // Each run starts without the files of the run before, so a later round can't match on
    // leftovers. The error_code overload reports a failed removal instead of throwing; an
    // exception leaving a worker thread would end the whole process.
    if (!job.out_dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(job.out_dir, ec);
    }
    return call_in_process(job.words, "/dev/null", job.out_dir);
}

// Repeatable text of at least n bytes, running over by the rest of the last line. Each line
// carries its own offset: with seed 1 the first says 7919 and is 24 bytes long, so the second says
// 7943.
std::string text(int seed, size_t n) {
    std::string s;
    while (s.size() < n) s += "line " + std::to_string(seed * 7919 + s.size()) + " of the member\n";
    return s;
}

TEST(Concurrency, CallsOnSeveralThreadsMatchSingleCalls) {
    TempDir dir;
    std::vector<std::string> archives;
    {
        ZipBuilder zb;
        zb.comment = "an archive comment";
        zb.add("docs/", "");
        zb.add("docs/readme.txt", text(1, 50000), 8).internal_attributes = 1;
        zb.add("stored.bin", text(2, 70000));
        zb.add("small.txt", "small", 8);
        archives.push_back(zb.write(dir.file("mixed.zip")));
    }
    {
        ZipBuilder zb;
        // Even members are stored and odd ones deflated, from 100 bytes up to 100 + 149 * 7 =
        // 1143, plus the end of a line.
        for (int i = 0; i < 150; ++i)
            zb.add("many/m" + std::to_string(i), text(i, 100 + i * 7), i % 2 ? 8 : 0);
        archives.push_back(zb.write(dir.file("many.zip")));
    }
    {
        ZipBuilder zb;
        // One good member beside two damaged ones: bad.txt records a CRC that isn't its data's,
        // and cut.txt keeps only the start of its stored data, since equal seeds give equal
        // beginnings.
        zb.add("good.txt", text(3, 3000), 8);
        zb.add("bad.txt", text(4, 3000), 8).crc = 0x12345678;
        zb.add("cut.txt", text(5, 3000)).compressed = text(5, 1000);
        archives.push_back(zb.write(dir.file("damaged.zip")));
    }
    const std::string corpus = corpus_dir();
    if (!corpus.empty()) {
        archives.push_back(corpus + "/shrunk.zip");
        archives.push_back(corpus + "/implode-8k-3trees.zip");
    }

    constexpr int THREADS = 4;
    std::vector<std::vector<Job>> jobs(THREADS);
    // The empty set at the end stands for extraction.
    const std::vector<std::vector<std::string>> options = {{"-t"},  {"-p"},        {"-l"}, {"-v"},
                                                           {"-tq"}, {"-c", "-aa"}, {"-z"}, {}};
    for (int t = 0; t < THREADS; ++t) {
        for (size_t a = 0; a < archives.size(); ++a) {
            // Spreads the option sets over threads and archives. Thread 2 with archive 1 gets (6 +
            // 1) % 8 = 7, the empty set, and so extracts many.zip.
            const auto &opts = options[(t * 3 + a) % options.size()];
            Job job;
            job.words = opts;
            job.words.push_back(archives[a]);
            if (opts.empty()) {
                // Named after thread and archive, because run_job deletes this directory first:
                // two jobs sharing one would remove each other's files.
                job.out_dir = dir.file("out" + std::to_string(t) + "_" + std::to_string(a));
                job.words.insert(job.words.begin(), "-o");
                job.words.push_back("-d");
                job.words.push_back(job.out_dir);
            }
            jobs[t].push_back(job);
        }
        // Every thread also tests and lists the first archive.
        jobs[t].push_back(Job{{"-t", archives[0]}, ""});
        jobs[t].push_back(Job{{"-v", archives[0]}, ""});
    }

    // The reference outcomes are all gathered on this thread before any worker starts.
    std::vector<std::vector<Outcome>> expected(THREADS);
    for (int t = 0; t < THREADS; ++t)
        for (const Job &job : jobs[t]) expected[t].push_back(run_job(job));

    constexpr int ROUNDS = 8;
    std::atomic<int> mismatches{0};
    // One slot per thread, written only by that thread and read after the joins, so it needs no
    // lock; the shared counter has to be atomic.
    std::vector<std::string> first_mismatch(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // t is captured by value because the loop goes on changing it; what is captured by
        // reference outlives the joins.
        threads.emplace_back([&, t] {
            for (int round = 0; round < ROUNDS; ++round) {
                for (size_t j = 0; j < jobs[t].size(); ++j) {
                    const Outcome got = run_job(jobs[t][j]);
                    if (!(got == expected[t][j])) {
                        // The increment stands left of ||, so it runs for every mismatch, while
                        // the slot keeps just its thread's first one.
                        if (mismatches++ == 0 || first_mismatch[t].empty())
                            first_mismatch[t] = jobs[t][j].words.front() + " " + jobs[t][j].words.back() +
                                                ": got " + std::to_string(got.result) + " " + got.err;
                    }
                }
            }
        });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(first_mismatch[t], "") << "thread " << t;
    // The single calls did real work: results, output and files.
    EXPECT_EQ(expected[0][0].result, 0);
    // This job is -t on mixed.zip, as (0 * 3 + 0) % 8 = 0. Without these two checks, calls that
    // all failed alike would pass.
    EXPECT_FALSE(expected[0][0].out.empty());
}

// The exported entry on several threads: each call's result is its own.
TEST(Concurrency, ExportedEntryOnSeveralThreads) {
    TempDir dir;
    ZipBuilder good;
    good.add("a.txt", text(6, 20000), 8);
    const std::string good_zip = good.write(dir.file("good.zip"));
    ZipBuilder bad;
    bad.add("a.txt", text(7, 20000), 8).crc = 1;
    const std::string bad_zip = bad.write(dir.file("bad.zip"));

    // The damaged archive's messages go to the process's standard error.
    std::fflush(stderr);
    // Descriptor 2 belongs to the whole process, so it is redirected before the threads start and
    // restored after they have ended. The flush before it sends earlier messages to the real
    // standard error.
    const int saved_err = dup(2);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 2);
    close(null_fd);

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 30; ++i) {
                // In each iteration number, two threads take the good archive and two the damaged
                // one, so a result leaking between calls would show.
                const bool use_bad = (t + i) % 2 == 1;
                // The entry takes writable strings, as main does, so every call gets its own
                // copies and a null after the last.
                std::string w0 = "corvix", w1 = "-tqq", w2 = use_bad ? bad_zip : good_zip;
                char *argv[] = {w0.data(), w1.data(), w2.data(), nullptr};
                const int r = Corvix(3, argv);
                if (r != (use_bad ? 2 : 0)) ++wrong;
            }
        });
    }
    for (std::thread &th : threads) th.join();
    // Flushed while still redirected; text left in the buffer would otherwise come out on the
    // restored standard error.
    std::fflush(stderr);
    dup2(saved_err, 2);
    close(saved_err);
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
