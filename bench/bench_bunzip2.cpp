// Bunzip2 throughput against libbz2 on the same streams.  The streams are
// made by libbz2 at level 9 (900k blocks) from real files, the first 32 MiB
// of /usr/lib and /usr/share in sorted order, one stream per file as a ZIP
// archive holds them, and from 8 MiB of generated text in one stream.
// Bunzip2 runs with 1 thread and with 2 (the calling thread and a worker);
// bytes processed are uncompressed bytes.
#include <benchmark/benchmark.h>
#include <bzlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "sample_data.h"

namespace {

namespace fs = std::filesystem;

struct Corpus {
    uint64_t bytes = 0;
    std::vector<std::string> streams;  // one per member
    std::vector<size_t> sizes;         // uncompressed size of each member
    size_t largest = 0;
};

void add(Corpus &c, const std::string &data) {
    c.streams.push_back(corvix_test::bzip2_stream(data, 9));
    c.sizes.push_back(data.size());
    c.bytes += data.size();
    c.largest = std::max(c.largest, data.size());
}

// Regular files below the roots, in sorted order, up to `budget` bytes.
std::vector<std::string> real_files(uint64_t budget) {
    std::vector<std::string> files;
    uint64_t total = 0;
    for (const char *root : {"/usr/lib", "/usr/share"}) {
        std::vector<fs::path> paths;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->is_regular_file(ec) && !it->is_symlink(ec)) paths.push_back(it->path());
        std::sort(paths.begin(), paths.end());
        for (const fs::path &p : paths) {
            std::ifstream f(p, std::ios::binary);
            std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            if (data.empty() || data.size() > (16u << 20)) continue;
            total += data.size();
            files.push_back(std::move(data));
            if (total >= budget) return files;
        }
    }
    return files;
}

const Corpus &corpus(int which) {
    static const Corpus files = [] {
        Corpus c;
        for (const std::string &data : real_files(32u << 20)) add(c, data);
        return c;
    }();
    static const Corpus text = [] {
        Corpus c;
        add(c, corvix_test::text_data(8u << 20, 2));
        return c;
    }();
    return which == 0 ? files : text;
}
const char *const corpus_names[] = {"files", "text"};

void BM_CorvixBunzip2(benchmark::State &state) {
    using namespace corvix;
    const Corpus &c = corpus(static_cast<int>(state.range(0)));
    std::vector<uint8_t> out(c.largest);
    DecodeWorkspace work;
    work.bunzip2_threads = static_cast<unsigned>(state.range(1));
    for (auto _ : state) {
        for (size_t i = 0; i < c.streams.size(); ++i) {
            MemorySink sink(out.data(), out.size());
            DecodeStream in;
            in.in_next = reinterpret_cast<const uint8_t *>(c.streams[i].data());
            in.in_end = in.in_next + c.streams[i].size();
            in.method = 12;
            in.compressed_size = c.streams[i].size();
            in.sink = &sink;
            in.work = &work;
            if (decode_with(*find_method(12), in) != DecodeResult::ok || sink.count() != c.sizes[i]) {
                state.SkipWithError("bunzip2 failed");
                return;
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
    state.SetLabel(std::string(corpus_names[state.range(0)]) + ", " + std::to_string(state.range(1)) + " thread(s)");
}

void BM_Libbz2(benchmark::State &state) {
    const Corpus &c = corpus(static_cast<int>(state.range(0)));
    std::vector<char> out(c.largest + 1);
    for (auto _ : state) {
        for (size_t i = 0; i < c.streams.size(); ++i) {
            auto size = static_cast<unsigned>(out.size());
            if (BZ2_bzBuffToBuffDecompress(out.data(), &size, const_cast<char *>(c.streams[i].data()),
                                           static_cast<unsigned>(c.streams[i].size()), 0, 0) != BZ_OK ||
                size != c.sizes[i]) {
                state.SkipWithError("libbz2 failed");
                return;
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
    state.SetLabel(corpus_names[state.range(0)]);
}

BENCHMARK(BM_CorvixBunzip2)->ArgsProduct({{0, 1}, {1, 2}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Libbz2)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
