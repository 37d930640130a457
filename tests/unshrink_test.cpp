#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "decode/bits.h"
#include "decode/decode.h"
#include "bit_writer.h"
#include "decoder_harness.h"
#include "harness.h"
#include "shrink_writer.h"
#include "extract/extract.h"
#include "zip_builder.h"

using namespace corvix;
using corvix_test::DecodeSetup;
using corvix_test::decoder_of;
using corvix_test::run_decoder;

using corvix_test::BitWriter;
using corvix_test::shrink;

namespace {


struct Code {
    uint32_t value;
    int bits;
};

std::string shrunk(const std::vector<Code> &codes) {
    BitWriter w;
    for (const Code &c : codes) w.put(c.value, c.bits);
    return w.finish();
}

// Nine-bit codes.
std::vector<Code> nine(std::initializer_list<uint32_t> values) {
    std::vector<Code> out;
    for (uint32_t v : values) out.push_back({v, 9});
    return out;
}

// Captures up to 1 MiB, which every case here stays below (a large
// capture buffer costs time in every run).
DecodeSetup shrunk_setup() {
    DecodeSetup setup;
    setup.method = 1;
    setup.capture_limit = 1u << 20;
    return setup;
}

// Unshrink hands its output on in pieces of this many bytes.
constexpr size_t OUTPUT_PIECE = 65536;

std::vector<Code> operator+(std::vector<Code> a, const std::vector<Code> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

struct ReadBitsCase {
    std::string name;
    std::string input;
    std::vector<int> widths;
    std::vector<uint32_t> expected_bits;
    std::vector<bool> expected_ended;
};

TEST(ReadBits, TakesBitsOldestFirstAndFlagsTheEnd) {
    const std::vector<ReadBitsCase> cases = {
        {"byte by byte", std::string("\xAB\xCD", 2), {4, 8, 4, 1}, {0xB, 0xDA, 0xC, 0},
         {false, false, false, true}},
        // Four bytes at once while four are in hand, then one by one; past
        // the end the bits are zeros and no more input is taken.
        {"four at once, then byte by byte", std::string("\xAB\xCD\xEF\x01\x23\x45", 6),
         {4, 8, 12, 16, 8, 1, 3}, {0xB, 0xDA, 0xEFC, 0x2301, 0x45, 0, 0},
         {false, false, false, false, false, true, true}},
    };
    for (const ReadBitsCase &c : cases) {
        SCOPED_TRACE(c.name);
        const auto *bytes = reinterpret_cast<const uint8_t *>(c.input.data());
        DecodeStream in;
        in.in_next = bytes;
        in.in_end = bytes + c.input.size();
        BitReader bits(in);
        std::vector<uint32_t> seen;
        std::vector<bool> ended;
        for (int n : c.widths) {
            seen.push_back(bits.take_zero_filled(n));
            ended.push_back(bits.ended);
        }
        EXPECT_EQ(seen, c.expected_bits);
        EXPECT_EQ(ended, c.expected_ended);
    }
}

struct UnshrinkCase {
    std::string name;
    std::vector<Code> codes;
    DecodeResult expected_result;
    std::string expected_output;
};

TEST(Unshrink, DecodesCodeStreams) {
    // 65 66 257: 257 becomes "AB"; 65 then defines 259 = "ABA" under 257.
    // A partial clear then frees the leaves 258 ("BA") and 259 but keeps
    // 257, and new codes are again taken from 258 upward.
    const std::vector<Code> after_clear = nine({65, 66, 257, 65, 256, 2, 67, 258, 257, 259});
    std::vector<Code> full_table = nine({65});
    for (int i = 0; i < 8192 - 257; ++i) full_table.push_back({65, 9});
    const std::vector<Code> widen_past_13 =
        nine({65}) + std::vector<Code>{{256, 9}, {1, 9}, {256, 10}, {1, 10}, {256, 11}, {1, 11}, {256, 12},
                                       {1, 12}, {256, 13}, {1, 13}, {65, 14}};
    const std::vector<UnshrinkCase> cases = {
        {"one literal", nine({65}), DecodeResult::ok, "A"},
        {"code defined by the previous step", nine({65, 66, 257}), DecodeResult::ok, "ABAB"},
        {"code defined by this very step", nine({65, 257}), DecodeResult::ok, "AAA"},
        {"empty stream", {}, DecodeResult::ok, ""},
        {"width switch applies to the next control code too",
         nine({65, 256, 1}) + std::vector<Code>{{66, 10}, {257, 10}, {256, 10}, {1, 10}, {258, 11}},
         DecodeResult::ok, "ABABBA"},
        {"unknown control values are ignored", nine({65, 256, 7, 66}), DecodeResult::ok, "AB"},
        {"partial clear reuses freed codes from 257", after_clear, DecodeResult::ok,
         "ABABA" "C" "AC" "AB" "CA"},
        {"width beyond 13 bits", widen_past_13, DecodeResult::bad_data, "A"},
        {"control code first, then an undefined code", nine({256, 300}), DecodeResult::bad_data,
         std::string(1, '\0')},
        {"previous code freed by a clear", nine({65, 66, 257, 256, 2, 259}), DecodeResult::bad_data, "ABAB"},
        {"code table full", full_table + nine({65}), DecodeResult::bad_data,
         std::string(8192 - 257 + 2, 'A')},
        // The freed 257 is reassigned under itself: a chain that never ends.
        {"parent chain longer than the stack", nine({65, 66, 257, 256, 2, 65, 257}), DecodeResult::bad_data,
         "ABABA"},
        // 258 = "BC" is freed with every other code; 65 then puts 257 under
        // the free 258, and 66 reassigns 258 = "AB" under 65, so 257 now
        // reads "AB" + "A", not what 258 once was.
        {"code linked under a freed code follows its reassignment",
         nine({65, 66, 67, 258, 256, 2, 65, 66, 257, 258}), DecodeResult::ok,
         "ABCBC" "AB" "ABA" "AB"},
        // 257 is put under the freed 258; the next two clears find it
        // unreached from the literals and keep it, so 66 reassigns 258, not
        // 257, and 257 then reads "AB" + "A".
        {"clears keep a code hanging under a free one",
         nine({65, 66, 67, 258, 256, 2, 65, 256, 2, 256, 2, 66, 257}), DecodeResult::ok, "ABCBC" "A" "B" "ABA"},
        // As two cases above, then a second clear: 258 is no leaf (257 has
        // hung under it since it was free), so it keeps "AB"; were its child
        // forgotten when it was reassigned, it would be freed and 258 read
        // as the definition of a freed code.
        {"a code given a child while free keeps it when reassigned",
         nine({65, 66, 67, 258, 256, 2, 65, 66, 257, 258, 256, 2, 258}), DecodeResult::ok,
         "ABCBC" "AB" "ABA" "AB" "AB"},
    };
    for (const UnshrinkCase &c : cases) {
        SCOPED_TRACE(c.name);
        auto run = run_decoder(decoder_of(1), shrunk(c.codes), shrunk_setup());
        EXPECT_EQ(run.result, c.expected_result);
        EXPECT_EQ(run.output, c.expected_output);
    }
}

TEST(Unshrink, LongOutputCrossesChunkBoundaries) {
    // "A" then codes for ever longer runs of A: 257 = AA, 258 = AAA, ...
    // Width switches follow as the codes need them.
    std::vector<Code> codes = nine({65});
    int bits = 9;
    std::string expected = "A";
    std::string previous = "A";
    for (uint32_t code = 257; code < 900; ++code) {
        if (code >= (1u << bits)) {
            codes.push_back({256, bits});
            codes.push_back({1, bits});
            ++bits;
        }
        codes.push_back({code, bits});  // always the code this step defines
        previous += 'A';
        expected += previous;
    }
    ASSERT_GT(expected.size(), 3u * OUTPUT_PIECE);
    auto run = run_decoder(decoder_of(1), shrunk(codes), shrunk_setup());
    EXPECT_EQ(run.result, DecodeResult::ok);
    EXPECT_EQ(run.output.size(), expected.size());
    EXPECT_TRUE(run.output == expected);
}

TEST(Unshrink, RoundTripsLongMixedData) {
    // About 1.2 MB: text, runs and noise, so that strings are found again
    // long after they were defined, the table is cleared many times and
    // the output passes several chunk and history boundaries.
    std::mt19937 rng(3);
    static const char *const words[] = {"archive ", "member ", "shrunk ", "code ", "table ", "the ", "of ", "\r\n"};
    std::string data;
    while (data.size() < 1200000) {
        const unsigned kind = rng() % 10;
        if (kind < 7) {
            for (int k = 0; k < 200; ++k) data += words[rng() % 8];
        } else if (kind < 9) {
            data.append(1 + rng() % 3000, static_cast<char>(rng()));
        } else {
            for (int k = 0; k < 2000; ++k) data += static_cast<char>(rng());
        }
    }
    const std::string stream = shrink(data);
    DecodeSetup setup = shrunk_setup();
    setup.capture_limit = 2u << 20;
    auto run = run_decoder(decoder_of(1), stream, setup);
    EXPECT_EQ(run.result, DecodeResult::ok);
    ASSERT_EQ(run.output.size(), data.size());
    EXPECT_TRUE(run.output == data);
}

// Line ends as text conversion gives them over a whole member: CR LF, a
// lone CR and a lone LF each become CR LF.
std::string converted_line_ends(const std::string &data) {
    std::string out;
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '\r' || data[i] == '\n') {
            out += "\r\n";
            if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') ++i;
        } else {
            out += data[i];
        }
    }
    return out;
}

// A text member's line ends are converted by the sink, whatever pieces the
// decoder hands on: a piece of line feeds only doubles, and a CR LF pair
// split between two pieces stays one pair.
TEST(Unshrink, TextMemberIsConvertedAcrossOutputPieces) {
    std::mt19937 rng(5);
    static const char *const words[] = {"shrunk ", "text ", "line\r\n", "feed\n", "return\r", "member "};
    std::string data;
    while (data.size() < 60000) data += words[rng() % 6];
    data += std::string(OUTPUT_PIECE + 5000, '\n');
    while (data.size() < 3 * OUTPUT_PIECE + 10000) data += words[rng() % 6];
    // CR LF pairs and a lone CR at the ends of the decoder's pieces and of
    // the halves the sink converts them in.
    for (size_t end : {OUTPUT_PIECE / 2, 2 * OUTPUT_PIECE, 5 * OUTPUT_PIECE / 2}) {
        data[end - 1] = '\r';
        data[end] = '\n';
    }
    data[3 * OUTPUT_PIECE - 1] = '\r';
    data[3 * OUTPUT_PIECE] = 'x';
    const std::string stream = shrink(data);

    corvix_test::CapturedStream file;
    Settings settings;
    OutputSink sink(settings);
    ASSERT_TRUE(sink.allocate());
    sink.begin_member(fileno(file.get()), true, "text", data.size());
    DecodeWorkspace work;
    DecodeStream in;
    in.in_next = reinterpret_cast<const uint8_t *>(stream.data());
    in.in_end = in.in_next + stream.size();
    in.method = 1;
    in.compressed_size = stream.size();
    in.expected_size = data.size();
    in.sink = &sink;
    in.work = &work;
    EXPECT_EQ(decode_with(*decoder_of(1), in), DecodeResult::ok);
    EXPECT_EQ(sink.write_failure(), WriteFailure::none);
    EXPECT_EQ(sink.crc(), corvix_test::crc32_of(data));

    const std::string written = file.take();
    const std::string expected = converted_line_ends(data);
    EXPECT_EQ(written.size(), expected.size());
    EXPECT_TRUE(written == expected);
}
