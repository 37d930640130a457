// Bunzip2: streams made by libbz2 (the library behind Python's bz2 module)
// decoded and compared with their text, streams built field by field with
// each field at and past its limits, and damaged streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "decoder_harness.h"
#include "sample_data.h"

using namespace corvix_test;
using corvix::DecodeResult;

namespace {

// ---- Inputs ------------------------------------------------------------------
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
    const std::string stream = bzip2_stream(data, level);
    EXPECT_FALSE(stream.empty());
    return stream;
}

DecodeSetup bzip2_setup(size_t capture = 32u << 20) {
    DecodeSetup setup;
    setup.method = 12;
    setup.capture_limit = capture;
    return setup;
}

// Output past `capture` bytes is counted, not kept.
DecodeRun decode(const std::string &stream, unsigned threads = 1, size_t capture = 1u << 20) {
    corvix::DecodeWorkspace work;
    work.bunzip2_threads = threads;
    return run_decoder(decoder_of(12), stream, bzip2_setup(std::max<size_t>(capture, 1)), &work);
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
        // Texts that repeat themselves leave several equal cycles of rows.
        {"a text repeating itself", [] {
             std::string s;
             for (int i = 0; i < 40000; ++i) s += "abcab";
             return s;
         }, 1},
        {"runs and noise", [] { return runs_data(5) + random_bytes(200000, 6) + runs_data(7); }, 2},
    };
    for (const RoundTrip &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string data = c.data();
        const DecodeRun run = decode(bz2(data, c.level), GetParam(), data.size());
        EXPECT_EQ(run.result, DecodeResult::ok);
        EXPECT_EQ(run.output_count, data.size());
        EXPECT_TRUE(run.output == data);
        EXPECT_LE(run.compressed_left, 0);  // every byte used; the look-ahead may ask past them
        EXPECT_GE(run.compressed_left, -8);
    }
}

// Several streams one after another, of other levels, one of them empty.
TEST_P(Bunzip2RoundTrip, ConcatenatedStreamsDecodeInOrder) {
    const std::string a = text_data(250000, 8), b = runs_data(9), c = random_bytes(150000, 10);
    const std::string stream = bz2(a, 1) + bz2(b, 9) + bz2("", 9) + bz2(c, 5) + bz2(a, 2);
    const std::string expected = a + b + c + a;
    const DecodeRun run = decode(stream, GetParam(), expected.size());
    EXPECT_EQ(run.result, DecodeResult::ok);
    EXPECT_TRUE(run.output == expected);
}

INSTANTIATE_TEST_SUITE_P(Threads, Bunzip2RoundTrip, ::testing::Values(1u, 2u, 3u));

// ---- Streams built field by field -------------------------------------------------
// Bits as bzip2 writes them: each value highest bit first.
class MsbWriter {
public:
    MsbWriter &put(uint64_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            partial_ = static_cast<uint8_t>(partial_ << 1 | ((value >> i) & 1));
            if (++used_ == 8) {
                out_ += static_cast<char>(partial_);
                partial_ = 0;
                used_ = 0;
            }
        }
        return *this;
    }
    std::string finish() const {
        std::string s = out_;
        if (used_ != 0) s += static_cast<char>(partial_ << (8 - used_));
        return s;
    }

private:
    std::string out_;
    uint8_t partial_ = 0;
    int used_ = 0;
};

uint32_t block_crc(const std::string &data) {
    uint32_t crc = 0xFFFFFFFF;
    for (unsigned char c : data) {
        crc ^= static_cast<uint32_t>(c) << 24;
        for (int k = 0; k < 8; ++k) crc = (crc << 1) ^ ((crc & 0x80000000u) ? 0x04C11DB7u : 0);
    }
    return ~crc;
}

// What a block's text gives after RLE1: four equal bytes are followed by a
// count of more.
std::string expand_runs(const std::string &text) {
    std::string out;
    int same = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (same == 4) {
            out.append(static_cast<unsigned char>(c), out.back());
            same = 0;
            continue;
        }
        same = !out.empty() && same > 0 && out.back() == c ? same + 1 : 1;
        out += c;
    }
    return out;
}

constexpr unsigned RUNA = 0, RUNB = 1;
constexpr unsigned RAW_INVALID = 999;  // in `symbols`: the bits "1111" (no code of the tests' tables)

// The RUNA/RUNB symbols of a run of n.
std::vector<unsigned> run_symbols(uint32_t n) {
    std::vector<unsigned> out;
    while (n > 0) {
        if (n & 1) {
            out.push_back(RUNA);
            n = (n - 1) / 2;
        } else {
            out.push_back(RUNB);
            n = (n - 2) / 2;
        }
    }
    return out;
}

// One block.  By default: the single byte 'a' in use (symbols RUNA, RUNB
// and the end of block, 2), two tables of lengths 1, 2, 2, one selector,
// and a run of 5 'a': the text "aaaaa", which RLE1 makes 101 'a'.
struct HandBlock {
    std::string used = "a";                           // byte values in use, ascending
    std::vector<std::vector<int>> lengths = {{1, 2, 2}, {1, 2, 2}};
    std::optional<unsigned> table_count;              // as announced (default: lengths.size())
    std::vector<unsigned> selectors = {0};            // the table of each group
    std::optional<unsigned> announced;                // selectors announced (default: selectors.size())
    std::vector<unsigned> symbols = {RUNA, RUNB, 2};  // the end of block included
    uint32_t origin = 0;
    bool randomised = false;
    std::string output = std::string(101, 'a');  // what the block decodes to (for its CRC)
    std::optional<uint32_t> crc;                  // as stored (default: that of output)
    std::optional<uint64_t> magic;                // default: the block magic
};

// A run of n 'a' as a block (the text a^n at any origin).  The output (and
// so the CRC) is worked out for runs that a block can hold.
HandBlock run_block(uint32_t n) {
    HandBlock b;
    b.symbols = run_symbols(n);
    b.symbols.push_back(2);
    b.output = n <= 900000 ? expand_runs(std::string(n, 'a')) : std::string();
    return b;
}

void write_block(MsbWriter &w, const HandBlock &b) {
    w.put(b.magic.value_or(0x314159265359), 48);
    w.put(b.crc.value_or(block_crc(b.output)), 32);
    w.put(b.randomised, 1).put(b.origin, 24);
    bool range_used[16] = {};
    for (unsigned char c : b.used) range_used[c >> 4] = true;
    for (bool r : range_used) w.put(r, 1);
    for (unsigned r = 0; r < 16; ++r) {
        if (!range_used[r]) continue;
        for (unsigned j = 0; j < 16; ++j) w.put(b.used.find(static_cast<char>(r * 16 + j)) != std::string::npos, 1);
    }
    w.put(b.table_count.value_or(static_cast<unsigned>(b.lengths.size())), 3);
    w.put(b.announced.value_or(static_cast<unsigned>(b.selectors.size())), 15);
    std::vector<unsigned> order = {0, 1, 2, 3, 4, 5, 6, 7};
    for (unsigned t : b.selectors) {
        const auto j = static_cast<unsigned>(std::find(order.begin(), order.end(), t) - order.begin());
        for (unsigned k = 0; k < j; ++k) w.put(1, 1);
        w.put(0, 1);
        order.erase(order.begin() + j);
        order.insert(order.begin(), t);
    }
    for (const auto &lengths : b.lengths) {
        int len = lengths.empty() ? 1 : lengths[0];
        w.put(static_cast<uint32_t>(len), 5);
        for (int want : lengths) {
            for (; len < want && len <= 20; ++len) w.put(2, 2);
            for (; len > want && len >= 1; --len) w.put(3, 2);
            w.put(0, 1);
        }
    }
    // Canonical codes of each table, by length and then symbol.
    std::vector<std::vector<uint32_t>> codes;
    for (const auto &lengths : b.lengths) {
        std::vector<uint32_t> code(lengths.size());
        uint32_t next = 0;
        for (int len = 1; len <= 20; ++len, next <<= 1)
            for (size_t s = 0; s < lengths.size(); ++s)
                if (lengths[s] == len) code[s] = next++;
        codes.push_back(code);
    }
    for (size_t i = 0; i < b.symbols.size(); ++i) {
        if (b.symbols[i] == RAW_INVALID) {
            w.put(0xF, 4);
            continue;
        }
        const size_t group = i / 50;
        const unsigned t = group < b.selectors.size() && b.selectors[group] < b.lengths.size() ? b.selectors[group] : 0;
        w.put(codes[t][b.symbols[i]], b.lengths[t][b.symbols[i]]);
    }
}

struct HandStream {
    std::string header = "BZh1";
    std::vector<HandBlock> blocks = {HandBlock{}};
    std::optional<uint32_t> combined_crc;  // default: that of the blocks
};

std::string build(const HandStream &s) {
    MsbWriter w;
    for (char c : s.header) w.put(static_cast<unsigned char>(c), 8);
    uint32_t combined = 0;
    for (const HandBlock &b : s.blocks) {
        write_block(w, b);
        combined = ((combined << 1) | (combined >> 31)) ^ b.crc.value_or(block_crc(b.output));
    }
    w.put(0x177245385090, 48).put(s.combined_crc.value_or(combined), 32);
    return w.finish();
}

// RUNB and the end of block take codes of `length` bits (an incomplete
// code); the block is a run of 4.
void long_codes(HandBlock &b, int length) {
    b.lengths = {{1, length, length}, {1, 2, 2}};
    b.symbols = {RUNB, RUNA, 2};
    b.output = "aaaa";
}

struct FieldCase {
    const char *label;
    std::function<void(HandStream &)> change;
    DecodeResult result;
};

// Each field at the edge of what it may hold, and past it.  Every ok case
// decodes to its blocks' output.
TEST(Bunzip2Fields, EachFieldIsCheckedAtItsLimits) {
    auto block = [](HandStream &s) -> HandBlock & { return s.blocks[0]; };
    const FieldCase cases[] = {
        {"the default block", [](HandStream &) {}, DecodeResult::ok},
        {"no block at all", [](HandStream &s) { s.blocks.clear(); }, DecodeResult::ok},
        {"two blocks", [](HandStream &s) { s.blocks.push_back(run_block(7)); }, DecodeResult::ok},
        {"level 9", [](HandStream &s) { s.header = "BZh9"; }, DecodeResult::ok},
        {"level 0", [](HandStream &s) { s.header = "BZh0"; }, DecodeResult::bad_data},
        {"not BZh", [](HandStream &s) { s.header = "BZx1"; }, DecodeResult::bad_data},
        {"a run of the whole block (level 1)", [](HandStream &s) { s.blocks[0] = run_block(100000); },
         DecodeResult::ok},
        {"a run one past the block", [](HandStream &s) { s.blocks[0] = run_block(100001); }, DecodeResult::bad_data},
        {"a run of 2^25", [](HandStream &s) { s.blocks[0] = run_block(1u << 25); }, DecodeResult::bad_data},
        {"a run of 900,000 at level 9",
         [](HandStream &s) {
             s.header = "BZh9";
             s.blocks[0] = run_block(900000);
         },
         DecodeResult::ok},
        {"origin at the last row", [&](HandStream &s) { block(s).origin = 4; }, DecodeResult::ok},
        {"origin past the block", [&](HandStream &s) { block(s).origin = 5; }, DecodeResult::bad_data},
        {"origin 2^24 - 1", [&](HandStream &s) { block(s).origin = 0xFFFFFF; }, DecodeResult::bad_data},
        {"an empty block", [&](HandStream &s) { block(s).symbols = {2}; }, DecodeResult::bad_data},
        {"six tables, the last one selected",
         [&](HandStream &s) {
             block(s).lengths.assign(6, {1, 2, 2});
             block(s).selectors = {5};
         },
         DecodeResult::ok},
        {"table count 0", [&](HandStream &s) { block(s).table_count = 0; }, DecodeResult::bad_data},
        {"table count 1", [&](HandStream &s) { block(s).table_count = 1; }, DecodeResult::bad_data},
        {"table count 7", [&](HandStream &s) { block(s).table_count = 7; }, DecodeResult::bad_data},
        {"no selector", [&](HandStream &s) { block(s).selectors = {}; }, DecodeResult::bad_data},
        {"a selector past the tables", [&](HandStream &s) { block(s).selectors = {2}; }, DecodeResult::bad_data},
        {"more selectors than groups", [&](HandStream &s) { block(s).selectors = {1, 0, 1, 1, 0}; },
         DecodeResult::ok},
        {"32,767 selectors", [&](HandStream &s) { block(s).selectors.assign(32767, 1); }, DecodeResult::ok},
        {"symbols past the last selector",
         [&](HandStream &s) {
             HandBlock &b = block(s);
             b.used = "ab";
             b.lengths = {{2, 2, 2, 2}, {2, 2, 2, 2}};
             b.symbols.assign(60, 2);  // MTF index 1, 60 times: two groups
             b.symbols.push_back(3);
         },
         DecodeResult::bad_data},
        {"no byte in use", [&](HandStream &s) { block(s).used = ""; }, DecodeResult::bad_data},
        {"code length 0", [&](HandStream &s) { block(s).lengths[1] = {0, 2, 2}; }, DecodeResult::bad_data},
        {"code length 20", [&](HandStream &s) { block(s).lengths[1] = {1, 2, 20}; }, DecodeResult::ok},
        {"code length 21", [&](HandStream &s) { block(s).lengths[1] = {1, 2, 21}; }, DecodeResult::bad_data},
        {"code length 21 at the start", [&](HandStream &s) { block(s).lengths[0] = {21, 2, 2}; },
         DecodeResult::bad_data},
        {"over-subscribed code", [&](HandStream &s) { block(s).lengths[1] = {1, 1, 2}; }, DecodeResult::bad_data},
        {"incomplete code, its gap unused", [&](HandStream &s) { block(s).lengths[0] = {1, 2, 3}; },
         DecodeResult::ok},
        {"incomplete code, its gap used",
         [&](HandStream &s) {
             block(s).lengths[0] = {1, 2, 3};
             block(s).symbols = {RUNA, RAW_INVALID, 2};
         },
         DecodeResult::bad_data},
        {"codes of 12 bits", [&](HandStream &s) { long_codes(block(s), 12); }, DecodeResult::ok},
        {"codes of 20 bits", [&](HandStream &s) { long_codes(block(s), 20); }, DecodeResult::ok},
        {"randomised block", [&](HandStream &s) { block(s).randomised = true; }, DecodeResult::bad_data},
        {"wrong block magic", [&](HandStream &s) { block(s).magic = 0x314159265358; }, DecodeResult::bad_data},
        {"wrong block CRC", [&](HandStream &s) { block(s).crc = block_crc(block(s).output) ^ 1; },
         DecodeResult::bad_data},
        {"wrong stream CRC", [](HandStream &s) { s.combined_crc = 1; }, DecodeResult::bad_data},
    };
    for (const FieldCase &c : cases) {
        SCOPED_TRACE(c.label);
        HandStream s;
        c.change(s);
        std::string expected;
        for (const HandBlock &b : s.blocks) expected += b.output;
        for (unsigned threads : {1u, 2u}) {
            const DecodeRun run = decode(build(s), threads, expected.size());
            EXPECT_EQ(run.result, c.result);
            if (c.result == DecodeResult::ok) {
                EXPECT_TRUE(run.output == expected);
            }
        }
    }
}

// ---- Damaged streams -------------------------------------------------------------------
// Every bit of a small stream flipped in turn: the decoder finds the damage
// (a field out of range, or a CRC that does not match), or the flip changed
// nothing that matters (a table no selector picks, the padding after the
// end record).  It never hands on wrong data as good.
TEST(Bunzip2Damage, EveryFlippedBitIsFoundOrHarmless) {
    const std::string data = text_data(1500, 11) + runs_data(12).substr(0, 3000);
    const std::string stream = bz2(data, 1);
    corvix::DecodeWorkspace work;
    work.bunzip2_threads = 1;
    int found = 0;
    for (size_t bit = 0; bit < stream.size() * 8; ++bit) {
        std::string damaged = stream;
        damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (0x80 >> (bit % 8)));
        const DecodeRun run = run_decoder(decoder_of(12), damaged, bzip2_setup(data.size() + 1), &work);
        if (run.result == DecodeResult::bad_data) {
            ++found;
            continue;
        }
        ASSERT_EQ(run.result, DecodeResult::ok) << "bit " << bit;
        ASSERT_TRUE(run.output == data) << "bit " << bit;
    }
    // Only a few bits can change nothing.
    EXPECT_GT(found, static_cast<int>(stream.size() * 8 * 9 / 10));
}

// Where the blocks of a stream start, in bits (they are not byte-aligned).
std::vector<size_t> block_starts(const std::string &stream) {
    std::vector<size_t> starts;
    uint64_t window = 0;
    for (size_t bit = 0; bit < stream.size() * 8; ++bit) {
        window = (window << 1 | ((static_cast<unsigned char>(stream[bit / 8]) >> (7 - bit % 8)) & 1)) & 0xFFFFFFFFFFFF;
        if (window == 0x314159265359) starts.push_back(bit - 47);
    }
    return starts;
}

uint32_t bits_at(const std::string &s, size_t bit, int count) {
    uint32_t v = 0;
    for (int i = 0; i < count; ++i, ++bit) v = v << 1 | ((static_cast<unsigned char>(s[bit / 8]) >> (7 - bit % 8)) & 1);
    return v;
}

std::string flip_bit(std::string s, size_t bit) {
    s[bit / 8] = static_cast<char>(s[bit / 8] ^ (0x80 >> (bit % 8)));
    return s;
}

class Bunzip2Damage : public ::testing::TestWithParam<unsigned> {};

// A stream of five blocks damaged in its fourth: the first three are handed
// on whole before the damage is reported, however many threads decode.
// (Text has few runs: a block holds close to 100,000 bytes of it.)
TEST_P(Bunzip2Damage, BlocksBeforeTheDamageAreHandedOn) {
    const std::string data = text_data(480000, 13);
    const std::string stream = bz2(data, 1);
    const std::vector<size_t> starts = block_starts(stream);
    ASSERT_EQ(starts.size(), 5u);
    // The fourth block's fields: magic, CRC, randomised, origin, the map of
    // used byte ranges, one map per used range, the table count.
    const size_t origin = starts[3] + 48 + 32 + 1;
    const size_t ranges = origin + 24;
    const size_t table_count = ranges + 16 + 16 * static_cast<size_t>(__builtin_popcount(bits_at(stream, ranges, 16)));
    ASSERT_EQ(bits_at(stream, table_count, 3), 6u);
    struct Damage {
        const char *label;
        std::string stream;
    };
    const Damage damages[] = {
        {"block CRC", flip_bit(stream, starts[3] + 48 + 5)},
        {"origin pointer", flip_bit(stream, origin)},
        {"table count", flip_bit(stream, table_count)},
        {"symbols", flip_bit(stream, starts[3] + 3000)},
        {"stream CRC", flip_bit(stream, stream.size() * 8 - 9)},
    };
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.label);
        const DecodeRun run = decode(d.stream, GetParam(), data.size());
        EXPECT_EQ(run.result, DecodeResult::bad_data);
        ASSERT_GE(run.output_count, 3 * 99000u);
        EXPECT_TRUE(data.compare(0, 3 * 99000, run.output, 0, 3 * 99000) == 0);
    }
}

// A stream cut anywhere is found out, however the cut bits decode.
TEST_P(Bunzip2Damage, CutStreamsAreBadData) {
    const std::string data = text_data(250000, 14);
    const std::string stream = bz2(data, 1) + bz2(data.substr(0, 1000), 9);
    for (size_t cut = 0; cut < stream.size(); cut += cut < 200 ? 1 : 997) {
        SCOPED_TRACE(cut);
        const DecodeRun run = decode(stream.substr(0, cut), GetParam(), 1 << 16);
        // A cut between the streams leaves a whole stream: that one is fine.
        EXPECT_EQ(run.result, cut == stream.size() - bz2(data.substr(0, 1000), 9).size() ? DecodeResult::ok
                                                                                        : DecodeResult::bad_data);
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, Bunzip2Damage, ::testing::Values(1u, 2u, 3u));

TEST(Bunzip2Damage, WhatFollowsAStream) {
    const std::string data = text_data(3000, 15);
    struct Tail {
        const char *label;
        std::string bytes;
        DecodeResult result;
    };
    const Tail tails[] = {
        {"nothing", "", DecodeResult::ok},
        {"zero bytes", std::string(7, '\0'), DecodeResult::ok},
        {"other bytes", "PK\x03\x04 not ours", DecodeResult::ok},
        {"a stream header alone", "BZh9", DecodeResult::bad_data},
        {"a stream header and damage", "BZh91AY&SY garbage", DecodeResult::bad_data},
    };
    for (const Tail &t : tails) {
        SCOPED_TRACE(t.label);
        const DecodeRun run = decode(bz2(data, 9) + t.bytes, 1, data.size());
        EXPECT_EQ(run.result, t.result);
        EXPECT_TRUE(run.output == data);
    }
    EXPECT_EQ(decode("").result, DecodeResult::bad_data);
    EXPECT_EQ(decode("BZ").result, DecodeResult::bad_data);
}

// ---- The sink ----------------------------------------------------------------------------
// Decodes the stream into a sink of the test's own.
DecodeResult decode_into(const std::string &stream, corvix::ByteSink &sink, corvix::DecodeWorkspace &work) {
    corvix::DecodeStream in;
    in.in_next = reinterpret_cast<const uint8_t *>(stream.data());
    in.in_end = in.in_next + stream.size();
    in.method = 12;
    in.compressed_size = stream.size();
    in.sink = &sink;
    in.work = &work;
    return corvix::decode_with(*decoder_of(12), in);
}

// Takes a number of pieces, then no more; records the largest piece.
class StoppingSink final : public corvix::ByteSink {
public:
    explicit StoppingSink(int pieces) : left_(pieces) {}
    bool put(const uint8_t *, size_t n) override {
        ++calls_;
        largest_ = std::max(largest_, n);
        total_ += n;
        return --left_ > 0;
    }
    int calls_ = 0;
    size_t largest_ = 0;
    uint64_t total_ = 0;

private:
    int left_;
};

class Bunzip2Sink : public ::testing::TestWithParam<unsigned> {};

// Output leaves in bounded pieces, and a sink that takes no more stops the
// decoder at once, whichever thread holds which block.
TEST_P(Bunzip2Sink, PiecesAreBoundedAndAStopIsObeyed) {
    const std::string data = std::string(2000000, '\0') + text_data(1500000, 16);
    const std::string stream = bz2(data, 9);
    for (int pieces : {1, 2, 9, 40, 1000}) {
        SCOPED_TRACE(pieces);
        corvix::DecodeWorkspace work;
        work.bunzip2_threads = GetParam();
        StoppingSink sink(pieces);
        const DecodeResult r = decode_into(stream, sink, work);
        EXPECT_LE(sink.largest_, 128u * 1024 + 255);
        if (sink.calls_ < pieces) {
            EXPECT_EQ(r, DecodeResult::ok);
            EXPECT_EQ(sink.total_, data.size());
        } else {
            EXPECT_EQ(r, DecodeResult::stopped);
            EXPECT_EQ(sink.calls_, pieces);
        }
    }
}

// One work space for member after member: a large member of several
// blocks, then small ones, then a damaged one, then a large one again.
TEST_P(Bunzip2Sink, AWorkSpaceServesMemberAfterMember) {
    corvix::DecodeWorkspace work;
    work.bunzip2_threads = GetParam();
    const std::string large = text_data(2000000, 17), small = "small member";
    const std::string large_stream = bz2(large, 9);
    for (int round = 0; round < 2; ++round) {
        DecodeRun run = run_decoder(decoder_of(12), large_stream, bzip2_setup(large.size()), &work);
        EXPECT_EQ(run.result, DecodeResult::ok);
        EXPECT_TRUE(run.output == large);
        run = run_decoder(decoder_of(12), bz2(small, 1), bzip2_setup(100), &work);
        EXPECT_EQ(run.result, DecodeResult::ok);
        EXPECT_EQ(run.output, small);
        run = run_decoder(decoder_of(12), large_stream.substr(0, large_stream.size() / 2), bzip2_setup(1), &work);
        EXPECT_EQ(run.result, DecodeResult::bad_data);
    }
}

// A sink that throws (a worker's output that finds no memory) unwinds the
// member: no thread keeps working on its blocks, and the blocks and shares
// it took from the run's are given back, so that the next member takes
// them again and none more is made.
TEST_P(Bunzip2Sink, AMemberUnwoundByItsSinkLeavesNoBlockBehind) {
    class ThrowingSink final : public corvix::ByteSink {
    public:
        bool put(const uint8_t *, size_t) override {
            if (++calls_ == 2) throw std::bad_alloc();
            return true;
        }

    private:
        int calls_ = 0;
    };
    const std::string data = text_data(2500000, 24);
    const std::string stream = bz2(data, 9);
    constexpr unsigned SHARES = 4;
    corvix::Bunzip2Blocks *const blocks = corvix::new_bunzip2_blocks(SHARES);
    ASSERT_NE(blocks, nullptr);
    // Alone, it decodes as a worker does, with a share its owner took.
    const bool owner_share = GetParam() == 1;
    {
        corvix::DecodeWorkspace work;
        work.bunzip2_threads = GetParam();
        work.bunzip2_blocks = blocks;
        if (owner_share) {
            ASSERT_TRUE(corvix::take_bunzip2_share(*blocks));
        }
        work.bunzip2_share = owner_share;
        ThrowingSink sink;
        EXPECT_THROW(decode_into(stream, sink, work), std::bad_alloc);
        const size_t made = corvix::bunzip2_blocks_bytes(*blocks);
        const DecodeRun run = run_decoder(decoder_of(12), stream, bzip2_setup(data.size()), &work);
        EXPECT_EQ(run.result, DecodeResult::ok);
        EXPECT_TRUE(run.output == data);
        EXPECT_EQ(corvix::bunzip2_blocks_bytes(*blocks), made);
        if (owner_share) corvix::give_bunzip2_share(*blocks);
    }
    for (unsigned k = 0; k < SHARES; ++k) EXPECT_TRUE(corvix::take_bunzip2_share(*blocks));
    corvix::free_bunzip2_blocks(blocks);
}

INSTANTIATE_TEST_SUITE_P(Threads, Bunzip2Sink, ::testing::Values(1u, 2u, 4u));

// Blocks shared among the threads of a run: a work space uses at most its
// own block and the shares it gets, gives every share back, and decodes as
// well with few blocks as with many, whether its owner took a share for it
// (a worker) or it keeps a block of its own (the driver).
TEST(Bunzip2SharedBlocks, SharesBoundTheBlocksAndAllComeBack) {
    const std::string large = text_data(2000000, 23);
    const std::string large_stream = bz2(large, 9);
    const std::string damaged = large_stream.substr(0, large_stream.size() / 2);
    struct Case {
        unsigned shares;
        bool owner_share;  // the owner took one of them for the member
    };
    size_t one_block = 0;
    for (const Case c : {Case{1, true}, Case{0, false}, Case{1, false}, Case{3, false}, Case{3, true}}) {
        SCOPED_TRACE(testing::Message() << c.shares << " shares, owner's: " << c.owner_share);
        corvix::Bunzip2Blocks *const blocks = corvix::new_bunzip2_blocks(c.shares);
        ASSERT_NE(blocks, nullptr);
        {
            corvix::DecodeWorkspace work;
            work.bunzip2_threads = 4;
            work.bunzip2_blocks = blocks;
            for (int round = 0; round < 2; ++round) {
                if (c.owner_share) {
                    ASSERT_TRUE(corvix::take_bunzip2_share(*blocks));
                }
                work.bunzip2_share = c.owner_share;
                DecodeRun run = run_decoder(decoder_of(12), large_stream, bzip2_setup(large.size()), &work);
                EXPECT_EQ(run.result, DecodeResult::ok);
                EXPECT_TRUE(run.output == large);
                run = run_decoder(decoder_of(12), damaged, bzip2_setup(1), &work);
                EXPECT_EQ(run.result, DecodeResult::bad_data);
                if (c.owner_share) corvix::give_bunzip2_share(*blocks);
            }
        }
        const size_t made = corvix::bunzip2_blocks_bytes(*blocks);
        if (c.shares == 0) {
            EXPECT_EQ(made, 0u);
        }
        if (c.shares == 1 && c.owner_share) one_block = made;
        EXPECT_GT(one_block, 0u);
        EXPECT_LE(made, c.shares * one_block);
        // Every share is back, and no more than there were.
        for (unsigned k = 0; k < c.shares; ++k) EXPECT_TRUE(corvix::take_bunzip2_share(*blocks));
        EXPECT_FALSE(corvix::take_bunzip2_share(*blocks));
        corvix::free_bunzip2_blocks(blocks);
    }
}

}  // namespace
