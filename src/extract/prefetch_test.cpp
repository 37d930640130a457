// The prefetcher driven directly, as the extraction driver drives it: the
// jobs of a small archive come back in member order with each member's
// bytes and CRC, a released job gives its memory back, a job whose local
// header is missing or says otherwise is left to the driver, files handed
// over are finished before finish_all returns, and a held write is done
// with its hooks in order and its error reported.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "extract/prefetch.h"
#include "harness.h"
#include "sample_data.h"
#include "zip_builder.h"

namespace corvix {
namespace {

using corvix_test::crc32_of;
using corvix_test::deflate_raw;
using corvix_test::random_bytes;
using corvix_test::TempDir;
using corvix_test::text_data;
using corvix_test::ZipBuilder;
using corvix_test::ZipLayout;
using corvix_test::ZipMember;

constexpr size_t LOCAL_HEADER_BYTES = 30;  // a local header's fixed part, before its name

// An archive written to a file and open for reading, with what the
// driver would know of each member.
class Archive {
public:
    // `damage`: changes the file the workers read; the driver's view of the
    // members stays what the archive as built says.
    explicit Archive(const ZipBuilder &zip, void (*damage)(std::string &file, const ZipLayout &layout) = nullptr) {
        bytes_ = zip.build(&layout_);
        std::string file = bytes_;
        if (damage != nullptr) damage(file, layout_);
        corvix_test::write_file(dir_.file("a.zip"), file);
        fd_ = ::open(dir_.file("a.zip").c_str(), O_RDONLY | O_CLOEXEC);
        for (size_t i = 0; i < zip.members.size(); ++i) {
            const ZipMember &m = zip.members[i];
            const std::string stored = m.compressed ? *m.compressed : m.data;
            requests_.push_back(Prefetcher::Request{static_cast<int64_t>(layout_.local_offsets[i]),
                                                    find_method(m.method), m.flags, stored.size(), m.data.size(),
                                                    m.name.size()});
            // Where the driver, reading the local header itself, finds the data.
            const std::string local_name = m.local_name ? *m.local_name : m.name;
            data_starts_.push_back(static_cast<int64_t>(layout_.local_offsets[i] + LOCAL_HEADER_BYTES +
                                                        local_name.size() + m.local_extra.size()));
        }
    }
    ~Archive() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }
    const std::vector<Prefetcher::Request> &requests() const { return requests_; }
    const Prefetcher::Request &request(size_t i) const { return requests_[i]; }
    int64_t data_start(size_t i) const { return data_starts_[i]; }
    // Decodes member i as the driver does when a job is left to it.
    DecodeResult decode_here(size_t i, OutputSink &sink, DecodeWorkspace &work) const {
        const Prefetcher::Request &r = requests_[i];
        const uint8_t *data = reinterpret_cast<const uint8_t *>(bytes_.data()) + data_starts_[i];
        DecodeStream stream{.in_next = data, .in_end = data + r.compressed_size, .method = r.method->number,
                            .flags = r.flags, .expected_size = r.expected_size,
                            .compressed_size = r.compressed_size, .sink = &sink, .work = &work};
        return decode_with(*r.method, stream);
    }
    size_t size() const { return bytes_.size(); }

private:
    TempDir dir_;
    std::string bytes_;
    ZipLayout layout_;
    int fd_ = -1;
    std::vector<Prefetcher::Request> requests_;
    std::vector<int64_t> data_starts_;
};

// Members of every size class: empty, tiny, below a chunk, a few chunks
// (stored and deflated), and one larger than a run's single read.
ZipBuilder sample_zip() {
    ZipBuilder zip;
    zip.add("empty", "");
    zip.add("one", "x");
    ZipMember &text = zip.add("text.txt", text_data(5000, 1), 8);
    text.compressed = deflate_raw(text.data);
    zip.add("random.bin", random_bytes(3 * Prefetcher::CHUNK + 123, 2));
    ZipMember &big = zip.add("dir/big text.txt", text_data(4 * Prefetcher::CHUNK + 77, 3), 8);
    big.compressed = deflate_raw(big.data);
    ZipMember &extra = zip.add("with extra", text_data(700, 4), 8);
    extra.compressed = deflate_raw(extra.data);
    extra.local_extra = std::string("\x55\x54\x05\x00\x01\x00\x00\x00\x00", 9);  // a time stamp field
    zip.add("random small", random_bytes(2000, 5));
    return zip;
}

// What the driver got of one member.
struct Taken {
    Prefetcher::Use use = Prefetcher::Use::decode_here;
    DecodeResult result = DecodeResult::ok;
    std::string kept;  // the bytes that went through the sink
    uint32_t crc = 0;
    uint64_t produced = 0;
};

// Takes member i's job `id` as the driver does: replayed, or decoded here.
Taken take(Prefetcher &prefetcher, const Archive &archive, long id, size_t i, const Prefetcher::Request &asked,
           DecodeWorkspace &work) {
    Settings settings;
    OutputSink sink(settings);
    Taken taken;
    sink.begin_member(-1, false, "member", asked.expected_size);
    sink.keep_in(&taken.kept);
    Prefetcher::Outcome outcome;
    taken.use = prefetcher.take(id, asked, archive.data_start(i), sink, nullptr, work, &outcome);
    if (taken.use == Prefetcher::Use::replayed) {
        taken.result = outcome.result;
    } else {
        // Nothing of a job left to the driver went through its sink.
        EXPECT_EQ(taken.kept, "") << "member " << i;
        taken.result = archive.decode_here(i, sink, work);
    }
    taken.crc = sink.crc();
    taken.produced = sink.produced();
    return taken;
}

// ---- Jobs decoded ahead -------------------------------------------------------------

struct DecodeCase {
    unsigned workers;
    bool keep_output;  // else testing: only the CRC and counts come back
    bool wait_for_workers;  // every job run by a worker before the driver takes it
};

void PrintTo(const DecodeCase &c, std::ostream *os) {
    *os << c.workers << " workers, " << (c.keep_output ? "bytes kept" : "counted") << ", "
        << (c.wait_for_workers ? "all run first" : "racing");
}

class PrefetchDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(PrefetchDecode, JobsGiveEachMembersBytesAndCrcInOrder) {
    const DecodeCase c = GetParam();
    const ZipBuilder zip = sample_zip();
    Archive archive(zip);
    ASSERT_GE(archive.fd(), 0);
    Prefetcher prefetcher(archive.fd(), c.workers, c.keep_output, false);
    ASSERT_TRUE(prefetcher.running());
    DecodeWorkspace work;
    // Two blocks, as the driver hands them over.
    const long first = prefetcher.submit(archive.requests());
    const long second = prefetcher.submit(archive.requests());
    ASSERT_EQ(second, first + static_cast<long>(zip.members.size()));
    for (long id = first; c.wait_for_workers && id < second + static_cast<long>(zip.members.size()); ++id)
        prefetcher.wait_until_run(id);
    for (long id = first; id < second + static_cast<long>(zip.members.size()); ++id) {
        const size_t i = static_cast<size_t>(id - first) % zip.members.size();
        const std::string &data = zip.members[i].data;
        SCOPED_TRACE("member " + std::to_string(i) + " (job " + std::to_string(id) + ")");
        const Taken t = take(prefetcher, archive, id, i, archive.request(i), work);
        if (c.wait_for_workers) {
            EXPECT_EQ(t.use, Prefetcher::Use::replayed);
        }
        EXPECT_EQ(t.result, DecodeResult::ok);
        EXPECT_EQ(t.crc, crc32_of(data));
        EXPECT_EQ(t.produced, data.size());
        if (c.keep_output || t.use == Prefetcher::Use::decode_here) {
            EXPECT_TRUE(t.kept == data) << t.kept.size() << " bytes, not " << data.size();
        } else {
            EXPECT_EQ(t.kept, "");
        }
        prefetcher.release(id);
    }
    EXPECT_EQ(prefetcher.output_bytes(), 0u);
}

std::vector<DecodeCase> decode_cases() {
    std::vector<DecodeCase> cases;
    for (unsigned workers = 1; workers <= 4; ++workers)
        for (bool keep : {true, false})
            for (bool wait : {true, false}) cases.push_back(DecodeCase{workers, keep, wait});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Workers, PrefetchDecode, ::testing::ValuesIn(decode_cases()),
                         [](const ::testing::TestParamInfo<DecodeCase> &info) {
                             return std::to_string(info.param.workers) + "Workers" +
                                    (info.param.keep_output ? "Kept" : "Counted") +
                                    (info.param.wait_for_workers ? "AllRun" : "Racing");
                         });

TEST(Prefetch, ReleasedJobsGiveTheirOutputMemoryBack) {
    ZipBuilder zip;
    for (int i = 0; i < 4; ++i) zip.add("m" + std::to_string(i), random_bytes(Prefetcher::CHUNK * 4, 10 + i));
    Archive archive(zip);
    Prefetcher prefetcher(archive.fd(), 2, true, false);
    DecodeWorkspace work;
    const long first = prefetcher.submit(archive.requests());
    for (long id = first; id < first + 4; ++id) prefetcher.wait_until_run(id);
    // Each member's whole output waits in chunks.
    EXPECT_EQ(prefetcher.output_bytes(), 16 * Prefetcher::CHUNK);
    const Taken t = take(prefetcher, archive, first, 0, archive.request(0), work);
    EXPECT_EQ(t.use, Prefetcher::Use::replayed);
    EXPECT_TRUE(t.kept == zip.members[0].data);
    prefetcher.release(first);
    EXPECT_EQ(prefetcher.output_bytes(), 12 * Prefetcher::CHUNK);
    // Jobs released without being taken drop their output too.
    prefetcher.release(first + 3);
    EXPECT_EQ(prefetcher.output_bytes(), 0u);
}

// ---- A local header that is not where, or what, the driver found --------------------

struct HeaderCase {
    const char *label;
    void (*damage)(std::string &file, const ZipLayout &layout);  // null: none
    // Changes the job handed over, or the member the driver takes it for.
    void (*change)(Prefetcher::Request *job, Prefetcher::Request *asked, size_t file_size);
    Prefetcher::Use use;
};

void no_change(Prefetcher::Request *, Prefetcher::Request *, size_t) {}

// The second member is damaged; the others must come back whole.
const HeaderCase HEADER_CASES[] = {
    {"intact", nullptr, no_change, Prefetcher::Use::replayed},
    {"signature gone",
     [](std::string &file, const ZipLayout &layout) { file[layout.local_offsets[1]] = 'X'; },  // the 'P' of PK\3\4
     no_change, Prefetcher::Use::decode_here},
    {"local name longer than the driver read",
     [](std::string &file, const ZipLayout &layout) { ++file[layout.local_offsets[1] + 26]; },  // name length
     no_change, Prefetcher::Use::decode_here},
    {"local extra field the driver did not read",
     [](std::string &file, const ZipLayout &layout) { file[layout.local_offsets[1] + 28] = 4; },  // extra length
     no_change, Prefetcher::Use::decode_here},
    {"job points past the header", nullptr,
     [](Prefetcher::Request *job, Prefetcher::Request *, size_t) { job->header_position += 1; },
     Prefetcher::Use::decode_here},
    {"job points past the end of the file", nullptr,
     [](Prefetcher::Request *job, Prefetcher::Request *, size_t file_size) {
         job->header_position = static_cast<int64_t>(file_size) + 100;
     },
     Prefetcher::Use::decode_here},
    {"driver's compressed size differs", nullptr,
     [](Prefetcher::Request *, Prefetcher::Request *asked, size_t) { asked->compressed_size -= 1; },
     Prefetcher::Use::decode_here},
    {"driver's size differs", nullptr,
     [](Prefetcher::Request *, Prefetcher::Request *asked, size_t) { asked->expected_size += 1; },
     Prefetcher::Use::decode_here},
    {"driver's method differs", nullptr,
     [](Prefetcher::Request *, Prefetcher::Request *asked, size_t) { asked->method = find_method(0); },
     Prefetcher::Use::decode_here},
    {"driver's flags differ", nullptr,
     [](Prefetcher::Request *, Prefetcher::Request *asked, size_t) { asked->flags ^= 2; },
     Prefetcher::Use::decode_here},
};

void PrintTo(const HeaderCase &c, std::ostream *os) { *os << c.label; }

class PrefetchHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(PrefetchHeader, JobOnOtherDataIsLeftToTheDriver) {
    const HeaderCase c = GetParam();
    ZipBuilder zip;
    for (int i = 0; i < 3; ++i) {
        ZipMember &m = zip.add("member" + std::to_string(i), text_data(3000 + 1000 * i, 20 + i), 8);
        m.compressed = deflate_raw(m.data);
    }
    const Archive archive(zip, c.damage);
    std::vector<Prefetcher::Request> jobs = archive.requests();
    Prefetcher::Request asked = archive.request(1);
    c.change(&jobs[1], &asked, archive.size());
    for (unsigned workers = 1; workers <= 2; ++workers) {
        Prefetcher prefetcher(archive.fd(), workers, true, false);
        DecodeWorkspace work;
        const long first = prefetcher.submit(jobs);
        // A worker has read the header and decoded (or given up) every job.
        for (long id = first; id < first + 3; ++id) prefetcher.wait_until_run(id);
        for (size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(std::string(c.label) + ", member " + std::to_string(i) + ", " + std::to_string(workers) +
                         " workers");
            const Taken t = take(prefetcher, archive, first + static_cast<long>(i), i,
                                 i == 1 ? asked : archive.request(i), work);
            EXPECT_EQ(t.use, i == 1 ? c.use : Prefetcher::Use::replayed);
            // What the driver decodes itself for the changed request is its own affair.
            if (i != 1 || c.use == Prefetcher::Use::replayed) {
                EXPECT_EQ(t.result, DecodeResult::ok);
                EXPECT_TRUE(t.kept == zip.members[i].data);
                EXPECT_EQ(t.crc, crc32_of(zip.members[i].data));
            }
            prefetcher.release(first + static_cast<long>(i));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PrefetchHeader, ::testing::ValuesIn(HEADER_CASES),
                         [](const ::testing::TestParamInfo<HeaderCase> &info) {
                             std::string name;
                             for (const char *p = info.param.label; *p != '\0'; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             return name;
                         });

// ---- Files finished on the workers --------------------------------------------------

class PrefetchFinish : public ::testing::TestWithParam<unsigned> {};

TEST_P(PrefetchFinish, FilesHaveTheirTimesAndModesAndAreClosedWhenFinishAllReturns) {
    TempDir dir;
    FileSystemRun fs;
    Prefetcher prefetcher(-1, GetParam(), true, false);
    // More files than wait at once, so that the driver finishes some too.
    constexpr int FILES = 300;
    std::vector<int> fds;
    for (int i = 0; i < FILES; ++i) {
        const int fd = ::open(dir.file("f" + std::to_string(i)).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "data", 4), 4);
        TimesAndMode plan;
        plan.set_time = true;
        plan.seconds = 1000000000 + i * 61;
        plan.nanoseconds = static_cast<uint32_t>(i) * 1000;
        plan.permissions = i % 2 == 0 ? 0640 : 0604;
        prefetcher.finish_later(fd, plan, fs);
        fds.push_back(fd);
    }
    prefetcher.finish_all();
    for (int i = 0; i < FILES; ++i) {
        SCOPED_TRACE("file " + std::to_string(i));
        // Closed: the descriptors handed over are all of those the test
        // opened, so a number taken again was handed over too.
        errno = 0;
        EXPECT_EQ(::fcntl(fds[i], F_GETFD), -1);
        EXPECT_EQ(errno, EBADF);
        struct stat st;
        ASSERT_EQ(::stat(dir.file("f" + std::to_string(i)).c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, 1000000000 + i * 61);
        EXPECT_EQ(st.st_mtim.tv_nsec, i * 1000);
        EXPECT_EQ(st.st_mode & 07777, i % 2 == 0 ? 0640u : 0604u);
    }
}

INSTANTIATE_TEST_SUITE_P(Workers, PrefetchFinish, ::testing::Values(1u, 2u, 3u, 4u));

// ---- The held write -----------------------------------------------------------------

// What a write's hooks saw, in the order they were called.
struct WriteContext {
    std::string path;
    bool make_fails = false;
    int place_result = 0;
    std::vector<std::string> calls;
    int fd = -1;
    off_t size_when_placed = -1;
};

int make_file(void *context) {
    auto &c = *static_cast<WriteContext *>(context);
    c.calls.push_back("make");
    if (c.make_fails) {
        errno = EACCES;
        return -1;
    }
    c.fd = ::open(c.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return c.fd;
}

int place_file(void *context) {
    auto &c = *static_cast<WriteContext *>(context);
    c.calls.push_back("place");
    struct stat st;
    if (::fstat(c.fd, &st) == 0) c.size_when_placed = st.st_size;
    return c.place_result;
}

struct WriteCase {
    const char *label;
    bool make;         // the writing thread makes the file (else the test gives it)
    bool place;
    bool make_fails;
    bool read_only;    // the descriptor given takes no write
    int place_result;
    // Expected.
    bool complete;
    int error;
    bool made;
    std::vector<std::string> calls;
};

const WriteCase WRITE_CASES[] = {
    {"GivenDescriptor", false, false, false, false, 0, true, 0, true, {}},
    {"MadeAndPlaced", true, true, false, false, 0, true, 0, true, {"make", "place"}},
    {"PlaceErrorPassedOn", true, true, false, false, EEXIST, true, 0, true, {"make", "place"}},
    {"MakeFails", true, true, true, false, 0, false, EACCES, false, {"make"}},
    {"WriteFails", false, true, false, true, 0, false, EBADF, true, {}},
};

void PrintTo(const WriteCase &c, std::ostream *os) { *os << c.label; }

class PrefetchWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(PrefetchWrite, WriteIsDoneWithItsHooksInOrderAndItsOutcomeTold) {
    const WriteCase c = GetParam();
    TempDir dir;
    const std::string data = text_data(20000, 7);
    for (unsigned workers = 1; workers <= 4; ++workers) {
        Prefetcher prefetcher(-1, workers, true, false);
        // Writes one after another, as small members give them: some taken
        // by a worker, some by the driver.
        for (int n = 0; n < 40; ++n) {
            SCOPED_TRACE(std::to_string(workers) + " workers, write " + std::to_string(n));
            WriteContext context;
            context.path = dir.file("w" + std::to_string(n));
            context.make_fails = c.make_fails;
            context.place_result = c.place_result;
            int fd = -1;
            if (!c.make) {
                fd = ::open(context.path.c_str(), (c.read_only ? O_RDONLY : O_WRONLY) | O_CREAT | O_CLOEXEC, 0666);
                ASSERT_GE(fd, 0);
                context.fd = fd;
            }
            prefetcher.write_later(fd, reinterpret_cast<const uint8_t *>(data.data()), data.size(),
                                   c.make ? make_file : nullptr, c.place ? place_file : nullptr, &context);
            int error = -1, placed = -1;
            bool made = !c.made;
            const bool complete = prefetcher.written(&error, &made, &placed);
            EXPECT_EQ(complete, c.complete);
            EXPECT_EQ(error, c.error);
            EXPECT_EQ(made, c.made);
            EXPECT_EQ(context.calls, c.calls);
            if (c.complete) {
                EXPECT_EQ(placed, c.place ? c.place_result : 0);
                EXPECT_TRUE(corvix_test::read_file(context.path) == data);
                // Placed once every byte was written.
                if (c.place) {
                    EXPECT_EQ(context.size_when_placed, static_cast<off_t>(data.size()));
                }
            }
            if (context.fd >= 0) ::close(context.fd);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PrefetchWrite, ::testing::ValuesIn(WRITE_CASES),
                         [](const ::testing::TestParamInfo<WriteCase> &info) { return info.param.label; });

}  // namespace
}  // namespace corvix
