/*
 * Checks unreduce by encoding members bit by bit and comparing the decoded bytes with output built
 * independently. ReducedStream covers only the follower-set layer: its constructor writes the
 * sets, and each byte coded after that depends on the one before, so calls must follow stream
 * order. Escapes and copies are spelled out by the tests as bytes of that layer, with escaped()
 * protecting literal 144s and with_copy() giving the expected result. The method in DecodeSetup
 * selects the factor, and expected_size tells the decoder when to stop.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "bit_writer.h"
#include "decoder_harness.h"

using namespace corvix;
using corvix_test::DecodeSetup;
using corvix_test::decoder_of;
using corvix_test::run_decoder;

using corvix_test::BitWriter;

namespace {


// Must agree with the decoder's index_bits: a set of 1 or 2 takes 1 bit, 3 or 4 take 2, 5 takes 3.
int index_width(size_t n) {
    int bits = 1;
    while ((1u << bits) < n) ++bits;
    return bits;
}

// Writes a reduced stream: the follower sets, then bytes coded against the
// previous byte's set (an index when the byte is in it, else 8 plain bits).
class ReducedStream {
public:
    explicit ReducedStream(std::map<uint8_t, std::string> sets = {}) : sets_(std::move(sets)) {
        // The decoder reads the sets from 255 down to 0. A size has 6 bits, so a set may hold at
        // most 63 bytes.
        for (int x = 255; x >= 0; --x) {
            const std::string &set = sets_[static_cast<uint8_t>(x)];
            w_.put(static_cast<uint32_t>(set.size()), 6);
            for (char c : set) w_.put(static_cast<uint8_t>(c), 8);
        }
    }
    ReducedStream &bytes(const std::string &s) {
        for (char c : s) byte(static_cast<uint8_t>(c));
        return *this;
    }
    ReducedStream &byte(uint8_t c) {
        const std::string &set = sets_[last_];
        const size_t at = set.find(static_cast<char>(c));
        // After a byte whose set is empty there is no flag bit, just the 8 plain bits.
        if (set.empty()) {
            w_.put(c, 8);
        } else if (at == std::string::npos) {
            w_.put(1, 1);
            w_.put(c, 8);
        } else {
            w_.put(0, 1);
            w_.put(static_cast<uint32_t>(at), index_width(set.size()));
        }
        last_ = c;
        return *this;
    }
    // An index into the current set without naming the byte it gives.
    ReducedStream &raw_index(uint32_t index, uint8_t gives) {
        w_.put(0, 1);
        w_.put(index, index_width(sets_[last_].size()));
        // Has to be the byte the decoder will produce, or the following bytes would be coded
        // against the wrong set.
        last_ = gives;
        return *this;
    }
    std::string finish() const { return w_.finish(); }

private:
    std::map<uint8_t, std::string> sets_;
    BitWriter w_;
    uint8_t last_ = 0;
};

// Reference output of literals followed by one copy (zeros before the start).
std::string with_copy(std::string out, size_t distance, size_t count) {
    // Bytes are appended one at a time, so a copy longer than its distance reads its own output:
    // "AB" with distance 3 and count 8 appends 0 A B 0 A B 0 A.
    for (size_t i = 0; i < count; ++i) {
        const size_t at = out.size();
        out.push_back(at >= distance ? out[at - distance] : '\0');
    }
    return out;
}

// Literal bytes with 144 escaped as 144 0.
std::string escaped(const std::string &s) {
    std::string out;
    for (char c : s) {
        out.push_back(c);
        if (static_cast<uint8_t>(c) == 144) out.push_back('\0');
    }
    return out;
}

std::string sample_text(size_t n) {
    std::string s;
    // Without i / 7 the bytes would repeat every 256, and a copy from a distance wrong by 256
    // could go unnoticed.
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 37 + i / 7) & 0xff));
    return s;
}

struct ReduceCase {
    std::string name;
    int method;
    std::string stream;
    std::string expected;
};

}  // namespace

TEST(Unreduce, DecodesEscapesAndCopies) {
    const std::string text = sample_text(300);
    // Kept apart from the text after it, because a hex escape swallows any hex digits that follow,
    // such as the b in the second case.
    const std::string x144 = "\x90";
    // In 0x85 0x10 with factor 1, the low 7 bits give 5 + 3 = 8 bytes and the top bit gives
    // distance 256 + 16 + 1 = 273. The 529-byte distance exceeds the 300 literals, so that copy
    // gives 18 zeros.
    const std::vector<ReduceCase> cases = {
        {"all follower sets empty", 2, ReducedStream().bytes("hello").finish(), "hello"},
        {"144 0 is a literal 144", 3, ReducedStream().bytes("a" + x144 + std::string(1, '\0') + "b").finish(),
         "a" + x144 + "b"},
        {"factor 1: 0x85 0x10 copies 8 bytes from 273 back", 2,
         ReducedStream().bytes(escaped(text) + x144 + "\x85\x10" + "z").finish(), with_copy(text, 273, 8) + "z"},
        {"factor 4: length field 15 takes the next byte, 15 + 200 + 3", 5,
         ReducedStream().bytes(escaped(text) + x144 + "\x0f" + "\xc8" + "\x04").finish(),
         with_copy(text, 5, 218)},
        {"factor 4: 0x2f 0 0x10 copies 15 + 0 + 3 bytes from 2 * 256 + 0x10 + 1 back", 5,
         ReducedStream().bytes(escaped(text) + x144 + "\x2f" + std::string(1, '\0') + "\x10").finish(),
         with_copy(text, 2 * 256 + 0x10 + 1, 15 + 3)},
        {"factor 2: distance 1 repeats the last byte", 3,
         ReducedStream().bytes("xy" + x144 + "\x05" + std::string(1, '\0')).finish(), "xy" + std::string(8, 'y')},
        {"copy reaching before the start gives zeros", 4,
         ReducedStream().bytes("AB" + x144 + "\x25" + "\x02").finish(), with_copy("AB", 256 + 3, 8)},
        {"copy overlapping the start", 4, ReducedStream().bytes("AB" + x144 + "\x05" + "\x02").finish(),
         with_copy("AB", 3, 8)},
    };
    for (const ReduceCase &c : cases) {
        SCOPED_TRACE(c.name);
        DecodeSetup setup;
        setup.method = static_cast<uint16_t>(c.method);
        setup.expected_size = static_cast<uint32_t>(c.expected.size());
        setup.capture_limit = 1u << 20;
        // Methods 2 to 5 share one decoder, so looking up 2 serves all cases; the factor comes
        // from setup.method.
        auto run = run_decoder(decoder_of(2), c.stream, setup);
        EXPECT_EQ(run.result, DecodeResult::ok);
        EXPECT_EQ(run.output, c.expected);
    }
}

TEST(Unreduce, FollowerSetsCodeBytesByIndex) {
    // Set of byte 0 (the start): x q r; set of x: y.  An index past a set's
    // end stays in its 64-byte slot and gives 0.
    const std::map<uint8_t, std::string> sets = {{0, "xqr"}, {'x', "y"}};
    // After z, whose set is empty, the 0 is coded plainly and makes the three-byte set current
    // again. Its indexes have 2 bits, so 3 can be written though only 0 to 2 name members.
    const std::string stream = ReducedStream(sets).bytes("xyxyxz").byte(0).raw_index(3, 0).bytes("q").finish();
    DecodeSetup setup;
    setup.method = 2;
    setup.expected_size = 9;
    setup.capture_limit = 1u << 20;
    auto run = run_decoder(decoder_of(2), stream, setup);
    EXPECT_EQ(run.output, std::string("xyxyxz\0\0q", 9));
}

TEST(Unreduce, OutputLongerThanTheWindowWrapsAndCopiesAcrossIt) {
    // Two windows and 3996 literals, then a copy from 4096 back whose
    // source runs over the end of the window into its start.
    const std::string text = sample_text(2 * 16384 + 3996);
    const std::string x144 = "\x90";
    // With factor 4, these bytes give the longest distance, 15 * 256 + 255 + 1 = 4096. The copy
    // starts at window offset 16284, so 100 of its 273 bytes come from before the wrap and 173
    // from after.
    const std::string stream = ReducedStream().bytes(escaped(text) + x144 + "\xff" + "\xff" + "\xff").finish();
    const std::string expected = with_copy(text, 4096, 15 + 255 + 3);
    DecodeSetup setup;
    setup.method = 5;
    setup.expected_size = static_cast<uint32_t>(expected.size());
    setup.capture_limit = 1u << 20;
    auto run = run_decoder(decoder_of(2), stream, setup);
    EXPECT_TRUE(run.output == expected);
}

TEST(Unreduce, TruncatedMemberStopsSoonAfterItsData) {
    const std::string stream = ReducedStream().bytes("abc").finish();
    DecodeSetup setup;
    setup.method = 2;
    setup.expected_size = 100000000;
    setup.capture_limit = 1u << 20;
    auto run = run_decoder(decoder_of(2), stream, setup);
    EXPECT_EQ(run.output.substr(0, 3), "abc");
    // With empty sets each zero byte takes 8 bits. Sixteen of them reach the 128-bit allowance
    // without exceeding it, so a seventeenth is decoded before the check stops the loop.
    EXPECT_LE(run.output_count, 3u + 17u);
}
