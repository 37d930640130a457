// CRC-32 of the ZIP format: the reflected IEEE 802.3 polynomial, initial
// value all ones, final complement.
//
// The update runs slicing-by-16: sixteen 256-entry tables, where table k
// gives the CRC contribution of a byte followed by k zero bytes, let one
// step fold sixteen input bytes into the CRC with sixteen independent
// look-ups.  Table 0 is crc32_table itself; the others are derived from it
// and live in the same allocation.  Short inputs and the tail take the
// byte-at-a-time step; unaligned input is read with memcpy.
#include <bit>
#include <cstdlib>
#include <cstring>

#include "extract/extract.h"

namespace corvix {

uint32_t *crc32_table;

namespace {
constexpr int SLICES = 16;
static_assert(std::endian::native == std::endian::little, "the sliced update reads little-endian words");

inline uint32_t load_u32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
}  // namespace

bool build_crc32_table() {
    if (crc32_table != nullptr) return true;
    // The polynomial word has bit (31 - e) set for each exponent e.
    static const int exponents[] = {0, 1, 2, 4, 5, 7, 8, 10, 11, 12, 16, 22, 23, 26};
    uint32_t polynomial = 0;
    for (int e : exponents) polynomial |= 1u << (31 - e);
    crc32_table = static_cast<uint32_t *>(std::malloc(SLICES * 256 * sizeof(uint32_t)));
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
        for (uint32_t i = 0; i < 256; ++i)
            table[i] = (previous[i] >> 8) ^ crc32_table[previous[i] & 0xFF];
    }
    return true;
}

void release_crc32_table() {
    std::free(crc32_table);
    crc32_table = nullptr;
}

uint32_t crc32_update(uint32_t crc, const uint8_t *data, size_t n) {
    const uint32_t *t = crc32_table;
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
