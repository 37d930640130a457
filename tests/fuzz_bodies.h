// Test support: the bodies of the fuzz targets.  Each takes one input and
// returns "" when every property held, or a description of the property
// that failed.  The fuzz targets abort on a non-empty result; the
// regression test runs saved inputs through the same bodies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvix_fuzz {

// Decoders.  Input: a little-endian 32-bit expected size, one option byte
// (or two flag bytes for explode), then the raw member data.  Of the option
// byte only unreduce's reduction factor (its low two bits) and inflate's
// capture size (the byte modulo 3; 0 is the usual size) are used: line-end
// conversion is the output sink's, not a decoder's.  The byte stays so that
// saved inputs keep their meaning.
std::string inflate_one(const uint8_t *data, size_t size);
std::string inflate64_one(const uint8_t *data, size_t size);  // Deflate64, the same layout
std::string explode_one(const uint8_t *data, size_t size);
std::string unshrink_one(const uint8_t *data, size_t size);
std::string unreduce_one(const uint8_t *data, size_t size);

// The decoders behind liblzma and libzstd.  Input: a method byte (its value
// modulo 3: LZMA with its ZIP header, XZ, Zstandard), a little-endian 32-bit
// expected size (taken modulo 256 KiB), then the member data.
std::string library_one(const uint8_t *data, size_t size);

// bunzip2.  Input: an option byte (bit 0: two threads), then the member
// data.  A stream bunzip2 accepts must decode to the same bytes through
// libbz2 (stream after stream), as far as its output is kept.
std::string bunzip2_one(const uint8_t *data, size_t size);

// Prefix-code tables.  Input: symbol count (2 bytes), simple count (0xFE:
// 256, 0xFF: 257), root width, then
// one code length per byte (taken modulo 17).  Every code of the lengths is
// looked up in the built table and checked against the canonical code.
std::string code_table_one(const uint8_t *data, size_t size);

// Name patterns.  Input: an option byte, then the pattern and the name
// separated by a NUL.
std::string match_one(const uint8_t *data, size_t size);

// Name mapping under a -d root.  Input: an option byte, then the stored name.
// The mapped path must stay under the root, and creating it must not put
// anything outside it.
std::string mapname_one(const uint8_t *data, size_t size);

// The whole call on the input as an archive: -t, -l -v, and extraction with
// -o into a fresh directory, with standard input, output and error on
// /dev/null.  Nothing may appear outside the extraction directory.
std::string archive_one(const uint8_t *data, size_t size);

}  // namespace corvix_fuzz
