// CRC-32 of the ZIP format: the reflected IEEE 802.3 polynomial, initial
// value all ones, final complement.
//
// The update uses slicing tables: table k (of sixteen, 256 entries each)
// gives the CRC contribution of a byte followed by k zero bytes, so one step
// folds 8 or 16 input bytes into the CRC with independent look-ups.  Long
// inputs go LANES lanes of LANE_BYTES at a time, each lane an independent
// slicing-by-8 chain that the processor overlaps with the others; the lanes'
// CRCs are then joined by the CRC's linearity: the CRC of A followed by B is
// (the CRC of A advanced over |B| zero bytes) xor (B's CRC from 0), and
// advancing over LANE_BYTES zero bytes is a linear map of the 32-bit value,
// applied through four more tables.  Shorter inputs take slicing-by-16 and
// the last bytes one at a time; unaligned input is read with memcpy.
// Table 0 is crc32_table itself; the others are derived from it and live in
// the same allocation.
#include <bit>
#include <cstdlib>
#include <cstring>

#include "extract/extract.h"

namespace corvix {

uint32_t *crc32_table;

namespace {
constexpr int SLICES = 16;
constexpr int LANES = 4;
constexpr size_t LANE_BYTES = 1024;
constexpr int SHIFT_TABLES = SLICES;  // first of the four lane-joining tables
constexpr int TABLES = SLICES + 4;
static_assert(std::endian::native == std::endian::little, "the sliced update reads little-endian words");

inline uint32_t load_u32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint64_t load_u64(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Folds 8 bytes into crc (slicing-by-8).
inline uint32_t step8(const uint32_t *t, uint32_t crc, const uint8_t *p) {
    const uint64_t w = load_u64(p) ^ crc;
    const uint32_t lo = static_cast<uint32_t>(w), hi = static_cast<uint32_t>(w >> 32);
    // Paired so that the xors form a tree rather than one long chain.
    const uint32_t a = t[7 * 256 + (lo & 0xFF)] ^ t[6 * 256 + ((lo >> 8) & 0xFF)];
    const uint32_t b = t[5 * 256 + ((lo >> 16) & 0xFF)] ^ t[4 * 256 + (lo >> 24)];
    const uint32_t c = t[3 * 256 + (hi & 0xFF)] ^ t[2 * 256 + ((hi >> 8) & 0xFF)];
    const uint32_t d = t[1 * 256 + ((hi >> 16) & 0xFF)] ^ t[hi >> 24];
    return (a ^ b) ^ (c ^ d);
}

// crc advanced over LANE_BYTES zero bytes.
inline uint32_t advance_lane(const uint32_t *t, uint32_t crc) {
    const uint32_t *s = t + SHIFT_TABLES * 256;
    return s[crc & 0xFF] ^ s[256 + ((crc >> 8) & 0xFF)] ^ s[512 + ((crc >> 16) & 0xFF)] ^
           s[768 + (crc >> 24)];
}
}  // namespace

bool build_crc32_table() {
    if (crc32_table != nullptr) return true;
    // The polynomial word has bit (31 - e) set for each exponent e.
    static const int exponents[] = {0, 1, 2, 4, 5, 7, 8, 10, 11, 12, 16, 22, 23, 26};
    uint32_t polynomial = 0;
    for (int e : exponents) polynomial |= 1u << (31 - e);
    crc32_table = static_cast<uint32_t *>(std::malloc(TABLES * 256 * sizeof(uint32_t)));
    if (crc32_table == nullptr) return false;
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ polynomial : c >> 1;
        crc32_table[i] = c;
    }
    // Table k: one more zero byte after table k - 1's.
    for (int k = 1; k < SLICES; ++k) {
        const uint32_t *previous = crc32_table + (k - 1) * 256;
        uint32_t *table = crc32_table + k * 256;
        for (uint32_t i = 0; i < 256; ++i) table[i] = (previous[i] >> 8) ^ crc32_table[previous[i] & 0xFF];
    }
    // Advancing over zero bytes is linear: find the image of each of the 32
    // bits, then tabulate the images of every byte value at each position.
    uint32_t images[32];
    for (int bit = 0; bit < 32; ++bit) {
        uint32_t c = 1u << bit;
        for (size_t i = 0; i < LANE_BYTES; ++i) c = crc32_table[c & 0xFF] ^ (c >> 8);
        images[bit] = c;
    }
    for (int k = 0; k < 4; ++k) {
        uint32_t *table = crc32_table + (SHIFT_TABLES + k) * 256;
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t v = 0;
            for (int b = 0; b < 8; ++b)
                if (i & (1u << b)) v ^= images[8 * k + b];
            table[i] = v;
        }
    }
    return true;
}

void release_crc32_table() {
    std::free(crc32_table);
    crc32_table = nullptr;
}

uint32_t crc32_update(uint32_t crc, const uint8_t *data, size_t n) {
    const uint32_t *t = crc32_table;
    static_assert(LANE_BYTES % 8 == 0, "lanes are whole 8-byte steps");
    while (n >= LANES * LANE_BYTES) {
        uint32_t c[LANES] = {crc};
        for (size_t i = 0; i < LANE_BYTES; i += 8)
            for (int lane = 0; lane < LANES; ++lane)
                c[lane] = step8(t, c[lane], data + lane * LANE_BYTES + i);
        crc = c[0];
        for (int lane = 1; lane < LANES; ++lane) crc = advance_lane(t, crc) ^ c[lane];
        data += LANES * LANE_BYTES;
        n -= LANES * LANE_BYTES;
    }
    while (n >= SLICES) {
        const uint32_t a = load_u32(data) ^ crc;
        const uint32_t b = load_u32(data + 4);
        const uint32_t c = load_u32(data + 8);
        const uint32_t d = load_u32(data + 12);
        crc = t[15 * 256 + (a & 0xFF)] ^ t[14 * 256 + ((a >> 8) & 0xFF)] ^ t[13 * 256 + ((a >> 16) & 0xFF)] ^
              t[12 * 256 + (a >> 24)] ^ t[11 * 256 + (b & 0xFF)] ^ t[10 * 256 + ((b >> 8) & 0xFF)] ^
              t[9 * 256 + ((b >> 16) & 0xFF)] ^ t[8 * 256 + (b >> 24)] ^ t[7 * 256 + (c & 0xFF)] ^
              t[6 * 256 + ((c >> 8) & 0xFF)] ^ t[5 * 256 + ((c >> 16) & 0xFF)] ^ t[4 * 256 + (c >> 24)] ^
              t[3 * 256 + (d & 0xFF)] ^ t[2 * 256 + ((d >> 8) & 0xFF)] ^ t[1 * 256 + ((d >> 16) & 0xFF)] ^
              t[d >> 24];
        data += SLICES;
        n -= SLICES;
    }
    for (size_t i = 0; i < n; ++i) crc = t[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

}  // namespace corvix
