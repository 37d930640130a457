// extract: the extraction driver (walk, selection, checks, decisions,
// dispatch, CRC check), the output sink with CRC-32 and text conversion,
// name patterns, and the decompression of compressed extra fields.
// Includes archive/ and front/; the decoders are reached from the driver's
// implementation only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/archive.h"

namespace corvix {

constexpr uint32_t WINDOW_SIZE = 32768;
constexpr uint32_t CONVERSION_BUFFER_SIZE = 2 * WINDOW_SIZE + 1;
constexpr uint32_t UNSHRINK_CHUNK = 65536;
constexpr uint32_t UNSHRINK_CONVERSION_SIZE = 2 * UNSHRINK_CHUNK;

// The decoders' sliding window and the stored copy's staging buffer; also
// scratch space for the comment display and the extra-field decompressor.
// Lives as long as the library; never cleared.
extern uint8_t decode_window[WINDOW_SIZE];

struct OutputSink {
    uint8_t *out_ptr;                 // next free byte (stored copy, unshrink)
    uint32_t out_count;               // bytes in the buffer being filled
    uint8_t *conversion_buffer;       // CONVERSION_BUFFER_SIZE, per call
    uint8_t *unshrink_conversion_buffer;  // UNSHRINK_CONVERSION_SIZE or null
    int out_fd;                       // member's output file, or 1
    uint32_t running_crc;             // all ones at the start of a member
    bool new_member;                  // cleared by the first converting flush
    bool cr_pending;                  // last converted chunk ended with CR
    int write_failed;                 // 0 ok, 1 user goes on, 2 user stops
    char reply_buffer[9];             // replies to the yes/no questions
    // While memory_mode is set, flushed data is appended here instead of
    // being written: memory_output_count counts every byte handed on, also
    // those that did not fit in memory_target_size.
    uint8_t *memory_target;
    uint32_t memory_target_size;
    uint64_t memory_output_count;
};
extern OutputSink output_sink;

// CRC-32 of the ZIP format.  crc32_table exists during an extraction run.
extern uint32_t *crc32_table;
// Builds crc32_table; false when there is no memory for it.
bool build_crc32_table();
void release_crc32_table();
// The CRC step over n bytes; crc is the running (uncomplemented) value.
uint32_t crc32_update(uint32_t crc, const uint8_t *data, size_t n);
// The same step through the tables alone (what crc32_update falls back to
// on processors without carry-less multiplication).
uint32_t crc32_update_tables(uint32_t crc, const uint8_t *data, size_t n);
// Whether crc32_update folds with carry-less multiplication here.
bool crc32_folding_in_use();

// Hands decompressed bytes to the sink: CRC, then (unless testing) write,
// converting line ends for members marked for text conversion.  RC_OK or
// RC_DISK.  use_unshrink_buffer is set only by unshrink.
int flush_output(const uint8_t *data, size_t length, bool use_unshrink_buffer);

// Opens member_name for writing as the member's output. 0 or 1 (message).
int open_output_file();

// Reads a reply line of at most 8 characters into reply_buffer.
// Returns false at the end of input.
bool read_reply();

// Extracts, tests or pipes the selected members of the current archive.
int extract_members();

// 1 when the whole name matches the whole shell-style pattern.
int match_pattern(const char *name, const char *pattern, bool ignore_case);
// 0 no match, 1 match, 2 no match and no later star start can match.
int match_rest(const char *pattern, const char *name, bool ignore_case);

// Expands a compressed extra-field carrier (method, CRC, data) into target.
// RC_OK, RC_WARN (method refused or bad CRC), RC_ERR (bad deflate data),
// RC_MEM3 or RC_MEM4 (does not fit).
int decompress_extra_block(uint8_t *target, uint32_t target_size,
                           const uint8_t *carrier, uint32_t carrier_length);

}  // namespace corvix
