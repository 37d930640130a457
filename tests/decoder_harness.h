// Test support: run one decoder over an in-memory stream, capturing its
// output, without an archive file.
#pragma once

#include <cstdint>
#include <string>

#include "decode/decode.h"

namespace corvix_test {

struct DecodeRun {
    corvix::DecodeResult result = corvix::DecodeResult::ok;  // what the decoder returned
    std::string output;            // every byte handed to the sink
    uint64_t output_count = 0;     // bytes handed on (also past the capture limit)
    int64_t compressed_left = 0;   // the stream's left() afterwards
    int64_t bytes_used = 0;        // the stream's bytes_used afterwards
};

struct DecodeSetup {
    uint32_t expected_size = 0;    // local header's uncompressed size
    uint16_t method = 8;           // local header's method
    uint16_t gp_flags = 0;         // local header's flags
    int64_t compressed_size = -1;  // the member's compressed size; -1: the stream's length
    bool notes = false;            // inflate's notes go to standard error
    size_t capture_limit = 64u << 20;
    size_t fetch_step = 0;         // > 0: the bytes come from a source this many at a time
};

// A decoder as every caller reaches one: a row of the methods' table, run
// through decode_with (which makes its state clean first).
using Decoder = const corvix::MethodInfo *;
// The table's row of a method number.
Decoder decoder_of(uint16_t method);
// The row of deflate (8) or Deflate64 (9) with inflate's loop that every
// x86-64 processor runs (what it falls back to without BMI2).
Decoder portable_decoder_of(uint16_t method);

// Runs decoder with a fresh work space (or `work`) over `stream`.  Past the
// stream's end, or the compressed size when it is smaller, the input
// reports end of data.
DecodeRun run_decoder(Decoder decoder, const std::string &stream, const DecodeSetup &setup = {},
                      corvix::DecodeWorkspace *work = nullptr);

// What differs between two runs over the same stream (result, bytes
// handed on, output kept, input left and used), or "" when nothing does.
std::string run_difference(const DecodeRun &a, const DecodeRun &b);

}  // namespace corvix_test
