/*
 * Builds prefix-code tables with build_code_table and checks them by decoding through them, not by
 * comparing their layout. canonical_codes works out each symbol's code separately; the code is
 * bit-reversed and followed by resolve from the root through any links, and the entry reached must
 * name that symbol and use up exactly its length. Table-driven cases cover the returned result and
 * root width, smaller tests pin single slots, and the last two tests use random codes and limited
 * allocation budgets. A table that was built is passed to release_code_table once its entries have
 * been read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "decode/decode.h"

using namespace corvix;

namespace {

// The entry points into the table, so it must be read before the table is released.
struct Resolved {
    const CodeEntry *entry = nullptr;
    int bits_used = 0;  // bits consumed over all levels
};

// Looks up `reversed` (input bits, first bit lowest) the way a decoder does:
// root index, then one index per link.
Resolved resolve(const CodeEntry *table, int root_bits, uint32_t reversed) {
    // An op above 16 marks a link, and its excess over 16 is the index width of the next table: op
    // 19 means 3 more index bits. OP_INVALID is tested separately so that a pattern without a code
    // ends the walk instead of being followed.
    Resolved r;
    const CodeEntry *e = &table[reversed & bit_mask[root_bits]];
    while (e->op > 16 && e->op != OP_INVALID) {
        // The link's bits are added before the shift below, which has to skip the index bits
        // already used at earlier levels.
        r.bits_used += e->bits;
        const int width = e->op - 16;
        e = &e->next[(reversed >> r.bits_used) & bit_mask[width]];
    }
    // The final entry counts only the bits of its own level, so a 9-bit code under a 7-bit root
    // adds up as 7 + 2.
    r.bits_used += e->bits;
    r.entry = e;
    return r;
}

// Canonical codes are written first bit highest, while the tables are indexed with the first bit
// lowest. For example, code 110 of length 3 becomes 011.
uint32_t reverse_bits(uint32_t code, int length) {
    uint32_t out = 0;
    for (int i = 0; i < length; ++i) out |= ((code >> i) & 1u) << (length - 1 - i);
    return out;
}

// Canonical codes computed independently of the builder (the counting
// method: first code per length, then consecutive values per length).
std::vector<uint32_t> canonical_codes(const std::vector<uint32_t> &lengths) {
    // Indexed by code length, so lengths up to 16 are accepted.
    uint32_t per_length[17] = {};
    for (uint32_t l : lengths) ++per_length[l];
    // Length 0 means no code. Left in the count, these symbols would take code space and shift
    // every later code.
    per_length[0] = 0;
    uint32_t next[17] = {};
    uint32_t code = 0;
    for (int bits = 1; bits <= 16; ++bits) {
        // The first code of a length follows the last one of the length before, with a 0 bit
        // appended. Lengths {2, 2, 2, 3, 3} give first codes 0 for length 2 and (0 + 3) << 1 = 6
        // for length 3, hence the codes 0, 1, 2, 6, 7.
        code = (code + per_length[bits - 1]) << 1;
        next[bits] = code;
    }
    std::vector<uint32_t> codes(lengths.size());
    for (size_t s = 0; s < lengths.size(); ++s)
        if (lengths[s] != 0) codes[s] = next[lengths[s]]++;
    return codes;
}

// Every symbol's code must resolve to an entry for that symbol, consuming
// exactly the code's length.
void expect_every_symbol_decodes(const std::vector<uint32_t> &lengths, unsigned simple_count,
                                 const uint16_t *bases, const CodeEntry *table, int root_bits) {
    std::vector<uint32_t> codes = canonical_codes(lengths);
    for (size_t s = 0; s < lengths.size(); ++s) {
        if (lengths[s] == 0) continue;
        const int len = static_cast<int>(lengths[s]);
        const uint32_t reversed = reverse_bits(codes[s], len);
        // Whatever follows the code must not matter: try all-zero and
        // all-one continuations.
        for (uint32_t tail : {0u, 0xffffu}) {
            // The tail starts just above the code. With the longest code, 16 bits, it fills bits
            // 16 to 31, so nothing is shifted out of the word.
            Resolved r = resolve(table, root_bits, reversed | (tail << len));
            // A failure here leaves only this helper; a caller that wants to stop has to ask
            // HasFatalFailure itself.
            ASSERT_NE(r.entry->op, OP_INVALID) << "symbol " << s;
            EXPECT_EQ(r.bits_used, len) << "symbol " << s;
            // Symbols below simple_count stand for themselves, and the others index bases from 0:
            // with a count of 257, symbol 257 takes bases[0].
            if (s < simple_count) {
                EXPECT_EQ(r.entry->value, s);
                EXPECT_EQ(r.entry->op, s < 256 ? OP_LITERAL : OP_END_OF_BLOCK) << "symbol " << s;
            } else {
                EXPECT_EQ(r.entry->value, bases[s - simple_count]) << "symbol " << s;
            }
        }
    }
}

// Expands (count, length) pairs in symbol order: {{3, 0}, {1, 1}, {5, 0}} gives nine symbols of
// which only symbol 3 has a code.
std::vector<uint32_t> run_lengths(std::initializer_list<std::pair<int, uint32_t>> runs) {
    std::vector<uint32_t> out;
    for (auto [n, len] : runs) out.insert(out.end(), n, len);
    return out;
}

}  // namespace

// An expected_bits of -1 is a filler for over-subscribed cases, whose width is not compared. A
// value of 0 means that no table is expected at all.
struct TableCase {
    std::string name;
    std::vector<uint32_t> lengths;
    unsigned simple_count;
    int requested_bits;
    TableBuild expected_result;
    int expected_bits;  // root width returned (checked for complete and incomplete builds)
};

TEST(CodeTable, BuildsCanonicalTablesAndReportsCompleteness) {
    // Bases start at 1000, above every symbol number used here, so a symbol stored in place of its
    // base shows up. Extras stay below 14 and so cannot look like a link's op.
    std::vector<uint16_t> bases(300), extras(300);
    for (size_t i = 0; i < bases.size(); ++i) {
        bases[i] = static_cast<uint16_t>(1000 + i);
        extras[i] = static_cast<uint16_t>(i % 14);
    }
    // The expected result follows the sum of 2^-length over the coded symbols: 1 is complete, less
    // is incomplete, more is over-subscribed. {2, 2, 2, 3, 3} gives 3/4 + 2/8 = 1, thirty 5-bit
    // codes give 30/32, and the deep over-subscribed case gives 1/2 + 1/4 + 3/8 = 9/8. Two cases
    // count as complete although their sum is below 1: no codes at all, and a single 1-bit code.
    const std::vector<TableCase> cases = {
        {"all lengths zero", std::vector<uint32_t>(19, 0), 19, 7, TableBuild::complete, 0},
        {"one 1-bit code", run_lengths({{3, 0}, {1, 1}, {5, 0}}), 9, 7, TableBuild::complete, 1},
        {"two 1-bit codes", {1, 1}, 2, 9, TableBuild::complete, 1},
        {"three 1-bit codes over-subscribe", {1, 1, 1}, 3, 7, TableBuild::oversubscribed, -1},
        {"fixed distance code", std::vector<uint32_t>(30, 5), 0, 5, TableBuild::incomplete, 5},
        {"fixed literal code", run_lengths({{144, 8}, {112, 9}, {24, 7}, {8, 8}}), 257, 7,
         TableBuild::complete, 7},
        {"fixed literal code, width 9", run_lengths({{144, 8}, {112, 9}, {24, 7}, {8, 8}}), 257, 9,
         TableBuild::complete, 7},
        {"request below shortest is raised", run_lengths({{128, 8}, {256 - 128, 8}}), 256, 5,
         TableBuild::complete, 8},
        {"request above longest is lowered", {2, 2, 2, 3, 3}, 5, 9, TableBuild::complete, 3},
        {"20x6 + 12x7 widens the root to 7", run_lengths({{20, 6}, {12, 7}}), 0, 6, TableBuild::incomplete,
         7},
        {"long codes need sub-tables",
         run_lengths({{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 7}, {1, 8}, {1, 9}, {1, 10}, {1, 11},
                      {1, 12}, {1, 13}, {1, 14}, {1, 15}, {2, 16}}),
         17, 7, TableBuild::complete, 7},
        {"over-subscribed deep", run_lengths({{1, 1}, {1, 2}, {3, 3}}), 5, 7, TableBuild::oversubscribed, -1},
        {"incomplete with sub-tables", run_lengths({{1, 2}, {1, 3}, {5, 10}, {200, 12}}), 0, 9,
         TableBuild::incomplete, 9},
        {"explode-like literal tree", run_lengths({{10, 6}, {100, 8}, {146, 9}}), 256, 9,
         TableBuild::incomplete, 9},
    };
    for (const TableCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Its address is a non-null value that no build can return, so the checks can tell a
        // handle left alone from one set to null.
        static CodeEntry untouched;
        CodeEntry *const sentinel = &untouched;
        CodeEntry *table = sentinel;
        // Carries the requested width in and the root's actual width out.
        int bits = c.requested_bits;
        const TableBuild result =
            build_code_table(c.lengths.data(), static_cast<unsigned>(c.lengths.size()), c.simple_count,
                             bases.data(), extras.data(), &table, &bits);
        ASSERT_EQ(result, c.expected_result);
        // The handle still holds the sentinel here, so this path must not release it.
        if (result == TableBuild::oversubscribed) {
            EXPECT_EQ(table, sentinel) << "over-subscribed build must not write the handle";
            continue;
        }
        EXPECT_EQ(bits, c.expected_bits);
        if (c.expected_bits == 0) {
            EXPECT_EQ(table, nullptr);
            release_code_table(table);  // a null table is fine to release
            continue;
        }
        ASSERT_NE(table, nullptr);
        // The look-ups use the returned width, since the root was built for that one and not for
        // the requested one.
        expect_every_symbol_decodes(c.lengths, c.simple_count, bases.data(), table, bits);
        release_code_table(table);
    }
}

// Symbol 2 gets code 0 and pattern 1 belongs to no symbol, yet the build reports complete. Null
// bases and extras are enough because all four symbols lie below the simple count.
TEST(CodeTable, SingleOneBitCodeLeavesOtherPatternInvalid) {
    const std::vector<uint32_t> lengths = {0, 0, 1, 0};
    CodeEntry *table = nullptr;
    int bits = 7;
    ASSERT_EQ(build_code_table(lengths.data(), 4, 4, nullptr, nullptr, &table, &bits), TableBuild::complete);
    ASSERT_EQ(bits, 1);
    EXPECT_EQ(table[0].op, OP_LITERAL);
    EXPECT_EQ(table[0].value, 2);
    EXPECT_EQ(table[0].bits, 1);
    EXPECT_EQ(table[1].op, OP_INVALID);
    release_code_table(table);
}

// An incomplete build still hands over a usable table, which the caller must release.
TEST(CodeTable, FixedDistanceCodeHasTwoInvalidPatterns) {
    const std::vector<uint32_t> lengths(30, 5);
    std::vector<uint16_t> bases(30), extras(30);
    for (int i = 0; i < 30; ++i) {
        bases[i] = static_cast<uint16_t>(i * 7 + 1);
        extras[i] = static_cast<uint16_t>(i / 2);
    }
    CodeEntry *table = nullptr;
    int bits = 5;
    ASSERT_EQ(build_code_table(lengths.data(), 30, 0, bases.data(), extras.data(), &table, &bits),
              TableBuild::incomplete);
    ASSERT_EQ(bits, 5);
    int invalid = 0;
    for (uint32_t code = 0; code < 32; ++code) {
        // All codes are as long as the root is wide, so each slot belongs to one pattern and no
        // link is involved. The unused codes 30 and 31 land in slots 15 and 31.
        const CodeEntry &e = table[reverse_bits(code, 5)];
        if (code >= 30) {
            EXPECT_EQ(e.op, OP_INVALID) << code;
            ++invalid;
        } else {
            // With equal lengths, the canonical code is the symbol number itself, so code indexes
            // both arrays directly.
            EXPECT_EQ(e.value, bases[code]);
            EXPECT_EQ(e.op, extras[code]);
            EXPECT_EQ(e.bits, 5);
        }
    }
    EXPECT_EQ(invalid, 2);
    release_code_table(table);
}

TEST(CodeTable, FixedLiteralCodeFindsEndOfBlockInRoot) {
    std::vector<uint32_t> lengths = run_lengths({{144, 8}, {112, 9}, {24, 7}, {8, 8}});
    // One element for each symbol from 257 to 287.
    std::vector<uint16_t> bases(31, 3), extras(31, 0);
    CodeEntry *table = nullptr;
    int bits = 7;
    ASSERT_EQ(build_code_table(lengths.data(), 288, 257, bases.data(), extras.data(), &table, &bits),
              TableBuild::complete);
    ASSERT_EQ(bits, 7);
    // Symbol 256 has the 7-bit code 0000000.
    EXPECT_EQ(table[0].op, OP_END_OF_BLOCK);
    EXPECT_EQ(table[0].value, 256);
    EXPECT_EQ(table[0].bits, 7);
    release_code_table(table);
}

TEST(CodeTable, RandomCompleteCodesDecodeEverySymbol) {
    // Complete codes from random binary-tree splits, with random widths.
    std::mt19937 rng(1234);
    // Counts run from 2 to 288. Starting at 2 ensures that the initial leaf of length 0 has been
    // split.
    for (int round = 0; round < 300; ++round) {
        const unsigned count = 2 + rng() % 287;
        // Start with one code of length 0 and split leaves until `count`.
        std::vector<uint32_t> leaf_lengths = {0};
        while (leaf_lengths.size() < count) {
            size_t i = rng() % leaf_lengths.size();
            // Splitting a leaf of length n into two of n + 1 keeps the sum of 2^-length at 1: {0},
            // {1, 1}, {2, 1, 2}. Leaves at 16 are passed over to respect the length limit; 288
            // leaves cannot all be that deep, so the loop ends.
            if (leaf_lengths[i] >= 16) continue;
            uint32_t l = ++leaf_lengths[i];
            leaf_lengths.push_back(l);
        }
        // Mixes the lengths over the symbols, so that symbol order says nothing about the order of
        // the splits.
        std::shuffle(leaf_lengths.begin(), leaf_lengths.end(), rng);
        std::vector<uint16_t> bases(count), extras(count);
        for (unsigned i = 0; i < count; ++i) {
            bases[i] = static_cast<uint16_t>(rng());
            extras[i] = static_cast<uint16_t>(rng() % 15);
        }
        // Both ends are possible: 0 makes every symbol use bases, count makes none do so.
        const unsigned simple = rng() % (count + 1);
        CodeEntry *table = nullptr;
        int bits = 1 + static_cast<int>(rng() % 16);
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(
            build_code_table(leaf_lengths.data(), count, simple, bases.data(), extras.data(), &table, &bits),
            TableBuild::complete);
        expect_every_symbol_decodes(leaf_lengths, simple, bases.data(), table, bits);
        release_code_table(table);
        // Stops after the first round whose decode check failed fatally; the table has already
        // been released by then.
        if (HasFatalFailure()) return;
    }
}

TEST(CodeTable, OutOfMemoryAtSubTableReleasesEverything) {
    // Root plus several sub-tables; fail each allocation in turn.  The
    // sanitizer build would report any table left behind.
    const std::vector<uint32_t> lengths = run_lengths({{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 7},
                                                           {1, 8}, {1, 9}, {1, 10}, {1, 11}, {2, 12}});
    int successful_allocations = 0;
    for (int allowed = 0;; ++allowed) {
        // A fresh copy for each attempt, since the builder receives a pointer to it while allowed
        // must keep the attempt's number.
        int budget = allowed;
        CodeEntry *table = nullptr;
        int bits = 5;
        const TableBuild result = build_code_table(lengths.data(), static_cast<unsigned>(lengths.size()), 256,
                                                   nullptr, nullptr, &table, &bits, &budget);
        // The first budget that is large enough ends the search, so successful_allocations is the
        // smallest that works.
        if (result != TableBuild::no_memory) {
            ASSERT_EQ(result, TableBuild::complete);
            release_code_table(table);
            successful_allocations = allowed;
            break;
        }
        // Bounds the search, so a builder that keeps reporting no_memory fails the test instead of
        // looping forever.
        ASSERT_LT(allowed, 64);
    }
    EXPECT_GE(successful_allocations, 2) << "the build should need sub-tables";
}
