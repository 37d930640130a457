// CRC-32: the sliced update against zlib's crc32 over lengths that cover the
// byte-at-a-time tail and the 16-byte steps, at every alignment, and in
// pieces that split the sliced steps.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <vector>

#include "decode/decode.h"

namespace {

using corvix::crc32_update;

uint32_t zlib_crc(const uint8_t *data, size_t n) {
    return static_cast<uint32_t>(::crc32(0, data, static_cast<uInt>(n)));
}

TEST(Crc32, KnownValue) {
    const uint8_t text[] = "123456789";
    EXPECT_EQ(crc32_update(0xFFFFFFFFu, text, 9) ^ 0xFFFFFFFFu, 0xCBF43926u);
    EXPECT_EQ(crc32_update(0xFFFFFFFFu, text, 0), 0xFFFFFFFFu);
}

TEST(Crc32, MatchesZlibAtEveryLengthAndAlignment) {
    std::mt19937 rng(7);
    std::vector<uint8_t> buffer(70000 + 16);
    for (auto &b : buffer) b = static_cast<uint8_t>(rng());
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 100; ++n) lengths.push_back(n);
    for (size_t n : {255, 256, 257, 4095, 4096, 4097, 32767, 32768, 65536, 70000}) lengths.push_back(n);
    for (size_t offset = 0; offset < 16; ++offset) {
        for (size_t n : lengths) {
            const uint8_t *p = buffer.data() + offset;
            ASSERT_EQ(crc32_update(0xFFFFFFFFu, p, n) ^ 0xFFFFFFFFu, zlib_crc(p, n))
                << "offset " << offset << ", length " << n;
        }
    }
}

// Both paths, the tables alone (every processor) and the carry-less folding
// (where the processor has it), over lengths around the 64-byte minimum, the
// 16-byte blocks and the lanes, from a running value that is not all ones.
TEST(Crc32, TablesAndFoldingAgreeWithZlib) {
    std::mt19937 rng(9);
    std::vector<uint8_t> buffer(20000 + 16);
    for (auto &b : buffer) b = static_cast<uint8_t>(rng());
    const uint8_t prefix[] = "prefix";
    const uint32_t start = crc32_update(0xFFFFFFFFu, prefix, 6);
    for (size_t offset : {0, 1, 7, 15}) {
        for (size_t n : {63, 64, 65, 79, 80, 127, 128, 129, 191, 4096, 4111, 5000, 20000}) {
            const uint8_t *p = buffer.data() + offset;
            std::vector<uint8_t> joined(prefix, prefix + 6);
            joined.insert(joined.end(), p, p + n);
            const uint32_t expected = zlib_crc(joined.data(), joined.size());
            EXPECT_EQ(corvix::crc32_update_tables(start, p, n) ^ 0xFFFFFFFFu, expected) << offset << "+" << n;
            EXPECT_EQ(crc32_update(start, p, n) ^ 0xFFFFFFFFu, expected) << offset << "+" << n;
        }
    }
}

TEST(Crc32, RunningValueCarriesAcrossPieces) {
    std::mt19937 rng(8);
    std::vector<uint8_t> data(100000);
    for (auto &b : data) b = static_cast<uint8_t>(rng());
    const uint32_t whole = zlib_crc(data.data(), data.size());
    for (size_t piece : {1, 3, 15, 17, 1000, 32768}) {
        uint32_t crc = 0xFFFFFFFFu;
        for (size_t at = 0; at < data.size(); at += piece)
            crc = crc32_update(crc, data.data() + at, std::min(piece, data.size() - at));
        EXPECT_EQ(crc ^ 0xFFFFFFFFu, whole) << "pieces of " << piece;
    }
}

}  // namespace
