/*
 * Checks the explode decoder on imploded streams built in memory, then runs the decoders for ZIP
 * methods 1 to 6 over real archives. The synthetic tests write literals and matches into an
 * ImplodedStream, take its bytes from finish(), decode them through run_decoder and compare
 * result, output and byte counts. Where the expected bytes are built alongside, stream and plain
 * string must receive the same items in the same order, since a match refers back to what came
 * before it. Others cover malformed trees, input that ends early and the choice of table width.
 * The corpus tests skip themselves when no corpus directory is given.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "implode_writer.h"
#include "zip_reader.h"
#include "decoder_harness.h"
#include "harness.h"

using namespace corvix;
using corvix_test::DecodeSetup;
using corvix_test::decoder_of;
using corvix_test::run_decoder;

using corvix_test::append_copy;
using corvix_test::FLAG_8K;
using corvix_test::FLAG_LITERAL_TREE;
using corvix_test::ImplodedStream;
using corvix_test::literal_tree_8bit;
using corvix_test::tree_6bit;
using corvix_test::with_copy;

namespace {

// An imploded member of the given flags and size, output captured up to
// 1 MiB.
DecodeSetup imploded_setup(uint16_t flags, uint32_t expected_size) {
    DecodeSetup setup;
    setup.method = 6;
    setup.gp_flags = flags;
    setup.expected_size = expected_size;
    setup.capture_limit = 1u << 20;
    return setup;
}

// Neighbouring bytes differ by 37, or by 38 at multiples of 7 (modulo 256), so a copy taken one
// byte off gives different output. For example, index 6 gives 222 and index 7 gives 259 + 1, which
// is 4 after the mask.
std::string sample_text(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 37 + i / 7) & 0xff));
    return s;
}

// One row of the table test: the stream fed in and what must come out. expected_size is the size
// declared to the decoder, not the length of expected_output; the two differ where a last match
// runs past the declared size.
struct ExplodeCase {
    std::string name;
    uint16_t flags;
    std::string stream;
    uint32_t expected_size;
    DecodeResult expected_result;
    std::string expected_output;
    int64_t compressed_size = -1;    // -1: the stream's length
    int64_t expected_bytes_used = -1;  // checked for wrong_size
};

}  // namespace

// Each row runs on its own, and its name is put in the trace so that a failure tells which one
// broke. The error rows expect empty output, because explode refuses a bad tree before it decodes
// the first item.
TEST(Explode, DecodesEveryVariantAndReportsErrors) {
    const std::string text = sample_text(8100);
    // Holds 250 bytes, so the match at distance 200 starts at byte 50, inside the output; 250 + 10
    // gives the declared 260.
    const std::string two_hundred = text.substr(0, 250);
    // The match is longer than its distance: its fourth byte is the copy of a byte the same match
    // has just written, giving "abc" + "abca", 7 bytes. The stream is used twice, once as it is
    // and once with a stray byte behind it.
    const std::string ok_two_trees = ImplodedStream(0).literals("abc").match(3, 4).finish();
    // The longest matches are 2 + 63 + 255 = 320 with two trees and 3 + 63 + 255 = 321 with three.
    // Distance 5 after "ab" starts three bytes before the output: three zeros, "ab", then the
    // first of those zeros again. In a tree description the first byte is the run count minus 1,
    // so 04 announces five runs; f5 is 16 lengths of 6, and four of them plus 05 make 65 for a
    // tree of 64. Codes of 64 x 7 bits fill half the code space, 64 x 5 bits twice of it.
    const std::vector<ExplodeCase> cases = {
        {"two trees, 4k window", 0, ok_two_trees, 7, DecodeResult::ok, "abcabca"},
        {"two trees, 8k window", FLAG_8K,
         ImplodedStream(FLAG_8K).literals(two_hundred).match(200, 10).finish(), 260, DecodeResult::ok,
         with_copy(two_hundred, 200, 10)},
        {"three trees, 4k window", FLAG_LITERAL_TREE,
         ImplodedStream(FLAG_LITERAL_TREE).literals("abc").match(3, 5).literals("d").finish(), 9,
         DecodeResult::ok, "abcabcabd"},
        {"three trees, 8k window", FLAG_8K | FLAG_LITERAL_TREE,
         ImplodedStream(FLAG_8K | FLAG_LITERAL_TREE).literals(text).match(8000, 3).match(8192, 66).finish(),
         8169, DecodeResult::ok, with_copy(with_copy(text, 8000, 3), 8192, 66)},
        {"length symbol 63 and 255, two trees", 0, ImplodedStream(0).literals("x").match(1, 320).finish(),
         321, DecodeResult::ok, std::string(321, 'x')},
        {"length symbol 63 and 255, three trees", FLAG_LITERAL_TREE,
         ImplodedStream(FLAG_LITERAL_TREE).literals("x").match(1, 321).finish(), 322, DecodeResult::ok,
         std::string(322, 'x')},
        {"match before the first output gives zeros", 0,
         ImplodedStream(0).literals("ab").match(5, 6).finish(), 8, DecodeResult::ok, with_copy("ab", 5, 6)},
        {"match past the size is copied in full", 0, ImplodedStream(0).literals("ab").match(1, 5).finish(), 3,
         DecodeResult::ok, "abbbbbb"},
        {"empty member: trees only", 0, ImplodedStream(0).finish(), 0, DecodeResult::ok, ""},
        {"one byte more than used", 0, ok_two_trees + "Z", 7, DecodeResult::wrong_size, "abcabca", -1,
         static_cast<int64_t>(ok_two_trees.size())},
        {"description overflows the tree (65 lengths)", 0,
         ImplodedStream(0, std::string("\x04\xf5\xf5\xf5\xf5\x05", 6)).finish(), 1, DecodeResult::bad_tree,
         ""},
        {"description underfills the tree (63 lengths)", 0,
         ImplodedStream(0, std::string("\x03\xf5\xf5\xf5\xe5", 5)).finish(), 1, DecodeResult::bad_tree, ""},
        {"first byte 0 describes one byte", 0, ImplodedStream(0, std::string("\x00\xf5", 2)).finish(), 1,
         DecodeResult::bad_tree, ""},
        // Past the end each description byte reads as 16 lengths of 16.
        {"description cut off by the member's end", 0, std::string("\x04\xf5", 2), 1, DecodeResult::bad_tree,
         ""},
        {"incomplete tree (64 x 7)", 0,
         ImplodedStream(0, tree_6bit, std::string("\x03\xf6\xf6\xf6\xf6", 5)).finish(), 1,
         DecodeResult::bad_data, ""},
        {"over-subscribed tree (64 x 5)", 0,
         ImplodedStream(0, std::string("\x03\xf4\xf4\xf4\xf4", 5)).finish(), 1, DecodeResult::bad_code, ""},
        {"incomplete literal tree", FLAG_LITERAL_TREE,
         std::string(1, '\x0f') + std::string(16, '\xf8') + tree_6bit + tree_6bit, 1, DecodeResult::bad_data,
         ""},
    };
    for (const ExplodeCase &c : cases) {
        SCOPED_TRACE(c.name);
        DecodeSetup setup = imploded_setup(c.flags, c.expected_size);
        setup.compressed_size = c.compressed_size;
        auto run = run_decoder(decoder_of(6), c.stream, setup);
        EXPECT_EQ(run.result, c.expected_result);
        // Compared inside EXPECT_TRUE so that a mismatch prints the length rather than both binary
        // strings.
        EXPECT_TRUE(run.output == c.expected_output) << run.output.size() << " bytes";
        // explode sets bytes_used only when it returns wrong_size, so other rows have nothing to
        // compare. For the row with the extra "Z" one byte is left unused, and the count is the
        // stream's length less that byte.
        if (c.expected_result == DecodeResult::wrong_size) {
            EXPECT_EQ(run.bytes_used, c.expected_bytes_used);
        }
    }
}

TEST(Explode, LongOutputWrapsTheWindow) {
    // A literal run, then copies that repeat it many times over: the
    // window is handed on several times and copies read across its wrap.
    const std::string text = sample_text(1000);
    ImplodedStream s(FLAG_8K);
    s.literals(text);
    std::string expected = text;
    // Each round adds 300 bytes, for 1000 + 400 * 300 = 121000 in total. Distance 997 stays within
    // the first 1000 bytes from the first round on, so no copy reaches before the start. Length
    // 300 is 2 + 63 + 235, which takes length symbol 63 and its extra byte.
    for (int i = 0; i < 400; ++i) {
        s.match(997, 300);
        append_copy(expected, 997, 300);
    }
    auto run = run_decoder(decoder_of(6), s.finish(), imploded_setup(FLAG_8K, static_cast<uint32_t>(expected.size())));
    EXPECT_EQ(run.result, DecodeResult::ok);
    EXPECT_TRUE(run.output == expected);
}

TEST(Explode, RandomItemsInEveryVariant) {
    // Literals and matches at random, from the shortest distance (runs of
    // one byte) to the window's width and before the member's first byte,
    // over several window turns: every byte must come out as the items
    // say, whichever way the decoder takes through them.
    for (uint16_t flags : {uint16_t{0}, FLAG_8K, FLAG_LITERAL_TREE, uint16_t(FLAG_8K | FLAG_LITERAL_TREE)}) {
        SCOPED_TRACE(flags);
        // Seeded from the flags alone, so each variant gets its own sequence and a failing run can
        // be repeated with the same build.
        std::mt19937 rng(flags + 1);
        const uint32_t window = (flags & FLAG_8K) ? 8192 : 4096;
        const uint32_t shortest = (flags & FLAG_LITERAL_TREE) ? 3 : 2;
        ImplodedStream s(flags);
        std::string expected;
        while (expected.size() < 150000) {
            if (rng() % 3 == 0) {
                const std::string bytes(1 + rng() % 4, static_cast<char>(rng()));
                s.literals(bytes);
                expected += bytes;
                continue;
            }
            const uint32_t pick = rng() % 4;
            // Distances 1 to 8 fall on both sides of the decoder's switch between copying single
            // bytes (below 8) and eight at a time. The picks over the whole window can exceed the
            // output so far while it is still short, which sends them through copy_match.
            const uint32_t distance = pick == 0 ? 1 + rng() % 8 : pick == 1 ? 9 + rng() % 40 : 1 + rng() % window;
            // One match in eight is long enough to need length symbol 63 and its extra byte:
            // shortest + 63 up to shortest + 318. The others stay at shortest + 19 or less, where
            // the length symbol alone is enough.
            const uint32_t length = rng() % 8 == 0 ? shortest + 63 + rng() % 256 : shortest + rng() % 20;
            s.match(distance, length);
            append_copy(expected, distance, length);
        }
        // The last item may carry the output past 150000, so the real total is declared, not the
        // loop's limit.
        auto run = run_decoder(decoder_of(6), s.finish(), imploded_setup(flags, static_cast<uint32_t>(expected.size())));
        EXPECT_EQ(run.result, DecodeResult::ok);
        // A fatal check: with a wrong size the comparison of contents below would add nothing.
        ASSERT_EQ(run.output.size(), expected.size());
        EXPECT_TRUE(run.output == expected);
    }
}

TEST(Explode, TruncatedMemberStopsSoonAfterItsData) {
    const std::string stream = ImplodedStream(0).literals("abc").finish();
    // The declared 100000000 bytes can't be reached, so only the overrun limit ends decoding. The
    // 16 bytes tolerated past the end hold 128 bits, or 14 whole literals of 9 bits, well under
    // the ceiling of 163 checked below.
    auto run = run_decoder(decoder_of(6), stream, imploded_setup(0, 100000000));
    EXPECT_EQ(run.output.substr(0, 3), "abc");
    // Past the end every bit reads as 1: literal 0xff per 9 bits.
    EXPECT_LT(run.output_count, 3u + 20u * 8u);
    EXPECT_EQ(run.result, DecodeResult::wrong_size);
    // Bytes requested past the end make the unused count negative, and subtracting it puts
    // bytes_used above the stream's length.
    EXPECT_GT(run.bytes_used, static_cast<int64_t>(stream.size()));
}

TEST(Explode, ArchiveEndingInsideTheMemberStopsSoon) {
    // The member declares far more data than the archive holds.
    const std::string stream = ImplodedStream(6).literals("abc").finish();
    // Flags 6 are the 8K window and the literal tree together. The declared size exceeds 32-bit
    // signed range; explode counts what remains in 64 bits.
    DecodeSetup setup = imploded_setup(6, 0xFFFFFFF0u);
    // The declared end lies far beyond the bytes supplied, so decoding has to stop because the
    // input runs dry, not because the member's end is passed.
    setup.compressed_size = 0x7FFFFFF0;
    auto run = run_decoder(decoder_of(6), stream, setup);
    EXPECT_EQ(run.output.substr(0, 3), "abc");
    EXPECT_LT(run.output_count, 3u + 20u * 8u);
    EXPECT_EQ(run.result, DecodeResult::wrong_size);
}

TEST(Explode, DistanceCodesDecodeAlikeWhicheverRootTheMemberSizeGives) {
    // Above 200000 compressed bytes the distance tree gets an 8-bit root;
    // below, a 7-bit root and sub-tables for its 8-bit codes.  Matches
    // through codes of every length of this tree must give the same bytes
    // both ways.  A compressed size beyond the stream only adds bytes that
    // are never reached, reported by the size check.
    const std::string distance_tree("\x06\x14\xf5\xf5\xf5\xa5\x06\x17", 8);  // 2x5 59x6 1x7 2x8
    ImplodedStream s(0, tree_6bit, distance_tree);
    // At least 4096 bytes must come first, so that the largest distance below still points into
    // real output.
    std::string expected = sample_text(4100);
    s.literals(expected);
    // Distance symbols 63 and 62 (8 bits), 61 (7), 3 (6), 1 and 0 (5).
    for (uint32_t distance : {4096u, 3970u, 3905u, 200u, 65u, 1u}) {
        s.match(distance, 20);
        append_copy(expected, distance, 20);
    }
    const std::string stream = s.finish();
    struct Row {
        int64_t compressed_size;
        DecodeResult expected_result;
    };
    // The size must be strictly above 200000 for the wide root, so the last two rows sit on either
    // side of that limit. -1 stands for the stream's own length, the one case where the size check
    // passes.
    for (Row row : {Row{-1, DecodeResult::ok}, Row{200000, DecodeResult::wrong_size},
                    Row{200001, DecodeResult::wrong_size}}) {
        SCOPED_TRACE(row.compressed_size);
        DecodeSetup setup = imploded_setup(0, static_cast<uint32_t>(expected.size()));
        setup.compressed_size = row.compressed_size;
        auto run = run_decoder(decoder_of(6), stream, setup);
        EXPECT_EQ(run.result, row.expected_result);
        EXPECT_TRUE(run.output == expected);
        if (row.expected_result == DecodeResult::wrong_size) {
            // All declared bytes that were not needed count as unused, so whichever root was used,
            // the count must come back to exactly the stream's length.
            EXPECT_EQ(run.bytes_used, static_cast<int64_t>(stream.size()));
        }
    }
}

TEST(Explode, DistanceTreeGetsWiderRootAbove200000Bytes) {
    // A distance tree with 8-bit codes: a 7-bit root needs a sub-table, an
    // 8-bit root does not.  Allowing just two allocations (length tree and
    // one distance table) tells the two widths apart.
    const std::string distance_tree("\x06\x14\xf5\xf5\xf5\xa5\x06\x17", 8);  // 2x5 59x6 1x7 2x8
    const std::string stream = ImplodedStream(0, tree_6bit, distance_tree).finish();
    struct Row {
        int64_t compressed_size;
        DecodeResult expected_result;
    };
    // With the 8-bit root both trees take one table each, the budget suffices and the run gets as
    // far as the size check. With the 7-bit root the two 8-bit codes need a sub-table, a third
    // allocation, which is refused.
    for (Row row : {Row{200001, DecodeResult::wrong_size}, Row{200000, DecodeResult::no_memory}}) {
        SCOPED_TRACE(row.compressed_size);
        DecodeSetup setup;
        setup.method = 6;
        setup.compressed_size = row.compressed_size;
        setup.capture_limit = 1u << 10;
        DecodeWorkspace work;
        // Declared inside the loop because each allocation decrements it through the pointer; a
        // shared counter would leave the second row with nothing.
        int budget = 2;
        work.table_budget = &budget;
        auto run = run_decoder(decoder_of(6), stream, setup, &work);
        EXPECT_EQ(run.result, row.expected_result);
    }
}

// ---- Real archives --------------------------------------------------------

namespace {

}  // namespace

TEST(HistoricCorpus, EveryShrunkReducedAndImplodedMemberMatchesItsCrc) {
    const std::string dir = corvix_test::corpus_dir();
    if (dir.empty()) GTEST_SKIP() << "corpus not present";
    int decoded = 0;
    for (const auto &file : std::filesystem::directory_iterator(dir)) {
        const std::string zip_name = file.path().filename().string();
        if (file.path().extension() != ".zip") continue;
        const std::string zip = corvix_test::read_whole_file(file.path().string());
        const std::vector<corvix_test::ZipEntry> members = corvix_test::zip_entries(zip);
        EXPECT_FALSE(members.empty()) << zip_name;
        for (const corvix_test::ZipEntry &m : members) {
            SCOPED_TRACE(zip_name + ": " + m.name);
            corvix_test::Decoder decoder = nullptr;
            if (m.method == 1) decoder = decoder_of(1);
            // Methods 2 to 5 share one decoder, looked up under 2; setup.method still carries the
            // member's real method.
            if (m.method >= 2 && m.method <= 5) decoder = decoder_of(2);
            if (m.method == 6) decoder = decoder_of(6);
            std::string output;
            // Stored members pass through unchanged and are checked like the rest, but don't count
            // towards `decoded`.
            if (m.method == 0) {
                output = m.data;
            } else if (decoder != nullptr) {
                DecodeSetup setup;
                setup.method = m.method;
                setup.gp_flags = m.flags;
                setup.expected_size = m.usize;
                // Larger members would be captured only in part and fail the size comparison, so
                // corpus members must stay within 1 MiB.
                setup.capture_limit = 1u << 20;
                auto run = run_decoder(decoder, m.data, setup);
                EXPECT_EQ(run.result, DecodeResult::ok);
                output = run.output;
                ++decoded;
            } else {
                continue;  // method 7 and others are not decoded
            }
            EXPECT_EQ(output.size(), m.usize);
            const uint32_t crc =
                static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(output.data()), output.size()));
            EXPECT_EQ(crc, m.crc);
            if (zip_name.rfind("testdat-", 0) == 0) {
                const std::string original = corvix_test::read_whole_file(dir + "/originals/" + m.name);
                ASSERT_FALSE(original.empty());
                EXPECT_TRUE(output == original);
            }
        }
    }
    // Guards against a corpus that is present but holds too little to decode, where the loop alone
    // would pass.
    EXPECT_GE(decoded, 15);
}

TEST(HistoricCorpus, DamagedMembersEndWithinBounds) {
    // Corpus members with random bytes changed, and members cut short:
    // every decoder must return, stay in memory bounds (the sanitizer build
    // checks that) and, for explode and unreduce, produce no more than the
    // member's size plus one longest match.
    const std::string dir = corvix_test::corpus_dir();
    if (dir.empty()) GTEST_SKIP() << "corpus not present";
    std::mt19937 rng(99);
    for (const auto &file : std::filesystem::directory_iterator(dir)) {
        if (file.path().extension() != ".zip") continue;
        for (const corvix_test::ZipEntry &m : corvix_test::zip_entries(corvix_test::read_whole_file(file.path().string()))) {
            corvix_test::Decoder decoder = nullptr;
            if (m.method == 1) decoder = decoder_of(1);
            if (m.method >= 2 && m.method <= 5) decoder = decoder_of(2);
            if (m.method == 6) decoder = decoder_of(6);
            // The empty check also keeps the remainders below from dividing by zero.
            if (decoder == nullptr || m.data.empty()) continue;
            for (int round = 0; round < 20; ++round) {
                std::string damaged = m.data;
                // Five of the 20 rounds cut the member to between 0 and size - 1 bytes. The others
                // overwrite round + 1 random positions, from 2 in round 1 to 20 in round 19;
                // positions may repeat.
                if (round % 4 == 0) {
                    damaged.resize(rng() % damaged.size());
                } else {
                    for (int k = 0; k < 1 + round; ++k) damaged[rng() % damaged.size()] = static_cast<char>(rng());
                }
                DecodeSetup setup;
                setup.method = m.method;
                setup.gp_flags = m.flags;
                setup.expected_size = m.usize;
                setup.capture_limit = 1u << 10;
                // The result is not checked, since damage may end in an error or in ok: a changed
                // plain literal, for instance, leaves all sizes right.
                auto run = run_decoder(decoder, damaged, setup);
                if (m.method != 1) {
                    // explode starts an item only while output is still owed, so at most size - 1
                    // bytes precede a last match of up to 321. The total output_count is used
                    // because capture ends at 1 KiB.
                    EXPECT_LE(run.output_count, m.usize + 321u) << m.name;
                }
            }
        }
    }
}
