// Inflate and CRC-32 throughput against zlib on the same data.  Inflate runs
// over a stream in memory (a memory sink copies the output into a target
// buffer), zlib's inflate writes into a buffer of the same size; bytes
// processed are uncompressed bytes.
#include <benchmark/benchmark.h>
#include <zlib.h>
#ifdef CORVIX_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "decode/decode.h"

namespace {

// Draws words uniformly from the table until n bytes are reached, then cuts to exactly n, so the
// last word may be split. The generator is seeded by the caller and used without a distribution
// object, so the same n and seed give the same bytes on every run.
std::string text_data(size_t n, uint32_t seed) {
    static const char *const words[] = {"the ",    "archive ", "member ", "of ",      "window ",  "deflate ",
                                        "and ",    "code ",    "length ", "table\n",  "a ",       "distance ",
                                        "block ",  "bits ",    "to ",     "in ",      "stream, ", "output. ",
                                        "header ", "central ", "local ",  "record, ", "name ",    "extra "};
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) {
        s += words[rng() % (sizeof words / sizeof *words)];
        // About one word in eleven is followed by a number from 0 to 99999 and a space, which
        // breaks up the otherwise endless repetition of the vocabulary.
        if (rng() % 11 == 0) s += std::to_string(rng() % 100000) + ' ';
    }
    s.resize(n);
    return s;
}

// Binary records with small numbers and bursts of noise, interleaved with text.
std::string mixed_data(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) {
        // One draw picks both the kind of piece and its size: a fifth are text of 200 to 2195
        // bytes, a fifth noise of 16 to 79 bytes, the rest 16-byte records. For example, v = 1001
        // leaves remainder 1 and gives 16 + 1001 % 64 = 57 noise bytes.
        const uint32_t v = rng();
        if (v % 5 == 0) {
            // The text gets a generator of its own seeded with v, so its length does not shift the
            // sequence drawn here.
            s += text_data(200 + v % 2000, v);
        } else if (v % 5 == 1) {
            for (uint32_t i = 0; i < 16 + v % 64; ++i) s += static_cast<char>(rng());
        } else {
            // The second field is the offset at which the record lands, so it grows through the
            // data, while the third is the same in each record. The fields are appended in the
            // machine's byte order.
            const uint32_t rec[4] = {v % 1000, static_cast<uint32_t>(s.size()), 0x00010002u, v & 0xFF};
            s.append(reinterpret_cast<const char *>(rec), sizeof rec);
        }
    }
    s.resize(n);
    return s;
}

// Compresses in one call to a bare deflate stream: the negative window bits ask zlib for a 32K
// window with no header or checksum trailer, the form that the decoders below are given.
std::string deflate_raw(const std::string &data, int level) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    // The bound has to be asked for after deflateInit2, since it depends on the stream's settings.
    // With that much room a single deflate call with Z_FINISH can complete, so no output loop is
    // needed.
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Entry i of `streams` and of `sizes` describe the same member, and the sizes add up to
// data.size(), which the benchmarks use as the bytes of one pass.
struct Corpus {
    std::string data;
    std::vector<std::string> streams;  // one per member
    std::vector<size_t> sizes;         // uncompressed size of each member
};

// Cuts the data into members of member_size bytes, the last one shorter if it does not divide
// evenly. A member_size of 0 would loop forever.
Corpus make_corpus(const std::string &data, size_t member_size) {
    Corpus c;
    c.data = data;
    for (size_t at = 0; at < data.size(); at += member_size) {
        const std::string piece = data.substr(at, member_size);
        c.streams.push_back(deflate_raw(piece, 6));
        c.sizes.push_back(piece.size());
    }
    return c;
}

// The first call builds all three corpora, whichever is asked for; the benchmarks call it before
// their timed loops, so generation and compression are not measured. Mixed and text are one 8 MiB
// member each, small is 4 MiB in 1024 members of 4096 bytes.
const Corpus &corpus(int which) {
    static const Corpus mixed = make_corpus(mixed_data(8 << 20, 1), 8 << 20);
    static const Corpus text = make_corpus(text_data(8 << 20, 2), 8 << 20);
    static const Corpus small = make_corpus(mixed_data(4 << 20, 3), 4096);
    switch (which) {
        case 0: return mixed;
        case 1: return text;
        default: return small;
    }
}
// Indexed by the benchmark argument, so the order must follow the cases of corpus().
const char *const corpus_names[] = {"mixed", "text", "small_members"};

// One member from memory: the sink appends the output to `target`.  The
// work space keeps inflate's buffers and fixed tables from member to member.
corvix::DecodeResult corvix_inflate(const std::string &stream, std::vector<uint8_t> &target,
                                    corvix::DecodeWorkspace &work, uint64_t *produced) {
    using namespace corvix;
    MemorySink sink(target.data(), target.size());
    DecodeStream in;
    in.in_next = reinterpret_cast<const uint8_t *>(stream.data());
    in.in_end = in.in_next + stream.size();
    // The member's uncompressed size is not passed on, so the caller has to compare `produced`
    // with the size in the corpus.
    in.method = 8;
    in.compressed_size = stream.size();
    in.sink = &sink;
    in.work = &work;
    const DecodeResult result = decode_with(*find_method(8), in);
    *produced = sink.count();
    return result;
}

void BM_CorvixInflate(benchmark::State &state) {
    const Corpus &c = corpus(static_cast<int>(state.range(0)));
    // Sized for the largest member and reused: each member overwrites the output of the one
    // before.
    std::vector<uint8_t> out(*std::max_element(c.sizes.begin(), c.sizes.end()));
    corvix::DecodeWorkspace work;
    for (auto _ : state) {
        for (size_t i = 0; i < c.streams.size(); ++i) {
            uint64_t produced = 0;
            if (corvix_inflate(c.streams[i], out, work, &produced) != corvix::DecodeResult::ok ||
                produced != c.sizes[i]) {
                state.SkipWithError("inflate failed");
                // SkipWithError only marks the run as failed; the loop over the state has to be
                // left explicitly.
                return;
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.data.size()));
    state.SetLabel(corpus_names[state.range(0)]);
}

void BM_ZlibInflate(benchmark::State &state) {
    const Corpus &c = corpus(static_cast<int>(state.range(0)));
    std::vector<uint8_t> out(*std::max_element(c.sizes.begin(), c.sizes.end()));
    for (auto _ : state) {
        for (size_t i = 0; i < c.streams.size(); ++i) {
            z_stream z{};
            // The state is set up and torn down for each member, so that cost is part of the time
            // and weighs most on the small members.
            inflateInit2(&z, -15);
            z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(c.streams[i].data()));
            z.avail_in = static_cast<uInt>(c.streams[i].size());
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            // Z_FINISH promises that all input and enough output room are present, so anything but
            // Z_STREAM_END means the member was not decoded to its end.
            const int r = inflate(&z, Z_FINISH);
            const size_t produced = z.total_out;
            // Released before the result is checked, so the error return below does not leak the
            // state.
            inflateEnd(&z);
            if (r != Z_STREAM_END || produced != c.sizes[i]) {
                state.SkipWithError("zlib inflate failed");
                return;
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.data.size()));
    state.SetLabel(corpus_names[state.range(0)]);
}

BENCHMARK(BM_CorvixInflate)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibInflate)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

#ifdef CORVIX_HAVE_LIBDEFLATE
// libdeflate as a second peer: whole-buffer decompression, no streaming.
void BM_LibdeflateInflate(benchmark::State &state) {
    const Corpus &c = corpus(static_cast<int>(state.range(0)));
    std::vector<uint8_t> out(*std::max_element(c.sizes.begin(), c.sizes.end()));
    // Allocated once outside the timed loop and reused for each member, unlike zlib's state above.
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    for (auto _ : state) {
        for (size_t i = 0; i < c.streams.size(); ++i) {
            size_t produced = 0;
            if (libdeflate_deflate_decompress(d, c.streams[i].data(), c.streams[i].size(), out.data(), out.size(),
                                              &produced) != LIBDEFLATE_SUCCESS ||
                produced != c.sizes[i]) {
                state.SkipWithError("libdeflate failed");
                break;
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    libdeflate_free_decompressor(d);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.data.size()));
    state.SetLabel(corpus_names[state.range(0)]);
}
BENCHMARK(BM_LibdeflateInflate)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
#endif

const std::string &crc_data() {
    static const std::string data = mixed_data(1 << 20, 4);
    return data;
}

void BM_CorvixCrc32(benchmark::State &state) {
    const auto *p = reinterpret_cast<const uint8_t *>(crc_data().data());
    const size_t n = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        uint32_t crc = 0xFFFFFFFFu;
        // Carries the checksum from piece to piece of n bytes and leaves out a tail shorter than
        // n. With n = 64 the 1 MiB of data takes 16384 calls, so the cost per call shows.
        for (size_t at = 0; at + n <= crc_data().size(); at += n) crc = corvix::crc32_update(crc, p + at, n);
        benchmark::DoNotOptimize(crc);
    }
    // Dividing and multiplying by n counts only the bytes the loop covered: n = 1000 would give
    // 1048000 of the 1048576.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (crc_data().size() / n * n)));
}

void BM_ZlibCrc32(benchmark::State &state) {
    const auto *p = reinterpret_cast<const Bytef *>(crc_data().data());
    const size_t n = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        // zlib's crc32 starts from 0 because it does the inversions itself, while crc32_update
        // above is handed the all-ones start.
        uLong crc = 0;
        for (size_t at = 0; at + n <= crc_data().size(); at += n)
            crc = crc32(crc, p + at, static_cast<uInt>(n));
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (crc_data().size() / n * n)));
}

// The slicing tables alone: what processors without carry-less
// multiplication run.
void BM_CorvixCrc32Tables(benchmark::State &state) {
    const auto *p = reinterpret_cast<const uint8_t *>(crc_data().data());
    const size_t n = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        uint32_t crc = 0xFFFFFFFFu;
        for (size_t at = 0; at + n <= crc_data().size(); at += n) crc = corvix::crc32_update_tables(crc, p + at, n);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (crc_data().size() / n * n)));
    state.SetLabel(corvix::crc32_folding_in_use() ? "folding available, not used" : "tables");
}

// Whole megabyte at once, and the sink's typical chunk sizes.
BENCHMARK(BM_CorvixCrc32)->Arg(1 << 20)->Arg(32768)->Arg(64);
BENCHMARK(BM_CorvixCrc32Tables)->Arg(1 << 20)->Arg(32768)->Arg(64);
BENCHMARK(BM_ZlibCrc32)->Arg(1 << 20)->Arg(32768)->Arg(64);

#ifdef CORVIX_HAVE_LIBDEFLATE
void BM_LibdeflateCrc32(benchmark::State &state) {
    const auto *p = reinterpret_cast<const uint8_t *>(crc_data().data());
    const size_t n = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        uint32_t crc = 0;
        for (size_t at = 0; at + n <= crc_data().size(); at += n) crc = libdeflate_crc32(crc, p + at, n);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (crc_data().size() / n * n)));
}
BENCHMARK(BM_LibdeflateCrc32)->Arg(1 << 20)->Arg(32768)->Arg(64);
#endif

}  // namespace

BENCHMARK_MAIN();
