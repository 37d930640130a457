// Bunzip2: streams made by libbz2 (the library behind Python's bz2 module)
// decoded and compared with their text, streams built field by field with
// each field at and past its limits, and damaged streams.
#include <bzlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "decoder_harness.h"

using namespace corvix_test;
using corvix::DecodeResult;

namespace {

// ---- Inputs ------------------------------------------------------------------
std::string text_data(size_t n, uint32_t seed) {
    static const char *const words[] = {"the ",   "block ",  "sorted ", "of ",    "rotation ", "bzip2 ",
                                        "and ",   "table\n", "run ",    "front ", "a ",        "selector ",
                                        "group ", "bits ",   "to ",     "in ",    "stream, ",  "origin. "};
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) {
        s += words[rng() % (sizeof words / sizeof *words)];
        if (rng() % 13 == 0) s += std::to_string(rng() % 100000) + ' ';
    }
    s.resize(n);
    return s;
}

std::string random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char &c : s) c = static_cast<char>(rng());
    return s;
}

// Runs of every length from 1 to 600 of changing bytes: runs of 4 and more
// are kept as 4 bytes and a count, the longer ones as several such groups.
std::string runs_data(uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s;
    for (unsigned len = 1; len <= 600; ++len) s.append(len, static_cast<char>(rng() % 7 + 'a'));
    for (unsigned len = 250; len <= 262; ++len) s.append(len, static_cast<char>(len));
    return s;
}

std::string all_bytes() {
    std::string s;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 256; ++c) s += static_cast<char>(r == 1 ? 255 - c : c);
    return s;
}

std::string bz2(const std::string &data, int level) {
    std::vector<char> out(data.size() + data.size() / 50 + 700);
    auto size = static_cast<unsigned>(out.size());
    const int rc = BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char *>(data.data()),
                                            static_cast<unsigned>(data.size()), level, 0, 30);
    EXPECT_EQ(rc, BZ_OK);
    return std::string(out.data(), size);
}

DecodeSetup bzip2_setup(size_t capture = 32u << 20) {
    DecodeSetup setup;
    setup.method = 12;
    setup.capture_limit = capture;
    return setup;
}

DecodeRun decode(const std::string &stream, unsigned threads = 1) {
    corvix::DecodeWorkspace work;
    work.bunzip2_threads = threads;
    return run_decoder(corvix::bunzip2, stream, bzip2_setup(), &work);
}

// ---- Streams made by libbz2 -------------------------------------------------------
struct RoundTrip {
    const char *label;
    std::function<std::string()> data;
    int level;
};

class Bunzip2RoundTrip : public ::testing::TestWithParam<unsigned> {};

TEST_P(Bunzip2RoundTrip, StreamsDecodeToTheirText) {
    const RoundTrip cases[] = {
        {"nothing", [] { return std::string(); }, 9},
        {"one byte", [] { return std::string("x"); }, 9},
        {"every byte value", all_bytes, 1},
        {"text, level 1, several blocks", [] { return text_data(450000, 1); }, 1},
        {"text, level 9, three blocks", [] { return text_data(2500000, 2); }, 9},
        {"random bytes, level 9", [] { return random_bytes(1200000, 3); }, 9},
        {"runs up to 600, level 1", [] { return runs_data(4); }, 1},
        {"one byte repeated across blocks", [] { return std::string(3000000, 'z'); }, 1},
        {"runs and noise", [] { return runs_data(5) + random_bytes(200000, 6) + runs_data(7); }, 2},
    };
    for (const RoundTrip &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string data = c.data();
        const DecodeRun run = decode(bz2(data, c.level), GetParam());
        EXPECT_EQ(run.result, DecodeResult::ok);
        EXPECT_EQ(run.output_count, data.size());
        EXPECT_TRUE(run.output == data);
        EXPECT_LE(run.compressed_left, 0);  // every byte used; the look-ahead may ask past them
        EXPECT_GE(run.compressed_left, -8);
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, Bunzip2RoundTrip, ::testing::Values(1u, 2u, 3u));

}  // namespace
