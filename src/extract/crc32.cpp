// CRC-32 of the ZIP format: the reflected IEEE 802.3 polynomial, initial
// value all ones, final complement.
#include <cstdlib>

#include "extract/extract.h"

namespace corvix {

uint32_t *crc32_table;

bool build_crc32_table() {
    if (crc32_table != nullptr) return true;
    // The polynomial word has bit (31 - e) set for each exponent e.
    static const int exponents[] = {0, 1, 2, 4, 5, 7, 8, 10, 11, 12, 16, 22, 23, 26};
    uint32_t polynomial = 0;
    for (int e : exponents) polynomial |= 1u << (31 - e);
    crc32_table = static_cast<uint32_t *>(std::malloc(256 * sizeof(uint32_t)));
    if (crc32_table == nullptr) return false;
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ polynomial : c >> 1;
        crc32_table[i] = c;
    }
    return true;
}

void release_crc32_table() {
    std::free(crc32_table);
    crc32_table = nullptr;
}

uint32_t crc32_update(uint32_t crc, const uint8_t *data, size_t n) {
    for (size_t i = 0; i < n; ++i) crc = crc32_table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

}  // namespace corvix
