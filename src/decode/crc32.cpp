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
// The tables are computed at compile time.
//
// On x86-64 processors with carry-less multiplication (checked at run time
// with __builtin_cpu_supports; the tables serve everywhere else), long
// inputs are folded instead: four 16-byte accumulators are each multiplied
// forward over 64 bytes by constants x^n mod P and added to the next data,
// then folded into one 16-byte block whose polynomial is congruent to the
// data read so far; the tables take the CRC of that block and of the tail.
#include <bit>
#include <cstring>

#include "decode/decode.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define CORVIX_CRC_FOLDING 1
#endif

namespace corvix {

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

struct CrcTables {
    uint32_t t[TABLES * 256];
};

constexpr CrcTables make_crc_tables() {
    CrcTables tables{};
    uint32_t *t = tables.t;
    // The polynomial word has bit (31 - e) set for each exponent e.
    constexpr int exponents[] = {0, 1, 2, 4, 5, 7, 8, 10, 11, 12, 16, 22, 23, 26};
    uint32_t polynomial = 0;
    for (int e : exponents) polynomial |= 1u << (31 - e);
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ polynomial : c >> 1;
        t[i] = c;
    }
    // Table k: one more zero byte after table k - 1's.
    for (int k = 1; k < SLICES; ++k)
        for (uint32_t i = 0; i < 256; ++i) {
            const uint32_t previous = t[(k - 1) * 256 + i];
            t[k * 256 + i] = (previous >> 8) ^ t[previous & 0xFF];
        }
    // Advancing over zero bytes is linear: find the image of each of the 32
    // bits, then tabulate the images of every byte value at each position.
    uint32_t images[32] = {};
    for (int bit = 0; bit < 32; ++bit) {
        uint32_t c = 1u << bit;
        for (size_t i = 0; i < LANE_BYTES; ++i) c = t[c & 0xFF] ^ (c >> 8);
        images[bit] = c;
    }
    for (int k = 0; k < 4; ++k)
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t v = 0;
            for (int b = 0; b < 8; ++b)
                if (i & (1u << b)) v ^= images[8 * k + b];
            t[(SHIFT_TABLES + k) * 256 + i] = v;
        }
    return tables;
}

constexpr CrcTables crc_tables = make_crc_tables();

}  // namespace

const uint32_t *crc32_byte_table() { return crc_tables.t; }

uint32_t crc32_update_tables(uint32_t crc, const uint8_t *data, size_t n) {
    const uint32_t *t = crc_tables.t;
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

#ifdef CORVIX_CRC_FOLDING
namespace {

// x^n mod P as a folding constant: the polynomial's coefficient of x^e at
// bit 63 - e of the word, the bit order of the data.
constexpr uint64_t power_constant(int n) {
    uint64_t r = 1;  // x^0, coefficient of x^e at bit e
    for (int i = 0; i < n; ++i) {
        r <<= 1;
        if (r & (1ull << 32)) r ^= 0x104C11DB7ull;
    }
    uint64_t reflected = 0;
    for (int e = 0; e < 32; ++e)
        if (r & (1ull << e)) reflected |= 1ull << (63 - e);
    return reflected;
}

// Multiplying two words carry-lessly yields their product times x; folding
// a block over d bits multiplies its first word by x^(64+d) and its second
// by x^d, hence the constants' exponents one lower.
constexpr uint64_t FOLD_512_FIRST = power_constant(64 + 512 - 1);
constexpr uint64_t FOLD_512_SECOND = power_constant(512 - 1);
constexpr uint64_t FOLD_128_FIRST = power_constant(64 + 128 - 1);
constexpr uint64_t FOLD_128_SECOND = power_constant(128 - 1);

__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i block, __m128i constants, __m128i next) {
    const __m128i first = _mm_clmulepi64_si128(block, constants, 0x00);
    const __m128i second = _mm_clmulepi64_si128(block, constants, 0x11);
    return _mm_xor_si128(_mm_xor_si128(first, second), next);
}

inline __m128i load_block(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }

// n >= 64.  Folds the whole 16-byte blocks and hands the rest to the tables.
__attribute__((target("pclmul,sse2"))) uint32_t crc32_update_folding(uint32_t crc, const uint8_t *data,
                                                                    size_t n) {
    const __m128i by512 = _mm_set_epi64x(static_cast<long long>(FOLD_512_SECOND),
                                         static_cast<long long>(FOLD_512_FIRST));
    const __m128i by128 = _mm_set_epi64x(static_cast<long long>(FOLD_128_SECOND),
                                         static_cast<long long>(FOLD_128_FIRST));
    __m128i a0 = _mm_xor_si128(load_block(data), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i a1 = load_block(data + 16);
    __m128i a2 = load_block(data + 32);
    __m128i a3 = load_block(data + 48);
    data += 64;
    n -= 64;
    while (n >= 64) {
        a0 = fold(a0, by512, load_block(data));
        a1 = fold(a1, by512, load_block(data + 16));
        a2 = fold(a2, by512, load_block(data + 32));
        a3 = fold(a3, by512, load_block(data + 48));
        data += 64;
        n -= 64;
    }
    __m128i a = fold(a0, by128, a1);
    a = fold(a, by128, a2);
    a = fold(a, by128, a3);
    while (n >= 16) {
        a = fold(a, by128, load_block(data));
        data += 16;
        n -= 16;
    }
    uint8_t block[16];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(block), a);
    return crc32_update_tables(crc32_update_tables(0, block, 16), data, n);
}

bool folding_available() {
    static const bool available = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
    return available;
}

}  // namespace
#endif

uint32_t crc32_update(uint32_t crc, const uint8_t *data, size_t n) {
#ifdef CORVIX_CRC_FOLDING
    if (n >= 64 && folding_available()) return crc32_update_folding(crc, data, n);
#endif
    return crc32_update_tables(crc, data, n);
}

bool crc32_folding_in_use() {
#ifdef CORVIX_CRC_FOLDING
    return folding_available();
#else
    return false;
#endif
}

}  // namespace corvix
