/*
 * Runs one decoder over bytes held in memory and records what it did, so that tests can compare
 * decoders or input paths. A decoder is a method-table row, either the table's own or a copy with
 * the portable inflate loop swapped in. run_decoder wires input, sink and work space into a
 * DecodeStream, calls decode_with, then reads the results back from sink and stream.
 * run_difference compares two such records.
 */
#include "decoder_harness.h"

#include "decode/decoders.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace corvix_test {

using namespace corvix;

namespace {
// Hands out a buffer's bytes a few at a time.
class SteppedSource : public ByteSource {
public:
    SteppedSource(const uint8_t *data, size_t size, size_t step) : data_(data), size_(size), step_(step) {}
    size_t fetch(const uint8_t **data, size_t limit) override {
        // With step 4 and 10 bytes, successive calls under a larger limit give 4, 4, 2, then 0,
        // which stands for end of data.
        const size_t n = std::min({step_, limit, size_ - at_});
        *data = data_ + at_;
        at_ += n;
        return n;
    }

private:
    const uint8_t *data_;
    size_t size_, step_, at_ = 0;
};
}  // namespace

Decoder decoder_of(uint16_t method) { return find_method(method); }

Decoder portable_decoder_of(uint16_t method) {
    // The row is copied, so the shared table keeps its own decode function; being static, the copy
    // outlives every returned pointer.
    static const MethodInfo deflate = [] {
        MethodInfo m = *find_method(8);
        m.decode = inflate_portable;
        return m;
    }();
    static const MethodInfo deflate64 = [] {
        MethodInfo m = *find_method(9);
        m.decode = inflate64_portable;
        return m;
    }();
    return method == 9 ? &deflate64 : &deflate;
}

DecodeRun run_decoder(Decoder decoder, const std::string &stream, const DecodeSetup &setup, DecodeWorkspace *work) {
    std::unique_ptr<DecodeWorkspace> own;
    if (work == nullptr) {
        own = std::make_unique<DecodeWorkspace>();
        work = own.get();
    }
    std::vector<uint8_t> input(stream.begin(), stream.end());
    input.push_back(0);  // a valid pointer even for an empty stream
    const int64_t compressed = setup.compressed_size >= 0 ? setup.compressed_size : static_cast<int64_t>(stream.size());
    // For a 10-byte stream, a compressed size of 4 gives 4 in hand and 0 unfetched; a size of 15
    // gives 10 and 5.
    const int64_t in_hand = compressed < static_cast<int64_t>(stream.size()) ? compressed : static_cast<int64_t>(stream.size());

    std::vector<uint8_t> target(setup.capture_limit);
    MemorySink sink(target.data(), target.size());
    DecodeStream s;
    SteppedSource source(input.data(), static_cast<size_t>(in_hand), setup.fetch_step);
    s.in_next = input.data();
    s.in_end = input.data() + in_hand;
    s.unfetched = compressed - in_hand;
    // Starting with an empty window makes the decoder fetch from its first byte, so the whole
    // compressed size counts as unfetched.
    if (setup.fetch_step > 0) {
        s.in_end = s.in_next;
        s.unfetched = compressed;
        s.source = &source;
    }
    s.method = setup.method;
    s.flags = setup.gp_flags;
    s.expected_size = setup.expected_size;
    s.compressed_size = static_cast<uint64_t>(compressed);
    s.sink = &sink;
    s.work = work;
    corvix::FileNotes notes(stderr);
    s.notes = setup.notes ? &notes : nullptr;

    DecodeRun run;
    run.result = decode_with(*decoder, s);
    run.output_count = sink.count();
    // The sink's count can exceed the buffer: 10 bytes against a limit of 4 keep 4.
    size_t kept = run.output_count < target.size() ? static_cast<size_t>(run.output_count) : target.size();
    run.output.assign(reinterpret_cast<const char *>(target.data()), kept);
    run.compressed_left = s.left();
    run.bytes_used = s.bytes_used;
    return run;
}

std::string run_difference(const DecodeRun &a, const DecodeRun &b) {
    const auto pair = [](const char *what, int64_t x, int64_t y) {
        return std::string(what) + " differ (" + std::to_string(x) + ", " + std::to_string(y) + ")";
    };
    // The first mismatch is the one reported, so later fields may differ too.
    if (a.result != b.result) return pair("results", static_cast<int64_t>(a.result), static_cast<int64_t>(b.result));
    if (a.output_count != b.output_count)
        return pair("output counts", static_cast<int64_t>(a.output_count), static_cast<int64_t>(b.output_count));
    if (a.output != b.output) return "outputs differ";
    if (a.compressed_left != b.compressed_left) return pair("input left", a.compressed_left, b.compressed_left);
    if (a.bytes_used != b.bytes_used) return pair("input used", a.bytes_used, b.bytes_used);
    return "";
}

}  // namespace corvix_test
