// Inflate: cross-checked against zlib and 7-Zip over many inputs, and fed
// invalid streams built bit by bit.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "decode/decode.h"
#include "bit_writer.h"
#include "zip_reader.h"
#include "decoder_harness.h"
#include "extract/extract.h"
#include "harness.h"
#include "port/port.h"
#include "zip_builder.h"

using namespace corvix_test;
using corvix::DecodeResult;

namespace {

// ---- Inputs ---------------------------------------------------------------
std::string text_data(size_t n, uint32_t seed) {
    static const char *const words[] = {"the ",   "archive ", "member ", "of ",     "window ",  "deflate ",
                                        "and ",   "code ",    "length ", "table\n", "a ",       "distance ",
                                        "block ", "bits ",    "to ",     "in ",     "stream, ", "output. "};
    // The standard fixes the mt19937 sequence, so a seed gives the same text on every platform.
    // The word is picked with a plain modulo because the results of std distributions may differ
    // between library implementations.
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) s += words[rng() % (sizeof words / sizeof *words)];
    // The loop adds whole words and can overshoot by part of the last one, so the text is cut to
    // exactly n bytes. With n = 0 the loop never runs and the text is empty.
    s.resize(n);
    return s;
}
std::string random_data(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    // One draw per byte, keeping its low 8 bits; nearly incompressible output, unlike the other
    // generators here.
    for (auto &c : s) c = static_cast<char>(rng());
    return s;
}
// Structured binary: records with small integers, repeated fields and noise.
std::string binary_data(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) {
        uint32_t v = rng();
        if (v % 7 == 0) {
            // The noise is 1 to 40 bytes long and comes from a generator of its own, seeded with
            // v, so its length does not change how many numbers this loop draws from rng.
            s += random_data(1 + v % 40, v);
        } else {
            // A 16-byte record: a number below 1000, the offset reached so far, a constant and one
            // byte widened to 32 bits. The constant and the zero high bytes recur every 16 bytes,
            // which gives an encoder short matches at small distances. The bytes are in the
            // machine's own order.
            uint32_t rec[4] = {v % 1000, static_cast<uint32_t>(s.size()), 0x12345678u, v & 0xFF};
            s.append(reinterpret_cast<const char *>(rec), sizeof rec);
        }
    }
    s.resize(n);
    return s;
}
// Runs of one byte and short repeated patterns (distances 1 to 7).
std::string run_data(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) {
        const size_t period = 1 + rng() % 7;
        // The period, the seed for the unit and the repeat count are drawn in separate statements,
        // so the order of the draws is fixed. Drawn as arguments of one call, they could come in a
        // different order with another compiler.
        const std::string unit = random_data(period, rng());
        const size_t reps = 1 + rng() % 200;
        // A run can reach 7 * 200 = 1400 bytes, well over deflate's longest match of 258, so an
        // encoder needs several matches whose source overlaps their destination.
        for (size_t i = 0; i < reps; ++i) s += unit;
    }
    s.resize(n);
    return s;
}

struct Input {
    std::string name;
    std::string data;
};
// Built on the first call and shared by later ones. The sizes sit one below, at and one above
// 32768, deflate's window, and 65536, with 65535 also being the longest stored block.
const std::vector<Input> &inputs() {
    static const std::vector<Input> list = {
        {"empty", ""},
        {"one byte", "x"},
        {"text 1000", text_data(1000, 1)},
        {"binary 32767", binary_data(32767, 2)},
        {"text 32768", text_data(32768, 3)},
        {"runs 32769", run_data(32769, 4)},
        {"random 65535", random_data(65535, 5)},
        {"binary 65536", binary_data(65536, 6)},
        {"text 65537", text_data(65537, 7)},
        {"runs 300000", run_data(300000, 8)},
        {"mixed 1000000", binary_data(500000, 9) + text_data(500000, 10)},
        {"text 3000000", text_data(3000000, 11)},
    };
    return list;
}

DecodeSetup capture_for(size_t n) {
    DecodeSetup setup;
    // One more than the expected size, so output of the right length stays below the limit, and
    // the limit is not zero for empty data.
    setup.capture_limit = n + 1;
    return setup;
}

// Runs `decoder` (inflate or inflate64) and its portable build over the
// stream, and fails the test where they differ in anything: every stream of
// these tests checks both builds of the decoding loop.
DecodeRun run_inflate(Decoder decoder, const std::string &stream, const DecodeSetup &setup = {},
                      corvix::DecodeWorkspace *work = nullptr) {
    const DecodeRun run = run_decoder(decoder, stream, setup, work);
    const Decoder portable = portable_decoder_of(decoder->number);
    EXPECT_EQ(run_difference(run, run_decoder(portable, stream, setup, work)), "");
    return run;
}

// ---- zlib ------------------------------------------------------------------
TEST(Inflate, MatchesZlibAtEveryLevelAndStrategy) {
    struct Mode {
        int level;
        int strategy;
    };
    std::vector<Mode> modes;
    for (int level = 0; level <= 9; ++level) modes.push_back({level, Z_DEFAULT_STRATEGY});
    for (int strategy : {Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) modes.push_back({6, strategy});
    for (const Input &input : inputs()) {
        for (const Mode &mode : modes) {
            if (input.data.size() > 1000000 && mode.level != 1 && mode.level != 6 && mode.level != 9)
                continue;
            SCOPED_TRACE(input.name + ", level " + std::to_string(mode.level) + ", strategy " +
                         std::to_string(mode.strategy));
            const std::string stream = deflate_raw(input.data, mode.level, mode.strategy);
            const DecodeRun run = run_inflate(decoder_of(8), stream, capture_for(input.data.size()));
            ASSERT_EQ(run.result, DecodeResult::ok);
            ASSERT_EQ(run.output_count, input.data.size());
            ASSERT_TRUE(run.output == input.data);
            // A valid stream never needs more than the bit buffer's prefetch
            // past its end.
            EXPECT_GE(run.compressed_left, -8);
        }
    }
}

// A sink that offers `room` bytes of its own to build the output in, and
// collects every byte handed on wherever it lies.
class RoomSink final : public corvix::ByteSink {
public:
    explicit RoomSink(size_t room) : room_(room) {}
    bool put(const uint8_t *data, size_t n) override {
        ++puts;
        // Only bytes at or after the next free place in the room count as built in place. With
        // 1000 bytes of room and 400 placed, a pointer to offset 400 is in place, while one to
        // offset 100 or outside the room is merely collected. Once the room is full, the two
        // conditions cover every address, so placed_ stops moving.
        if (data < room_.data() + placed_ || data >= room_.data() + room_.size()) {
            output.append(reinterpret_cast<const char *>(data), n);
            return true;
        }
        // Bytes built in place arrive where the decoder was told they belong.
        if (data != room_.data() + placed_) in_wrong_place = true;
        // Moves the place where the next in-place bytes must start, and so also shrinks what
        // output_room offers next.
        placed_ += n;
        output.append(reinterpret_cast<const char *>(data), n);
        return true;
    }
    // Offers what is still free. Asking again without a put in between gives the same answer,
    // because placed_ moves only in put; a full room is offered as size 0.
    uint8_t *output_room(size_t *room) override {
        *room = room_.size() - placed_;
        return room_.data() + placed_;
    }
    std::string output;
    bool in_wrong_place = false;
    int puts = 0;

private:
    // Sized once in the constructor and never resized, so the pointers handed out by output_room
    // stay valid as long as the sink does.
    std::vector<uint8_t> room_;
    size_t placed_ = 0;
};

// Output built in the sink's room: when the member outgrows it (by far, by
// one match, or not at all), decoding moves on to the work space's area
// with the history the member's later matches reach.
TEST(Inflate, BuildsOutputInTheSinksRoomUntilItIsFull) {
    const std::string data = text_data(200000, 71) + run_data(100000, 72) + binary_data(100000, 73);
    const std::string stream = deflate_raw(data, 6, Z_DEFAULT_STRATEGY);
    for (const size_t room : {size_t{1000}, size_t{65536}, size_t{150001}, data.size() - 200, data.size(),
                              data.size() + 100000}) {
        SCOPED_TRACE("room " + std::to_string(room));
        RoomSink sink(room);
        corvix::DecodeWorkspace work;
        corvix::DecodeStream s;
        s.in_next = reinterpret_cast<const uint8_t *>(stream.data());
        s.in_end = s.in_next + stream.size();
        s.compressed_size = stream.size();
        s.sink = &sink;
        s.work = &work;
        EXPECT_EQ(corvix::decode_with(*decoder_of(8), s), DecodeResult::ok);
        EXPECT_FALSE(sink.in_wrong_place);
        EXPECT_TRUE(sink.output == data);
        // In large pieces: what the room held, then an area at a time.
        EXPECT_LE(sink.puts, 8);
    }
}

// The input comes from an archive file through the reader's 8192-byte
// buffer, at an odd offset and followed by other bytes, so the decoder
// crosses buffer refills and must stop at the member's end.
TEST(Inflate, ReadsAcrossInputBufferRefillsAndLeavesInputConsistent) {
    const std::string data = binary_data(400000, 21) + text_data(400000, 22);
    const std::string stream = deflate_raw(data, 6, Z_DEFAULT_STRATEGY);
    const std::string before(12345, 'P'), after(20000, '\x5a');
    const std::string file = before + stream + after;
    TempDir dir;
    write_file(dir.file("a.bin"), file);

    using namespace corvix;
    ArchiveReader reader(stderr);
    ASSERT_TRUE(reader.allocate());
    const int fd = open_read(dir.file("a.bin").c_str());
    ASSERT_GE(fd, 0);
    reader.open("a.bin", fd, static_cast<int64_t>(file.size()));
    ASSERT_EQ(reader.seek_file_position(static_cast<int64_t>(before.size())), RC_OK);

    Settings settings;
    settings.options.test_only = 1;
    OutputSink sink(settings);
    sink.begin_member(-1, false, "a.bin", data.size());
    DecodeWorkspace work;
    DecodeStream in;
    in.source = &reader;
    in.unfetched = static_cast<int64_t>(stream.size());
    in.method = 8;
    in.compressed_size = stream.size();
    in.expected_size = data.size();
    in.sink = &sink;
    in.work = &work;

    const DecodeResult result = decode_with(*decoder_of(8), in);
    // What the reader handed out, less what the decoder still holds
    // unread, is what it took from the file.
    const int64_t fetched = reader.file_offset() - static_cast<int64_t>(before.size());
    const int64_t used = fetched - (in.in_end - in.in_next);
    const int64_t left = in.left();

    EXPECT_EQ(result, DecodeResult::ok);
    EXPECT_EQ(sink.crc(), crc32_of(data));
    EXPECT_EQ(used, static_cast<int64_t>(stream.size()) - std::max<int64_t>(left, 0));
    EXPECT_GE(left, -8);
    EXPECT_LE(left, 8);
    // Nothing past the member was fetched, and the reader stands where its
    // position says: its next byte is the file's byte there.
    EXPECT_LE(fetched, static_cast<int64_t>(stream.size()));
    const int64_t position = reader.file_offset();
    ASSERT_LT(position, static_cast<int64_t>(file.size()));
    EXPECT_EQ(reader.next_byte(), static_cast<uint8_t>(file[static_cast<size_t>(position)]));
}

// ---- 7-Zip -----------------------------------------------------------------
bool have_7zz() { return std::system("7zz i >/dev/null 2>&1") == 0; }

TEST(Inflate, DecodesStreamsMadeBy7Zip) {
    if (!have_7zz()) GTEST_SKIP() << "7zz is not installed";
    const std::vector<Input> files = {
        {"text.txt", text_data(200000, 31)},
        {"binary.bin", binary_data(150000, 32)},
        {"runs.bin", run_data(100000, 33)},
        {"small.txt", text_data(100, 34)},
        {"mixed.bin", binary_data(40000, 35) + text_data(40000, 36)},
    };
    TempDir dir;
    for (const Input &f : files) write_file(dir.file(f.name), f.data);
    for (const char *level : {"-mx=9", "-mx=1"}) {
        SCOPED_TRACE(level);
        const std::string zip = dir.file(std::string("a") + level + ".zip");
        const std::string command = "cd '" + dir.path() + "' && 7zz a -tzip -mm=Deflate " + level + " '" +
                                    zip +
                                    "' text.txt binary.bin runs.bin small.txt mixed.bin >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0);
        const auto members = zip_entries(read_file(zip));
        ASSERT_EQ(members.size(), files.size());
        for (const ZipEntry &m : members) {
            SCOPED_TRACE(m.name);
            EXPECT_EQ(m.method, 8);
            const std::string &expected = read_file(dir.file(m.name));
            const DecodeRun run = run_inflate(decoder_of(8), m.data, capture_for(expected.size()));
            EXPECT_EQ(run.result, DecodeResult::ok);
            EXPECT_TRUE(run.output == expected);
        }
    }
}

// ---- Streams built bit by bit ----------------------------------------------------

// The canonical code of a list of lengths.
struct Code {
    // Must stay declared before `codes`: members are initialized in declaration order, and `codes`
    // takes its size from `lengths` after the argument has been moved into it.
    std::vector<int> lengths;
    std::vector<uint32_t> codes;
    explicit Code(std::vector<int> l) : lengths(std::move(l)), codes(lengths.size()) {
        // Index 0 to 16 is a code length, so each length given must lie in that range.
        int count[17] = {}, next[17] = {};
        for (int len : lengths) ++count[len];
        // A length of 0 means the symbol has no code. Left in, these symbols would be counted as
        // codes and push the first 1-bit code upwards.
        count[0] = 0;
        // The first code of each length follows the last code of the length before, with a zero
        // bit added. For lengths {2, 1, 3, 3} the first codes are 0 for 1 bit, (0 + 1) << 1 =
        // binary 10 for 2 bits and (2 + 1) << 1 = binary 110 for 3 bits.
        for (int len = 1, c = 0; len <= 16; ++len) next[len] = c = (c + count[len - 1]) << 1;
        // Symbols of equal length take consecutive codes in symbol order. In the same example
        // symbols 2 and 3 get 110 and 111.
        for (size_t s = 0; s < lengths.size(); ++s)
            if (lengths[s]) codes[s] = static_cast<uint32_t>(next[lengths[s]]++);
    }
    // Huffman codes go through w.code and plain fields through w.put, because Deflate packs codes
    // starting from their top bit and other fields from their lowest. A symbol outside the list
    // makes at() throw.
    void put(BitWriter &w, unsigned symbol) const { w.code(codes.at(symbol), lengths.at(symbol)); }
};

// n lengths of 8 and 9 bits (n in 257..512) or of 4 and 5 bits (n in 17..32)
// that fill the code space.
std::vector<int> complete_lengths(int n, int short_len) {
    // Counted in codes of the longer length, a short code takes two slots and a long one takes
    // one. With s short codes, 2s + (n - s) = slots gives s = slots - n. For n = 288 and short_len
    // = 8 that is 512 - 288 = 224 codes of 8 bits and 64 of 9, and 224 * 2 + 64 = 512.
    const int slots = 1 << (short_len + 1);
    std::vector<int> l(n, short_len + 1);
    for (int i = 0; i < slots - n; ++i) l[i] = short_len;
    return l;
}
std::vector<int> litlen_lengths(int n) { return complete_lengths(n, 8); }
std::vector<int> distance_lengths(int n) { return complete_lengths(n, 4); }
// Deflate's fixed literal/length code. It has 288 entries although 286 and 287 have no meaning,
// because without their codes the code space would not be filled and the other codes would not be
// canonical.
const std::vector<int> fixed_litlen = [] {
    std::vector<int> l(288, 8);
    for (int i = 144; i < 256; ++i) l[i] = 9;
    for (int i = 256; i < 280; ++i) l[i] = 7;
    return l;
}();

// The order in which Deflate sends the lengths of the code-length code; the position is what is
// sent, the value is the symbol it belongs to.
const int precode_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
// 13 codes of 4 bits and 6 of 5: every length symbol, complete.
const std::vector<int> default_precode = {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5};

// Block header and code-length code of a dynamic block.
void precode_header(BitWriter &w, bool last, int litlen_count, int dist_count,
                    const std::vector<int> &precode) {
    // Block type 2 is dynamic. The counts go out less their minimum, so 257 to 288 and 1 to 32
    // each fit 5 bits: 288 becomes 31. The last field announces all 19 code-length lengths, and
    // hence the loop below must send every one.
    w.put(last, 1).put(2, 2).put(litlen_count - 257, 5).put(dist_count - 1, 5).put(19 - 4, 4);
    // `precode` is indexed by symbol and needs 19 entries. Each length has 3 bits, so 7 is the
    // largest.
    for (int i = 0; i < 19; ++i) w.put(precode[precode_order[i]], 3);
}
// A dynamic block header sending every length as a plain length symbol.
void dynamic_header(BitWriter &w, bool last, const std::vector<int> &litlen, const std::vector<int> &dist) {
    // The counts in the header come from the sizes of the two lists, so a test chooses them by the
    // lists it passes. default_precode gives every symbol a code, so any length from 0 to 15 can
    // be sent.
    precode_header(w, last, static_cast<int>(litlen.size()), static_cast<int>(dist.size()), default_precode);
    const Code precode(default_precode);
    // The two lists follow each other with no mark between them; the decoder splits them by the
    // counts in the header. Values of 16 or more would be read as repeat instructions.
    for (int len : litlen) precode.put(w, len);
    for (int len : dist) precode.put(w, len);
}
// A match: length symbol and extra bits, distance symbol and extra bits.
void match(BitWriter &w, const Code &litlen, unsigned length_symbol, uint32_t length_extra,
           int length_extra_bits, const Code &dist, unsigned dist_symbol, uint32_t dist_extra,
           int dist_extra_bits) {
    // The caller gives the number of extra bits, which is not derived from the symbol. That lets
    // the Deflate64 tests send symbol 285 with 16 extra bits, where Deflate has none. The order of
    // the four parts is the one the format prescribes.
    litlen.put(w, length_symbol);
    w.put(length_extra, length_extra_bits);
    dist.put(w, dist_symbol);
    w.put(dist_extra, dist_extra_bits);
}
void literals(BitWriter &w, const Code &litlen, const std::string &s) {
    // Read as unsigned char so that bytes from 0x80 up become symbols 128 to 255. A negative char
    // would turn into a huge symbol number.
    for (unsigned char c : s) litlen.put(w, c);
}

// A block whose codes let a length code, its extra bits and a distance
// code share the 11 bits of one look-up (so that its matches decode from
// one table entry), with codes long enough for full-width tables: 'a',
// 'b' and length symbol 257 (length 3) of 2 bits, the end of the block of
// 3, and 256 other symbols of 11; distance 1 of 1 bit, distances 7-8 of 2,
// and longer codes up to 8 bits.
const std::vector<int> short_match_litlen = [] {
    std::vector<int> l(260, 11);
    l['a'] = l['b'] = l[257] = 2;
    l[256] = 3;
    return l;
}();
const std::vector<int> short_match_dist = {1, 3, 4, 5, 6, 2, 7, 8, 8};
// Such a block, then 16 KiB of the member's bytes that it never reaches:
// a block with much of its member left is worth the table's rewriting.
std::string short_match_block(const std::function<void(BitWriter &, const Code &, const Code &)> &body) {
    const Code litlen(short_match_litlen), dist(short_match_dist);
    BitWriter w;
    dynamic_header(w, true, short_match_litlen, short_match_dist);
    body(w, litlen, dist);
    return w.finish() + std::string(16384, '\0');
}

// One stream with what inflate must make of it. The stream is built by a function that runs inside
// the test loop, after the case's name has been put in the trace.
struct BitStreamCase {
    const char *name;
    std::function<std::string()> build;
    DecodeResult result;
    std::string message;  // inflate's notes, when it is asked for them
    std::string output;   // checked when the result is ok
};

TEST(Inflate, HandBuiltStreams) {
    const Code fixed(fixed_litlen);
    const Code fixed_dist(std::vector<int>(30, 5));
    const Code lit288(litlen_lengths(288)), dist32(distance_lengths(32)), dist30(distance_lengths(30));
    const std::vector<BitStreamCase> cases = {
        {"empty stored final block",
         [] { return BitWriter().put(1, 1).put(0, 2).align().put(0, 16).put(0xFFFF, 16).finish(); },
         DecodeResult::ok, "", ""},
        {"stored blocks spanning byte boundaries",
         [] {
             BitWriter w;
             w.put(0, 1)
                 .put(0, 2)
                 .align()
                 .put(3, 16)
                 .put(0xFFFC, 16)
                 .put('a', 8)
                 .put('b', 8)
                 .put('c', 8);
             w.put(1, 1).put(0, 2).align().put(1, 16).put(0xFFFE, 16).put('d', 8);
             return w.finish();
         },
         DecodeResult::ok, "", "abcd"},
        {"stored length check fails",
         [] { return BitWriter().put(1, 1).put(0, 2).align().put(5, 16).put(0xFFFB, 16).finish(); },
         DecodeResult::bad_data, "", ""},
        {"block type 3", [] { return BitWriter().put(1, 1).put(3, 2).finish(); }, DecodeResult::bad_code, "",
         ""},
        {"match of 258 at distance 1",
         [&] {
             BitWriter w;
             w.put(1, 1).put(1, 2);
             literals(w, fixed, "z");
             match(w, fixed, 285, 0, 0, fixed_dist, 0, 0, 0);
             fixed.put(w, 256);
             return w.finish();
         },
         DecodeResult::ok, "", std::string(259, 'z')},
        {"distance reaching exactly the member's first byte",
         [&] {
             BitWriter w;
             w.put(1, 1).put(1, 2);
             literals(w, fixed, "abcde");
             match(w, fixed, 257, 0, 0, fixed_dist, 4, 0, 1);  // length 3, distance 5
             fixed.put(w, 256);
             return w.finish();
         },
         DecodeResult::ok, "", "abcdeabc"},
        {"distance one before the member's first byte",
         [&] {
             BitWriter w;
             w.put(1, 1).put(1, 2);
             literals(w, fixed, "abcde");
             match(w, fixed, 257, 0, 0, fixed_dist, 4, 1, 1);  // distance 6
             fixed.put(w, 256);
             return w.finish();
         },
         DecodeResult::bad_data, "", ""},
        {"fixed block using literal/length symbol 286",
         [&] {
             BitWriter w;
             w.put(1, 1).put(1, 2);
             fixed.put(w, 286);
             return w.finish();
         },
         DecodeResult::bad_data, "", ""},
        {"fixed block using distance symbol 30",
         [&] {
             BitWriter w;
             w.put(1, 1).put(1, 2);
             literals(w, fixed, "a");
             fixed.put(w, 257);
             w.code(30, 5);
             return w.finish();
         },
         DecodeResult::bad_data, "", ""},
        {"dynamic block with 288 and 32 codes",
         [&] {
             BitWriter w;
             dynamic_header(w, true, litlen_lengths(288), distance_lengths(32));
             literals(w, lit288, "xyz");
             match(w, lit288, 284, 30, 5, dist32, 1, 0, 0);  // length 257, distance 2
             lit288.put(w, 256);
             return w.finish();
         },
         DecodeResult::ok, "",
         [] {
             std::string s = "xyz";
             for (int i = 0; i < 257; ++i) s += s[s.size() - 2];
             return s;
         }()},
        {"dynamic block using literal/length symbol 286",
         [&] {
             BitWriter w;
             dynamic_header(w, true, litlen_lengths(288), distance_lengths(32));
             lit288.put(w, 286);
             return w.finish();
         },
         DecodeResult::bad_data, "", ""},
        {"dynamic block using literal/length symbol 287",
         [&] {
             BitWriter w;
             dynamic_header(w, true, litlen_lengths(288), distance_lengths(32));
             lit288.put(w, 287);
             return w.finish();
         },
         DecodeResult::bad_data, "", ""},
        {"dynamic block using distance symbol 30",
         [&] {
             BitWriter w;
             dynamic_header(w, true, litlen_lengths(288), distance_lengths(32));
             literals(w, lit288, "a");
             match(w, lit288, 257, 0, 0, dist32, 30, 0, 0);
             return w.finish();
         },
         DecodeResult::bad_data, "", ""},
        {"dynamic block using distance symbol 31",
         [&] {
             BitWriter w;
             dynamic_header(w, true, litlen_lengths(288), distance_lengths(32));
             literals(w, lit288, "a");
             match(w, lit288, 257, 0, 0, dist32, 31, 0, 0);
             return w.finish();
         },
         DecodeResult::bad_data, "", ""},
        {"code-length code empty",
         [] {
             BitWriter w;
             precode_header(w, true, 257, 1, std::vector<int>(19, 0));
             return w.finish();
         },
         DecodeResult::bad_data, "", ""},
        {"code-length code incomplete",
         [] {
             BitWriter w;
             std::vector<int> precode(19, 0);
             precode[8] = 2;
             precode_header(w, true, 257, 1, precode);
             return w.finish();
         },
         DecodeResult::bad_data, "", ""},
        {"code-length code over-subscribed",
         [] {
             BitWriter w;
             std::vector<int> precode(19, 0);
             precode[0] = precode[1] = precode[2] = 1;
             precode_header(w, true, 257, 1, precode);
             return w.finish();
         },
         DecodeResult::bad_code, "", ""},
        {"code-length code of one 1-bit code is complete",
         // Every length becomes 9: the block gets as far as the
         // literal/length code, which is incomplete.
         [] {
             BitWriter w;
             std::vector<int> precode(19, 0);
             precode[9] = 1;
             precode_header(w, true, 257, 1, precode);
             for (int i = 0; i < 258; ++i) w.code(0, 1);
             return w.finish();
         },
         DecodeResult::bad_data, "(incomplete l-tree)  ", ""},
        {"code-length pattern without a symbol",
         [] {
             BitWriter w;
             std::vector<int> precode(19, 0);
             precode[9] = 1;
             precode_header(w, true, 257, 1, precode);
             w.code(1, 1);
             return w.finish();
         },
         DecodeResult::bad_data, "", ""},
        {"repeat past the end of the lengths",
         [] {
             BitWriter w;
             precode_header(w, true, 257, 1, default_precode);
             const Code precode(default_precode);
             precode.put(w, 18);
             w.put(138 - 11, 7);
             precode.put(w, 18);
             w.put(119 - 11, 7);  // 138 + 119 = 257 lengths
             precode.put(w, 16);   // a 16 repeats 0 three times: one too many
             w.put(0, 2);
             return w.finish();
         },
         DecodeResult::bad_data, "", ""},
        {"repeat running from the literal/length into the distance lengths",
         [&] {
             BitWriter w;
             precode_header(w, true, 257, 2, default_precode);
             const Code precode(default_precode);
             const std::vector<int> lit = litlen_lengths(257);  // symbols 255 and 256 have 9 bits
             for (int i = 0; i < 256; ++i) precode.put(w, lit[i]);
             precode.put(w, 16);  // 9 three times: symbol 256 and both distance codes
             w.put(0, 2);
             const Code code(lit);
             literals(w, code, "ok");
             code.put(w, 256);
             return w.finish();
         },
         DecodeResult::ok, "(incomplete d-tree)  ", "ok"},
        {"literal/length code incomplete",
         [] {
             BitWriter w;
             std::vector<int> lit(257, 9);
             dynamic_header(w, true, lit, {1, 1});
             return w.finish();
         },
         DecodeResult::bad_data, "(incomplete l-tree)  ", ""},
        {"literal/length code empty",
         [] {
             BitWriter w;
             dynamic_header(w, true, std::vector<int>(257, 0), {1, 1});
             return w.finish();
         },
         DecodeResult::bad_data, "", ""},
        {"literal/length code over-subscribed",
         [] {
             BitWriter w;
             std::vector<int> lit = litlen_lengths(257);
             lit[256] = 8;
             dynamic_header(w, true, lit, {1, 1});
             return w.finish();
         },
         DecodeResult::bad_code, "", ""},
        {"literal/length code of one 1-bit code",
         [] {
             BitWriter w;
             std::vector<int> lit(257, 0);
             lit[256] = 1;
             dynamic_header(w, true, lit, {0});
             w.code(0, 1);  // end of block
             return w.finish();
         },
         DecodeResult::ok, "", ""},
        {"distance code over-subscribed",
         [] {
             BitWriter w;
             dynamic_header(w, true, litlen_lengths(257), {1, 1, 1});
             return w.finish();
         },
         DecodeResult::bad_code, "", ""},
        {"distance code incomplete decodes",
         [&] {
             BitWriter w;
             const Code lit(litlen_lengths(260));
             const Code dist({0, 0, 0, 2});  // distance 4 only
             dynamic_header(w, true, litlen_lengths(260), {0, 0, 0, 2});
             literals(w, lit, "abcd");
             match(w, lit, 258, 0, 0, dist, 3, 0, 0);  // length 4, distance 4
             lit.put(w, 256);
             return w.finish();
         },
         DecodeResult::ok, "(incomplete d-tree)  ", "abcdabcd"},
        {"distance code incomplete: unused pattern",
         [&] {
             BitWriter w;
             const Code lit(litlen_lengths(260));
             dynamic_header(w, true, litlen_lengths(260), {0, 2});
             literals(w, lit, "ab");
             lit.put(w, 257);
             w.code(3, 2);
             return w.finish();
         },
         DecodeResult::bad_data, "(incomplete d-tree)  ", ""},
        {"empty distance code with literals only",
         [&] {
             BitWriter w;
             const Code lit(litlen_lengths(260));
             dynamic_header(w, true, litlen_lengths(260), {0});
             literals(w, lit, "literal");
             lit.put(w, 256);
             return w.finish();
         },
         DecodeResult::ok, "", "literal"},
        {"length symbol with an empty distance code",
         [&] {
             BitWriter w;
             const Code lit(litlen_lengths(260));
             dynamic_header(w, true, litlen_lengths(260), {0});
             literals(w, lit, "ab");
             lit.put(w, 257);
             w.put(0, 8);
             return w.finish();
         },
         DecodeResult::bad_data, "", ""},
        {"matches from one table entry",
         [] {
             return short_match_block([](BitWriter &w, const Code &litlen, const Code &dist) {
                 literals(w, litlen, "ab");
                 match(w, litlen, 257, 0, 0, dist, 0, 0, 0);  // length 3, distance 1
                 literals(w, litlen, "cde");
                 match(w, litlen, 257, 0, 0, dist, 5, 1, 1);  // distance 8: the first byte
                 litlen.put(w, 256);
             });
         },
         DecodeResult::ok, "", "abbbbcdeabb"},
        {"a match from one table entry reaching before the member's first byte",
         [] {
             return short_match_block([](BitWriter &w, const Code &litlen, const Code &dist) {
                 literals(w, litlen, "abcdef");
                 match(w, litlen, 257, 0, 0, dist, 5, 0, 1);  // distance 7
                 litlen.put(w, 256);
             });
         },
         DecodeResult::bad_data, "", ""},
        {"a 16 at the start repeats length 0",
         [] {
             BitWriter w;
             precode_header(w, true, 257, 1, default_precode);
             const Code precode(default_precode);
             precode.put(w, 16);
             w.put(0, 2);  // symbols 0 to 2 get no code
             // 254 codes: two of 7 bits, the rest of 8.
             std::vector<int> lit(257, 8);
             lit[0] = lit[1] = lit[2] = 0;
             lit[3] = lit[4] = 7;
             for (int i = 3; i < 257; ++i) precode.put(w, lit[i]);
             precode.put(w, 0);
             const Code code(lit);
             literals(w, code, "A");
             code.put(w, 256);
             return w.finish();
         },
         DecodeResult::ok, "", "A"},
    };
    for (const BitStreamCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stream = c.build();
        DecodeSetup loud = capture_for(4096);
        loud.notes = true;
        testing::internal::CaptureStderr();
        const DecodeRun run = run_decoder(decoder_of(8), stream, loud);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(run.result, c.result);
        EXPECT_EQ(err, c.message);
        if (c.result == DecodeResult::ok) {
            EXPECT_EQ(run.output, c.output);
        }
        // Runs without notes give the same result and say nothing.
        testing::internal::CaptureStderr();
        const DecodeRun quiet = run_inflate(decoder_of(8), stream, capture_for(4096));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(quiet.result, c.result);
    }
}

// ---- Deflate64 ---------------------------------------------------------------------
// Streams that only Deflate64 reads as meant: length code 285 with 16 extra
// bits, distance codes 30 and 31 reaching up to 64 KiB back.  Each is run
// through both variants: inflate must not read the same bytes the same way.
struct VariantCase {
    const char *name;
    std::function<std::string()> build;
    DecodeResult deflate64;  // inflate64's result
    std::string output;      // inflate64's output when it is ok
};

TEST(Inflate, Deflate64LongLengthsAndFarDistances) {
    const Code fixed(fixed_litlen);
    const Code fixed_dist64(std::vector<int>(32, 5));
    const Code lit288(litlen_lengths(288)), dist32(distance_lengths(32));
    // 65536 literals that repeat nowhere within three bytes.
    const std::string history = random_data(65536, 51);
    const std::vector<VariantCase> cases = {
        {"length code 285 with all 16 extra bits set: 65538",
         [&] {
             BitWriter w;
             w.put(1, 1).put(1, 2);
             literals(w, fixed, "z");
             match(w, fixed, 285, 0xFFFF, 16, fixed_dist64, 0, 0, 0);
             fixed.put(w, 256);
             return w.finish();
         },
         DecodeResult::ok, std::string(65539, 'z')},
        {"length code 285 with no extra bits set: 3",
         [&] {
             BitWriter w;
             w.put(1, 1).put(1, 2);
             literals(w, fixed, "ab");
             match(w, fixed, 285, 0, 16, fixed_dist64, 1, 0, 0);  // distance 2
             fixed.put(w, 256);
             return w.finish();
         },
         DecodeResult::ok, "ababa"},
        {"distance codes 31 (65536 back) and 30 (40000 back), fixed codes",
         [&] {
             BitWriter w;
             w.put(1, 1).put(1, 2);
             literals(w, fixed, history);
             match(w, fixed, 257, 0, 0, fixed_dist64, 31, 65536 - 49153, 14);
             match(w, fixed, 258, 0, 0, fixed_dist64, 30, 40000 - 32769, 14);
             fixed.put(w, 256);
             return w.finish();
         },
         DecodeResult::ok,
         history + history.substr(0, 3) + (history + history.substr(0, 3)).substr(65539 - 40000, 4)},
        {"distance code 30 in a dynamic block",
         [&] {
             BitWriter w;
             dynamic_header(w, true, litlen_lengths(288), distance_lengths(32));
             literals(w, lit288, history.substr(0, 40000));
             match(w, lit288, 257, 0, 0, dist32, 30, 0, 14);  // 32769 back
             lit288.put(w, 256);
             return w.finish();
         },
         DecodeResult::ok, history.substr(0, 40000) + history.substr(40000 - 32769, 3)},
        {"distance past the member's first byte",
         [&] {
             BitWriter w;
             w.put(1, 1).put(1, 2);
             literals(w, fixed, history.substr(0, 50000));
             match(w, fixed, 257, 0, 0, fixed_dist64, 31, 1000, 14);  // 50153 back
             fixed.put(w, 256);
             return w.finish();
         },
         DecodeResult::bad_data, ""},
        {"a long match cut off by the end of the data",
         [&] {
             BitWriter w;
             w.put(1, 1).put(1, 2);
             literals(w, fixed, "q");
             fixed.put(w, 285);
             w.put(0xFFFF, 12);
             return w.finish();
         },
         DecodeResult::bad_data, ""},
    };
    for (const VariantCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stream = c.build();
        const DecodeRun d64 = run_inflate(decoder_of(9), stream, capture_for(1 << 20));
        EXPECT_EQ(d64.result, c.deflate64);
        if (c.deflate64 == DecodeResult::ok) {
            EXPECT_TRUE(d64.output == c.output) << d64.output.size();
        }
        const DecodeRun deflate = run_inflate(decoder_of(8), stream, capture_for(1 << 20));
        EXPECT_FALSE(deflate.result == DecodeResult::ok && deflate.output == c.output);
    }
}

// Deflate64 members made by 7-Zip, whose encoder uses the long lengths for
// runs and the far distances for repeats 32 to 64 KiB apart; the same work
// space serves both variants one after the other.
TEST(Inflate, Deflate64StreamsMadeBy7Zip) {
    if (!have_7zz()) GTEST_SKIP() << "7zz is not installed";
    const std::string block = random_data(45000, 61);
    const std::vector<Input> files = {
        {"runs.bin", std::string(300000, '\0') + run_data(100000, 62)},
        {"far.bin", block + text_data(10000, 63) + block + block.substr(0, 20000) + block},
        {"text.txt", text_data(300000, 64)},
    };
    TempDir dir;
    for (const Input &f : files) write_file(dir.file(f.name), f.data);
    ASSERT_EQ(std::system(("cd " + dir.path() + " && 7zz a -tzip -mm=Deflate64 -mx=9 d64.zip runs.bin far.bin "
                                                 "text.txt >/dev/null")
                              .c_str()),
              0);
    const auto members = zip_entries(read_file(dir.file("d64.zip")));
    ASSERT_EQ(members.size(), files.size());
    corvix::DecodeWorkspace work;
    int read_otherwise_as_deflate = 0;
    for (const ZipEntry &m : members) {
        SCOPED_TRACE(m.name);
        ASSERT_EQ(m.method, 9);
        const auto f = std::find_if(files.begin(), files.end(), [&](const Input &i) { return i.name == m.name; });
        ASSERT_NE(f, files.end());
        const DecodeRun run = run_inflate(decoder_of(9), m.data, capture_for(f->data.size()), &work);
        EXPECT_EQ(run.result, DecodeResult::ok);
        EXPECT_TRUE(run.output == f->data);
        if (run_inflate(decoder_of(8), m.data, capture_for(f->data.size()), &work).output != f->data)
            ++read_otherwise_as_deflate;
    }
    // The members do use what deflate does not have.
    EXPECT_GE(read_otherwise_as_deflate, 2);
}

// ---- Fixed-table cache ---------------------------------------------------------
TEST(Inflate, FixedTablesAreBuiltOncePerWorkspace) {
    const std::string data = text_data(5000, 41);
    const std::string fixed_stream = deflate_raw(data, 6, Z_FIXED);
    const std::string dynamic_stream = deflate_raw(data, 6, Z_DEFAULT_STRATEGY);
    const auto decodes = [&](const std::string &stream, corvix::DecodeWorkspace &work) {
        const DecodeRun run = run_inflate(decoder_of(8), stream, capture_for(data.size()), &work);
        return run.result == DecodeResult::ok && run.output == data;
    };
    // The tables belong to a work space: built by its first fixed block,
    // kept for its later members, and never shared with another.
    auto work = std::make_unique<corvix::DecodeWorkspace>();
    EXPECT_TRUE(decodes(dynamic_stream, *work));
    EXPECT_EQ(work->fixed_table_builds, 0u);
    EXPECT_TRUE(decodes(fixed_stream, *work));
    EXPECT_TRUE(decodes(fixed_stream, *work));
    EXPECT_EQ(work->fixed_table_builds, 1u);
    work = std::make_unique<corvix::DecodeWorkspace>();
    EXPECT_EQ(work->fixed_table_builds, 0u);
    EXPECT_TRUE(decodes(fixed_stream, *work));
    EXPECT_EQ(work->fixed_table_builds, 1u);
}

// ---- Damaged streams end promptly ---------------------------------------------
enum class ZlibOutcome { end, error, needs_more };
// What zlib makes of a stream followed by `filler` bytes of all ones.
ZlibOutcome zlib_outcome(const std::string &stream, size_t filler, std::string *output) {
    std::string in = stream + std::string(filler, '\xff');
    z_stream z{};
    // Negative window bits select raw deflate without a zlib header or checksum; 15 is the 32 KiB
    // window.
    if (inflateInit2(&z, -15) != Z_OK) return ZlibOutcome::error;
    z.next_in = reinterpret_cast<Bytef *>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    std::string out;
    int r;
    do {
        char chunk[65536];
        z.next_out = reinterpret_cast<Bytef *>(chunk);
        z.avail_out = sizeof chunk;
        // The leading :: picks zlib's function and not the decoder under test, which has the same
        // name in namespace corvix.
        r = ::inflate(&z, Z_NO_FLUSH);
        // Appended whatever the return value, so the output before an error or before the end of
        // the input is kept too.
        out.append(chunk, sizeof chunk - z.avail_out);
    } while (r == Z_OK && z.avail_out == 0);
    // Reached on every outcome after a successful init, since the loop does not return early; it
    // frees zlib's state.
    inflateEnd(&z);
    if (output) *output = out;
    if (r == Z_STREAM_END) return ZlibOutcome::end;
    // Z_OK with room left in the chunk means the input ran out. Z_BUF_ERROR means no progress was
    // possible, as with empty input or when the output had filled the last chunk exactly.
    if (r == Z_OK || r == Z_BUF_ERROR) return ZlibOutcome::needs_more;
    return ZlibOutcome::error;
}

// A stream that needs a bit past the member's data is cut short: invalid,
// however the all-ones filler past the data would decode.  One that ends
// within its own bytes gives what zlib gives.  Either way decoding stops
// within a few bytes of the data, never handing on much more than the data
// describes.
TEST(Inflate, TruncatedStreamsAreInvalidAndStopPromptly) {
    const std::string data = text_data(200000, 51) + random_data(50000, 52);
    const std::string fixed = deflate_raw(data, 6, Z_FIXED);
    const std::string dynamic = deflate_raw(data, 9, Z_DEFAULT_STRATEGY);
    const std::string stored = deflate_raw(data, 0, Z_DEFAULT_STRATEGY);
    struct Case {
        const char *name;
        std::string stream;
    };
    std::vector<Case> cases = {{"nothing at all", ""}, {"header byte only", fixed.substr(0, 1)}};
    for (size_t cut : {size_t{1}, size_t{2}, size_t{5}, size_t{20}, size_t{300}, size_t{7777}}) {
        cases.push_back({"fixed", fixed.substr(0, fixed.size() - cut)});
        cases.push_back({"dynamic", dynamic.substr(0, dynamic.size() - cut)});
        cases.push_back({"stored", stored.substr(0, stored.size() - cut)});
        cases.push_back({"dynamic header", dynamic.substr(0, cut)});
    }
    int completed_by_filler = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(c.stream.size()) + " bytes");
        const DecodeRun run =
            run_inflate(decoder_of(8), c.stream, capture_for(data.size() + 65536));
        EXPECT_GE(run.compressed_left, -32);
        EXPECT_LE(run.output_count, data.size());
        std::string expected;
        if (zlib_outcome(c.stream, 0, &expected) == ZlibOutcome::end) {
            EXPECT_EQ(run.result, DecodeResult::ok);
            EXPECT_TRUE(run.output == expected);
        } else {
            EXPECT_NE(run.result, DecodeResult::ok);
            // The cut streams that the filler would have completed.
            if (zlib_outcome(c.stream, 16, nullptr) == ZlibOutcome::end) ++completed_by_filler;
        }
    }
    EXPECT_GT(completed_by_filler, 0);
    // The whole streams, for contrast, are fine.
    for (const std::string *whole : {&fixed, &dynamic, &stored}) {
        const DecodeRun run = run_inflate(decoder_of(8), *whole, capture_for(data.size()));
        EXPECT_EQ(run.result, DecodeResult::ok);
        EXPECT_TRUE(run.output == data);
    }
}


// Zlib's raw stream of `pieces`, a sync flush after each but the last: the
// empty stored blocks and short blocks fall in a member's last bytes.
std::string deflate_flushed(const std::vector<std::string> &pieces, int level) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out;
    for (size_t i = 0; i < pieces.size(); ++i) {
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(pieces[i].data()));
        z.avail_in = static_cast<uInt>(pieces[i].size());
        const int flush = i + 1 < pieces.size() ? Z_SYNC_FLUSH : Z_FINISH;
        do {
            char chunk[4096];
            z.next_out = reinterpret_cast<Bytef *>(chunk);
            z.avail_out = sizeof chunk;
            deflate(&z, flush);
            out.append(chunk, sizeof chunk - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return out;
}

// A member's last bytes decode alike whether they are all in hand (the
// fast loop reads them from a copy followed by filler) or come from the
// source a byte or three at a time (the careful loop): the same result,
// output and input left, for short members whole, cut anywhere, damaged
// near their end, and followed by bytes they do not use.
TEST(Inflate, LastBytesDecodeAsWhenFetchedByteByByte) {
    std::vector<std::pair<std::string, std::string>> streams;  // name, stream
    std::mt19937 rng(7);
    for (size_t n : {size_t{0}, size_t{1}, size_t{5}, size_t{40}, size_t{200}, size_t{400}, size_t{3000}}) {
        const std::string text = text_data(n, static_cast<uint32_t>(n) + 3);
        streams.push_back({"dynamic " + std::to_string(n), deflate_raw(text, 9, Z_DEFAULT_STRATEGY)});
        streams.push_back({"fixed " + std::to_string(n), deflate_raw(text, 6, Z_FIXED)});
        streams.push_back({"flushed " + std::to_string(n),
                           deflate_flushed({text.substr(0, n / 2), text.substr(n / 2), "tail"}, 6)});
    }
    std::vector<std::pair<std::string, std::string>> cases;
    for (const auto &[name, stream] : streams) {
        cases.push_back({name, stream});
        cases.push_back({name + " and 30 more bytes", stream + random_data(30, 9)});
        for (size_t cut = 1; cut <= std::min<size_t>(stream.size(), 24); ++cut)
            cases.push_back({name + " less " + std::to_string(cut), stream.substr(0, stream.size() - cut)});
        for (size_t back = 1; back <= std::min<size_t>(stream.size(), 20); ++back) {
            std::string damaged = stream;
            damaged[damaged.size() - back] = static_cast<char>(rng());
            cases.push_back({name + " damaged at " + std::to_string(back) + " from the end", damaged});
        }
    }
    int failing = 0;
    for (const auto &[name, stream] : cases) {
        SCOPED_TRACE(name);
        const DecodeRun whole = run_inflate(decoder_of(8), stream, capture_for(1 << 16));
        for (size_t step : {size_t{1}, size_t{3}}) {
            DecodeSetup stepped = capture_for(1 << 16);
            stepped.fetch_step = step;
            EXPECT_EQ(run_difference(whole, run_decoder(decoder_of(8), stream, stepped)), "") << "step " << step;
        }
        if (whole.result != DecodeResult::ok) ++failing;
    }
    // The cuts and damage reach the error paths.
    EXPECT_GT(failing, 100);
}
}  // namespace
