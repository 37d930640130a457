// Throughput of the historic decoders (explode, unshrink, unreduce) on the
// corpus members and on synthetic streams, in output bytes per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "decode/decode.h"
#include "bit_writer.h"
#include "zip_reader.h"
#include "decoder_harness.h"

using namespace corvix;
using corvix_test::DecodeSetup;
using corvix_test::run_decoder;

using corvix_test::BitWriter;

namespace {

struct Sample {
    std::string data;
    DecodeSetup setup;
};

// ---- Corpus members ---------------------------------------------------------

// Members whose method satisfies `wanted`, from every archive of the corpus.
template <typename Wanted>
std::vector<Sample> corpus_members(Wanted wanted) {
    std::vector<Sample> samples;
    const std::string dir = CORVIX_CORPUS;
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return samples;
    for (const auto &file : std::filesystem::directory_iterator(dir)) {
        if (file.path().extension() != ".zip") continue;
        for (const corvix_test::ZipEntry &e : corvix_test::zip_entries(corvix_test::read_whole_file(file.path().string()))) {
            if (!wanted(e.method)) continue;
            Sample s;
            s.setup.method = e.method;
            s.setup.gp_flags = e.flags;
            s.setup.expected_size = e.usize;
            s.data = e.data;
            samples.push_back(s);
        }
    }
    return samples;
}

// ---- Synthetic streams ------------------------------------------------------


// Text-like bytes: words from a small vocabulary.
std::string word_text(size_t n, unsigned seed) {
    static const char *const words[] = {"the ", "archive ", "member ", "of ", "data ", "window ", "code ",
                                        "tree ", "and ", "a ", "length\r\n", "distance ", "bytes. "};
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) s += words[rng() % (sizeof words / sizeof *words)];
    s.resize(n);
    return s;
}

// Imploded, three trees and 8K window, every tree code as deep as its tree
// (so a symbol's code is the symbol); items are chosen at random, about one
// match per three literals, which is typical of text.
Sample synthetic_imploded(size_t size) {
    std::mt19937 rng(7);
    BitWriter w;
    auto tree_code = [&w](uint32_t code, int length) {
        for (int i = length - 1; i >= 0; --i) w.put(((code >> i) & 1u) ^ 1u, 1);
    };
    std::string header = std::string(1, '\x0f') + std::string(16, '\xf7');
    header += std::string(1, '\x03') + std::string(4, '\xf5');
    header += std::string(1, '\x03') + std::string(4, '\xf5');
    const std::string text = word_text(size, 3);
    size_t produced = 0;
    while (produced < size) {
        if (produced < 16 || rng() % 4 != 0) {
            w.put(1, 1);
            tree_code(static_cast<uint8_t>(text[produced]), 8);
            ++produced;
        } else {
            const uint32_t distance = 1 + rng() % static_cast<uint32_t>(produced < 8192 ? produced : 8192);
            const uint32_t length = 3 + rng() % 30;
            w.put(0, 1);
            w.put((distance - 1) & 127, 7);
            tree_code((distance - 1) >> 7, 6);
            tree_code(length - 3, 6);
            produced += length;
        }
    }
    Sample s;
    s.data = header + w.finish();
    s.setup.method = 6;
    s.setup.gp_flags = 6;
    s.setup.expected_size = static_cast<uint32_t>(produced);
    return s;
}

// Shrunk: plain LZW with the width switches, the input cut where the code
// table would fill (no partial clears needed).
Sample synthetic_shrunk(size_t size) {
    const std::string text = word_text(size, 5);
    BitWriter w;
    std::unordered_map<uint32_t, uint32_t> dictionary;  // (prefix code << 8 | byte) -> code
    uint32_t next_code = 257;
    int width = 9;
    auto emit = [&](uint32_t code) {
        while (code >= (1u << width)) {
            w.put(256, width);
            w.put(1, width);
            ++width;
        }
        w.put(code, width);
    };
    uint32_t current = static_cast<uint8_t>(text[0]);
    size_t produced = 1;
    for (size_t i = 1; i < text.size(); ++i) {
        const uint8_t c = static_cast<uint8_t>(text[i]);
        auto found = dictionary.find(current << 8 | c);
        if (found != dictionary.end()) {
            current = found->second;
        } else {
            if (next_code == 8192) break;
            emit(current);
            dictionary[current << 8 | c] = next_code++;
            current = c;
        }
        produced = i + 1;
    }
    emit(current);
    Sample s;
    s.data = w.finish();
    s.setup.method = 1;
    s.setup.expected_size = static_cast<uint32_t>(produced);
    return s;
}

// Reduced with factor 4: each byte's follower set holds the bytes that
// follow it most often in the text; copies are escapes at random.
Sample synthetic_reduced(size_t size) {
    const std::string text = word_text(size, 9);
    std::vector<std::vector<uint32_t>> pair_counts(256, std::vector<uint32_t>(256));
    for (size_t i = 1; i < text.size(); ++i) ++pair_counts[static_cast<uint8_t>(text[i - 1])][static_cast<uint8_t>(text[i])];
    std::vector<std::string> sets(256);
    for (int x = 0; x < 256; ++x)
        for (int y = 0; y < 256 && sets[x].size() < 15; ++y)
            if (pair_counts[x][y] > 0 && y != 144) sets[x].push_back(static_cast<char>(y));
    BitWriter w;
    for (int x = 255; x >= 0; --x) {
        w.put(static_cast<uint32_t>(sets[x].size()), 6);
        for (char c : sets[x]) w.put(static_cast<uint8_t>(c), 8);
    }
    uint8_t last = 0;
    auto code_byte = [&](uint8_t c) {
        const std::string &set = sets[last];
        if (!set.empty()) {
            int bits = 1;
            while ((1u << bits) < set.size()) ++bits;
            const size_t at = set.find(static_cast<char>(c));
            if (at != std::string::npos) {
                w.put(0, 1);
                w.put(static_cast<uint32_t>(at), bits);
                last = c;
                return;
            }
            w.put(1, 1);
        }
        w.put(c, 8);
        last = c;
    };
    std::mt19937 rng(11);
    size_t produced = 0;
    for (size_t i = 0; i < text.size(); ++i, ++produced) {
        if (i > 4096 && rng() % 16 == 0) {
            const uint32_t distance = 1 + rng() % 4096;
            const uint32_t length = 4 + rng() % 12;  // length field 1..12: never the literal-144 escape
            code_byte(144);
            code_byte(static_cast<uint8_t>((((distance - 1) >> 8) << 4) | (length - 3)));
            code_byte(static_cast<uint8_t>((distance - 1) & 0xff));
            produced += length;
        }
        code_byte(static_cast<uint8_t>(text[i]));
        if (static_cast<uint8_t>(text[i]) == 144) code_byte(0);
    }
    Sample s;
    s.data = w.finish();
    s.setup.method = 5;
    s.setup.expected_size = static_cast<uint32_t>(produced);
    return s;
}

// ---- Benchmarks -------------------------------------------------------------

// One work space serves every run, as one call's serves all its members:
// the decoders' tables and buffers are allocated once, not per member.
void run_samples(benchmark::State &state, corvix_test::Decoder decoder, std::vector<Sample> samples) {
    if (samples.empty()) {
        state.SkipWithError("corpus not present");
        return;
    }
    DecodeWorkspace work;
    uint64_t output_bytes = 0;
    for (Sample &s : samples) {
        s.setup.capture_limit = 1;  // count the output, do not keep it
        output_bytes += s.setup.expected_size;
        if (run_decoder(decoder, s.data, s.setup, &work).output_count != s.setup.expected_size) {
            state.SkipWithError("a sample did not decode to its size");
            return;
        }
    }
    for (auto _ : state)
        for (const Sample &s : samples)
            benchmark::DoNotOptimize(run_decoder(decoder, s.data, s.setup, &work).result);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * output_bytes));
}

void BM_ExplodeCorpus(benchmark::State &state) {
    run_samples(state, corvix_test::decoder_of(6), corpus_members([](uint16_t m) { return m == 6; }));
}
void BM_UnshrinkCorpus(benchmark::State &state) {
    run_samples(state, corvix_test::decoder_of(1), corpus_members([](uint16_t m) { return m == 1; }));
}
void BM_UnreduceCorpus(benchmark::State &state) {
    run_samples(state, corvix_test::decoder_of(2), corpus_members([](uint16_t m) { return m >= 2 && m <= 5; }));
}
void BM_ExplodeSynthetic(benchmark::State &state) {
    run_samples(state, corvix_test::decoder_of(6), {synthetic_imploded(1 << 20)});
}
void BM_UnshrinkSynthetic(benchmark::State &state) {
    run_samples(state, corvix_test::decoder_of(1), {synthetic_shrunk(1 << 20)});
}
void BM_UnreduceSynthetic(benchmark::State &state) {
    run_samples(state, corvix_test::decoder_of(2), {synthetic_reduced(1 << 20)});
}

}  // namespace

BENCHMARK(BM_ExplodeCorpus);
BENCHMARK(BM_UnshrinkCorpus);
BENCHMARK(BM_UnreduceCorpus);
BENCHMARK(BM_ExplodeSynthetic);
BENCHMARK(BM_UnshrinkSynthetic);
BENCHMARK(BM_UnreduceSynthetic);
BENCHMARK_MAIN();
