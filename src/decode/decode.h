// decode: the prefix-code tables and the four decoders.  A decoder reads
// the member's compressed bytes through member_byte() (or directly from the
// input buffer, within compressed_left) and hands its output to
// flush_output.  Includes the sink and the input buffer only.
#pragma once

#include <cstdint>

#include "archive/archive.h"
#include "extract/extract.h"

namespace corvix {

// ---- Prefix-code tables -------------------------------------------------
constexpr uint8_t OP_END_OF_BLOCK = 15;
constexpr uint8_t OP_LITERAL = 16;
constexpr uint8_t OP_INVALID = 99;

// One slot of a code table.  op 0..14: value plus op extra bits; 15 end of
// block; 16 literal (value is the symbol); 17..32 link to `next`, indexed
// by op - 16 further bits; 99 no symbol.
struct CodeEntry {
    uint8_t op;
    uint8_t bits;
    union {
        uint16_t value;
        CodeEntry *next;
    };
};

// Builds the canonical code for `count` lengths (0..16 each, count 1..288).
// Returns 0 complete, 1 incomplete (table usable, spare patterns invalid),
// 2 over-subscribed (nothing built, *table untouched), 3 out of memory
// (nothing left allocated).  *lookup_bits: in, the preferred root width;
// out, the width used (0 and a null table when every length is 0).
int build_code_table(const uint32_t *lengths, unsigned count, unsigned simple_count,
                     const uint16_t *bases, const uint16_t *extras, CodeEntry **table,
                     int *lookup_bits);
// Releases a build (the root and every table chained after it). Null is fine.
int release_code_table(CodeEntry *table);

extern const uint16_t bit_mask[17];

// ---- Decoders -----------------------------------------------------------
// Inflate: 0 ok, 1 invalid data, 2 invalid block type or over-subscribed
// code, 3 out of memory.
int inflate();
// Releases inflate's cached fixed tables and its buffers.
void release_fixed_tables();

// Explode: 0 ok, 1 invalid code or incomplete tree, 2 over-subscribed tree,
// 3 out of memory, 4 malformed tree description, 5 wrong compressed size
// (explode_bytes_used holds what was used).
int explode();
extern int64_t explode_bytes_used;

// Unshrink: RC_OK, RC_MEM3, or RC_ERR on invalid data.
int unshrink();
// Frees the work area unshrink keeps for the rest of a run.
void release_unshrink_work();
// Unreduce: the result of its last flush (not used by the driver).
int unreduce();

// Bit reader shared by unshrink and unreduce; the driver resets it before
// each member.
struct BitReader {
    uint32_t bitreader_buffer;
    int32_t bitreader_count;
    bool bitreader_ended;
};
extern BitReader bit_reader;
inline void reset_bit_reader() { bit_reader = BitReader{0, 0, false}; }
uint32_t read_bits(int n);

}  // namespace corvix
