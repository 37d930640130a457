// The bit reader of every decoder: input bits least-significant first, kept
// in a 64-bit buffer that is filled from the member's bytes in hand.
//
// Two ways of running out are supported, as the methods need them:
//   - filled reading (inflate, explode): past the member's end every byte
//     reads as a filler byte, and filler_bytes counts them, so that a
//     decoder can tell a damaged stream from a finished one;
//   - zero-filled reading (unshrink, unreduce, take_zero_filled): past the
//     end no byte is loaded, the bits taken are zeros and bitsleft goes
//     below 0 by the number of such bits; `ended` says that the last refill
//     found no byte at all.
// Internal to decode/.
#pragma once

#include <bit>
#include <cstring>

#include "decode/decode.h"

namespace corvix {

static_assert(std::endian::native == std::endian::little, "whole-word input reads little-endian bytes");

// Loads as many whole bytes from `next` as fit below 64 bits of bitbuf
// (8 bytes readable at next); bitsleft is 56 or more afterwards.  Only the
// low six bits of bitsleft are read (0 to 63 bits held), so that a decoder
// may keep other bits above them.  For decoders that keep the buffer in
// locals.
template <typename Count>
inline void refill_word_at(const uint8_t *&next, uint64_t &bitbuf, Count &bitsleft) {
    uint64_t word;
    std::memcpy(&word, next, 8);
    bitbuf |= word << (bitsleft & 63);
    next += ((bitsleft >> 3) & 7) ^ 7;  // the whole bytes that fit
    bitsleft |= 56;
}

// State:
//   bitbuf       not-yet-used input bits, the oldest lowest.  Bits above
//                bitsleft are 0 or the true bits of the bytes that follow,
//                so loading those bytes again changes nothing.
//   bitsleft     valid bits in bitbuf (0 to 64); in the zero-filled reading
//                below 0 by the bits taken past the end.
//   filler_bytes filler bytes loaded after the member's data ran out.
//   ended        zero-filled reading: the last refill found no byte.
struct BitReader {
    explicit BitReader(DecodeStream &stream) : in(stream) {}

    DecodeStream &in;
    uint64_t bitbuf = 0;
    int bitsleft = 0;
    int filler_bytes = 0;
    bool ended = false;

    // Whether refill_word may run: 8 of the member's bytes are in hand.
    bool word_in_hand() const { return in.in_end - in.in_next >= 8; }
    // Loads as many whole bytes as fit below 64 bits (0 <= bitsleft < 64
    // before); bitsleft is 56 or more afterwards.
    void refill_word() { refill_word_at(in.in_next, bitbuf, bitsleft); }
    // Loads one byte, or `filler` past the member's end.
    void add_byte(uint8_t filler) {
        int c = in.byte();
        if (c < 0) {
            ++filler_bytes;
            c = filler;
        }
        bitbuf |= static_cast<uint64_t>(c) << bitsleft;
        bitsleft += 8;
    }
    // At least n (<= 56) bits held, past the end with filler bytes.
    void fill_to(int n, uint8_t filler) {
        while (bitsleft < n) add_byte(filler);
    }

    uint32_t peek(int n) const { return static_cast<uint32_t>(bitbuf & ((uint64_t{1} << n) - 1)); }
    void drop(int n) {
        bitbuf >>= n;
        bitsleft -= n;
    }
    uint32_t take(int n) {
        const uint32_t v = peek(n);
        drop(n);
        return v;
    }

    // The next n (1..16) bits of the zero-filled reading.  A refill loads
    // whole bytes until more than 24 bits are held: four at once when the
    // member has them in hand, else one by one.
    uint32_t take_zero_filled(int n) {
        if (n > bitsleft) {
            if (bitsleft >= 0 && in.in_end - in.in_next >= 4) {
                const int count = (24 - bitsleft) / 8 + 1;
                uint32_t word;
                std::memcpy(&word, in.in_next, 4);
                if (count < 4) word &= (uint32_t{1} << (8 * count)) - 1;
                bitbuf |= static_cast<uint64_t>(word) << bitsleft;
                bitsleft += 8 * count;
                in.in_next += count;
                ended = false;
            } else {
                ended = true;
                while (bitsleft >= 0 && bitsleft <= 24) {
                    const int b = in.byte();
                    if (b < 0) break;
                    bitbuf |= static_cast<uint64_t>(b) << bitsleft;
                    bitsleft += 8;
                    ended = false;
                }
            }
        }
        const uint32_t bits = peek(n);
        bitbuf >>= n;
        bitsleft -= n;
        return bits;
    }
};

}  // namespace corvix
