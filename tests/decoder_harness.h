// Test support: run one decoder over an in-memory stream, capturing its
// output, without an archive file.
#pragma once

#include <cstdint>
#include <string>

namespace corvix_test {

struct DecodeRun {
    int result = -1;               // what the decoder returned
    std::string output;            // every byte handed to the sink
    uint64_t output_count = 0;     // bytes handed on (also past the capture limit)
    int64_t compressed_left = 0;   // as the decoder left it
};

struct DecodeSetup {
    uint32_t expected_size = 0;    // local header's uncompressed size
    uint16_t method = 8;           // local header's method
    uint16_t gp_flags = 0;         // local header's flags
    int64_t compressed_size = -1;  // compressed_left at the start; -1: the stream's length
    bool convert_text = false;
    size_t capture_limit = 64u << 20;
};

// Runs decoder() with the input positioned at `stream`.  Past the stream's
// end the input reports end of data.
DecodeRun run_decoder(int (*decoder)(), const std::string &stream, const DecodeSetup &setup = {});

}  // namespace corvix_test
