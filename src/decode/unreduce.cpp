// Unreduce: the decoder of reduced members (methods 2 to 5, compression
// factor 1 to 4).
//
// The data has two layers.  The bit stream codes each byte against the
// follower set of the byte before it: the member starts with up to 63 likely
// successors for every byte value, and a byte that is in the set costs a 0
// bit and a short index, any other byte a 1 bit and 8 plain bits.  The bytes
// so decoded form a run of literals in which 144 escapes a copy: 144 0 is
// the literal 144; 144 V [E] D copies earlier output, the factor deciding
// how V splits into length bits and high distance bits (a length field of
// all ones takes the extra byte E).
//
// The output window is the first 16384 bytes of the work space's window and
// the follower sets fill the second half, so nothing is allocated.  Before
// the window is first handed on, copies from before the member's first
// byte give zero bytes.
//
// Damaged data cannot run on: the input's end does not stop decoding (the
// bit reader then gives zero bits), so once more than
// UNREDUCE_OVERRUN_BITS bits past the member's data have been read,
// decoding stops and the CRC check reports the member.
#include <cstring>

#include "decode/bits.h"
#include "decode/decoders.h"
#include "decode/window.h"

namespace corvix {

namespace {

constexpr uint32_t OUTPUT_WINDOW = 16384;
constexpr uint32_t FOLLOWER_SLOT = 64;
static_assert(OUTPUT_WINDOW + 256 * FOLLOWER_SLOT <= WINDOW_SIZE, "window and follower sets share one buffer");
static_assert((OUTPUT_WINDOW & (OUTPUT_WINDOW - 1)) == 0, "the output window wraps with a mask");

// Bits (16 bytes' worth) that may be read past the member's data before
// decoding stops; valid data never reads past its end.
constexpr int32_t UNREDUCE_OVERRUN_BITS = 16 * 8;

constexpr uint8_t ESCAPE = 144;

// Bits of an index into a follower set of n members (n = 0 is not coded).
constexpr uint8_t index_bits[64] = {8, 1, 1, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5,
                                    5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6,
                                    6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6};

// By factor 1..4 (index 0 unused).
constexpr uint8_t length_mask[5] = {0, 0x7f, 0x3f, 0x1f, 0x0f};
constexpr uint8_t distance_shift[5] = {0, 7, 6, 5, 4};
constexpr uint8_t distance_mask[5] = {0, 0x01, 0x03, 0x07, 0x0f};

}  // namespace

DecodeResult unreduce(DecodeStream &in, void *) {
    const int factor = in.method - 1;
    if (factor < 1 || factor > 4) return DecodeResult::bad_code;

    BitReader bits(in);
    uint8_t follower_count[256];
    uint8_t *const follower_sets = in.work->window + OUTPUT_WINDOW;
    for (int x = 255; x >= 0; --x) {
        follower_count[x] = static_cast<uint8_t>(bits.take_zero_filled(6));
        uint8_t *slot = follower_sets + FOLLOWER_SLOT * x;
        for (unsigned i = 0; i < follower_count[x]; ++i) slot[i] = static_cast<uint8_t>(bits.take_zero_filled(8));
        // An index past the set (possible when its size is not a power of
        // two) yields 0 rather than whatever an earlier member left there.
        std::memset(slot + follower_count[x], 0, FOLLOWER_SLOT - follower_count[x]);
    }

    OutputWindow out(in.work->window, OUTPUT_WINDOW, in.sink);
    int64_t bytes_left = static_cast<int64_t>(in.expected_size);
    uint8_t last = 0;
    int state = 0;
    uint32_t escape_value = 0, copy_length = 0;
    const uint32_t lmask = length_mask[factor];

    while (bytes_left > 0 && !out.stopped) {
        if (bits.bitsleft < -UNREDUCE_OVERRUN_BITS) break;
        uint8_t c;
        const unsigned n = follower_count[last];
        if (n == 0) {
            c = static_cast<uint8_t>(bits.take_zero_filled(8));
        } else if (bits.take_zero_filled(1) != 0) {
            c = static_cast<uint8_t>(bits.take_zero_filled(8));
        } else {
            c = follower_sets[FOLLOWER_SLOT * last + bits.take_zero_filled(index_bits[n])];
        }

        switch (state) {
            case 0:
                if (c == ESCAPE) {
                    state = 1;
                } else {
                    out.put(c);
                    --bytes_left;
                }
                break;
            case 1:
                if (c == 0) {
                    out.put(ESCAPE);
                    --bytes_left;
                    state = 0;
                } else {
                    escape_value = c;
                    copy_length = c & lmask;
                    state = copy_length == lmask ? 2 : 3;
                }
                break;
            case 2:
                copy_length += c;
                state = 3;
                break;
            default: {
                const uint32_t distance =
                    ((escape_value >> distance_shift[factor]) & distance_mask[factor]) * 256 + c + 1;
                const uint32_t count = copy_length + 3;
                bytes_left -= count;
                out.copy_match(distance, count);
                state = 0;
                break;
            }
        }
        last = c;
    }
    out.finish();
    return out.stopped ? DecodeResult::stopped : DecodeResult::ok;
}

}  // namespace corvix
