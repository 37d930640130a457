// Compressed extra fields: stored and deflated carriers and their checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "extract/extract.h"
#include "harness.h"
#include "zip_builder.h"

namespace corvix {
namespace {

using corvix_test::crc32_of;
using corvix_test::deflate_raw;

// A carrier: method (2), CRC-32 (4), data.
std::string carrier(uint16_t method, uint32_t crc, const std::string &data) {
    // The CRC is passed in rather than computed, so that a test can store a wrong one. Both
    // numbers go lowest byte first: 0x12345678 becomes 78 56 34 12.
    std::string c;
    c += static_cast<char>(method & 0xFF);
    c += static_cast<char>(method >> 8);
    for (int i = 0; i < 4; ++i) c += static_cast<char>((crc >> (8 * i)) & 0xFF);
    return c + data;
}

// Attribute-list-like bytes that do not repeat too simply.
std::string list_bytes(size_t n) {
    std::string s(n, '\0');
    // A fixed seed gives the same bytes on every run. The first step makes x 3554416254; its upper
    // half modulo 8 is 4, which picks 'i', and its top byte 211 modulo 3 adds 1, so the first byte
    // is 'j'.
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>("EA-list "[(x >> 16) % 8] + ((x >> 24) % 3));
    }
    return s;
}

using corvix_test::CapturedStream;

// Calls decompress_extra_block directly, without a member or an output file. context_ refers to
// the members declared before it, so it stays last.
class CompressedExtra : public ::testing::Test {
protected:
    CompressedExtra() {
        settings_.io.out = out_.get();
        settings_.io.err = err_.get();
    }
    // target_size is passed apart from the buffer, so a test can state less than it allocated and
    // watch the bytes behind.
    Result decompress(uint8_t *target, uint32_t target_size, const std::string &c) {
        return decompress_extra_block(context_, target, target_size,
                                      reinterpret_cast<const uint8_t *>(c.data()),
                                      static_cast<uint32_t>(c.size()));
    }

    CapturedStream out_, err_;
    Settings settings_;
    FileSystemRun fs_;
    PathBuilder paths_;
    DecodeWorkspace work_;
    OutputContext context_{settings_, fs_, paths_, work_, "test.zip"};
};

TEST_F(CompressedExtra, CarriersTable) {
    const std::string small = list_bytes(100);
    const std::string big = list_bytes(40000);
    const std::string bad_crc_message = [] {
        return std::string("error [test.zip]:  bad extra field CRC ");
    }();
    struct Row {
        const char *what;
        std::string carrier;
        uint32_t target_size;
        Result result;
        std::string expected;  // the target's contents when RC_OK
        std::string err_prefix;
    };
    // Only the deflate data is damaged. Inflate fails first and its result is returned, so the CRC
    // is not compared.
    std::string corrupt = deflate_raw(small);
    corrupt[0] = static_cast<char>(0xFF);  // block type 3: reserved
    // The size limits are tested one byte short: 99 for 100 and 39999 for 40000. The stored case
    // is refused before copying, the deflated one by the sink's count after inflating. An empty
    // carrier passes with CRC 0, because all ones complemented is 0.
    const std::vector<Row> rows = {
        {"stored", carrier(0, crc32_of(small), small), 100, RC_OK, small, ""},
        {"stored, room to spare", carrier(0, crc32_of(small), small), 500, RC_OK, small, ""},
        {"stored, too large", carrier(0, crc32_of(small), small), 99, RC_MEM4, "", ""},
        {"stored, empty", carrier(0, 0, ""), 0, RC_OK, "", ""},
        {"stored, bad CRC", carrier(0, crc32_of(small) ^ 1, small), 100, RC_WARN, "", bad_crc_message},
        {"method 1", carrier(1, crc32_of(small), small), 100, RC_WARN, "",
         "warning:  unsupported extra field compression type--skipping\n"},
        {"deflated", carrier(8, crc32_of(small), deflate_raw(small)), 100, RC_OK, small, ""},
        // A list beyond one window comes through whole.
        {"deflated 40000", carrier(8, crc32_of(big), deflate_raw(big)), 40000, RC_OK, big, ""},
        {"deflated 40000 stored blocks", carrier(8, crc32_of(big), deflate_raw(big, 0)), 40000, RC_OK, big,
         ""},
        {"deflated, too large", carrier(8, crc32_of(big), deflate_raw(big)), 39999, RC_MEM4, "", ""},
        {"deflated, bad CRC", carrier(8, crc32_of(small) + 1, deflate_raw(small)), 100, RC_WARN, "",
         bad_crc_message},
        {"deflated, invalid data", carrier(8, crc32_of(small), corrupt), 100, RC_ERR, "",
         "\n  error:  invalid compressed data to inflate\n"},
        {"too short for a header", std::string("\0\0\0", 3), 10, RC_WARN, "", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Sixteen guard bytes follow the stated size. They also keep the buffer from being empty
        // in the row whose target size is 0.
        std::vector<uint8_t> target(row.target_size + 16, 0xAA);
        const Result r = decompress(target.data(), row.target_size, row.carrier);
        const std::string err = err_.take();
        EXPECT_EQ(r, row.result);
        // Only the start is compared, since the bad CRC message goes on with two values; the next
        // test checks that message in full.
        EXPECT_EQ(err.substr(0, row.err_prefix.size()), row.err_prefix);
        // An empty prefix stands for no message at all, which the comparison above would let
        // through.
        if (row.err_prefix.empty()) {
            EXPECT_EQ(err, "");
        }
        if (r == RC_OK) {
            // Compares the expected length only: with room to spare, 100 bytes are written and the
            // other 400 keep their filling.
            EXPECT_EQ(std::string(target.begin(), target.begin() + row.expected.size()), row.expected);
        }
        // Nothing is written past the target, and nothing on the output stream.
        for (size_t i = row.target_size; i < target.size(); ++i) ASSERT_EQ(target[i], 0xAA) << i;
        EXPECT_EQ(out_.take(), "");
    }
}

TEST_F(CompressedExtra, BadCrcMessageShowsComputedAndStoredValues) {
    const std::string data = "0123456789";
    const uint32_t good = crc32_of(data);
    // The stored CRC is a fixed wrong value, so the message must show it second, after the one
    // computed from the data.
    const std::string c = carrier(0, 0x12345678, data);
    std::vector<uint8_t> target(data.size());
    EXPECT_EQ(decompress(target.data(), static_cast<uint32_t>(target.size()), c), RC_WARN);
    char expected[128];
    std::snprintf(expected, sizeof expected,
                  "error [test.zip]:  bad extra field CRC %08lx (should be 12345678)\n",
                  static_cast<unsigned long>(good));
    EXPECT_EQ(err_.take(), expected);
}

// The size check comes before the copy, so one byte too many means that none is written. The
// filling 0x55 is a value list_bytes does not produce, so even a single copied byte would show.
TEST_F(CompressedExtra, StoredTooLargeLeavesTargetUntouched) {
    const std::string data = list_bytes(50);
    const std::string c = carrier(0, crc32_of(data), data);
    std::vector<uint8_t> target(49, 0x55);
    EXPECT_EQ(decompress(target.data(), 49, c), RC_MEM4);
    for (uint8_t b : target) ASSERT_EQ(b, 0x55);
}

}  // namespace
}  // namespace corvix
