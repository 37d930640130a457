// The decoders behind the methods' table and the kinds of state they decode
// with.  Internal to decode/ (and to the tests and benchmarks that run a
// build of one decoder): everything else decodes through decode_with, which
// makes a decoder's state clean before it runs.
//
// A decoder takes the member's stream and its kind's state, made clean
// (null for a method that has none beyond the work space's window).
#pragma once

#include "decode/decode.h"

namespace corvix {

// The slots of the kinds of state in a work space.
enum : unsigned { STORED_SLOT, INFLATE_SLOT, UNSHRINK_SLOT, BUNZIP2_SLOT, LZMA_SLOT, ZSTD_SLOT };

extern const StateKind STORED_STATE;    // the stored copy's block buffer
extern const StateKind INFLATE_STATE;   // inflate's tables and history (deflate and Deflate64)
extern const StateKind UNSHRINK_STATE;  // unshrink's code table and history
extern const StateKind BUNZIP2_STATE;   // bunzip2's tables, blocks and threads
extern const StateKind LZMA_STATE;      // liblzma's stream (LZMA and XZ)
extern const StateKind ZSTD_STATE;      // libzstd's stream

DecodeResult copy_stored(DecodeStream &stream, void *state);
DecodeResult inflate(DecodeStream &stream, void *state);
DecodeResult inflate64(DecodeStream &stream, void *state);  // Deflate64
// The same decoders with the loop every x86-64 processor runs (what they
// fall back to without BMI2).
DecodeResult inflate_portable(DecodeStream &stream, void *state);
DecodeResult inflate64_portable(DecodeStream &stream, void *state);
DecodeResult unlzma(DecodeStream &stream, void *state);  // LZMA, after the ZIP LZMA header
DecodeResult unxz(DecodeStream &stream, void *state);    // one XZ stream
DecodeResult unzstd(DecodeStream &stream, void *state);  // one or more Zstandard frames
DecodeResult explode(DecodeStream &stream, void *state);
DecodeResult unshrink(DecodeStream &stream, void *state);
DecodeResult unreduce(DecodeStream &stream, void *state);
// bzip2 (one stream or several concatenated); a block or stream CRC that
// does not match is bad data.
DecodeResult bunzip2(DecodeStream &stream, void *state);

}  // namespace corvix
