// Inflate: the decoder of deflated members (RFC 1951: stored, fixed-code and
// dynamic-code blocks), and of Deflate64 members, whose format differs in
// three points: a 64 KiB window, length code 285 meaning 3 plus 16 extra
// bits (up to 65538), and distance codes 30 and 31 (bases 32769 and 49153,
// 14 extra bits).  Both are one template, so that deflate's loops carry no
// test of the variant.
//
// Design.  Input bits are kept in a 64-bit buffer (decode/bits.h).  While at
// least eight of the member's bytes are in hand, a refill loads eight bytes
// at once without a branch per byte; near the end of the bytes in hand a
// careful refill takes one byte at a time through the stream, which also
// fetches more input and supplies the all-ones filler past the member's
// end.  Prefix codes are decoded through packed 32-bit entries: a
// root table indexed by the next 11 (literal/length) or 8 (distance) bits,
// or by fewer when no code is that long (a small member's tables are then
// cheap to build), and one level of sub-tables, reached through a link
// entry, for longer codes; an entry holds the code's length and the extra
// bits that follow it, so one shift consumes both and a length or distance
// is its base plus the bits above the code.  In the large blocks of
// deflated members whose codes are short, a root entry may also hold a
// whole match (length code, extra bits and distance code), so that the
// match takes one look-up instead of two.  Output goes to one linear
// area: the sink's own buffer when it offers room enough (a memory target:
// the output is then built in place, with no copy), else the work space's
// area preceded by room for 32 KiB of history (64 KiB for Deflate64).  A fast loop decodes
// whole symbols without bounds checks while enough input bytes and a
// maximal match (plus the copy's overshoot) fit: it looks up the next
// literal/length entry before it finishes the current symbol, takes up to
// three literals per refill, and copies matches by 16- or 8-byte words,
// runs of distances below 8 from a pattern in a register.  The loops are
// built twice, once for processors with BMI2 (chosen at run time: shifts by
// a register count and low-bit masks take one instruction each).  A careful
// loop decodes the rest.  When the area fills, its new bytes go to the sink and
// the last 32 (64) KiB slide back in front of the work space's area.  A
// back-reference may reach only this member's own output, so the history
// never needs bytes of an earlier member.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "decode/bits.h"
#include "decode/decoders.h"

// x86-64 processors with BMI2 (checked at run time) run a build of the
// decoding loop compiled for them.
#if defined(__x86_64__) && defined(__GNUC__)
#define CORVIX_INFLATE_BMI2 1
#endif
#define CORVIX_ALWAYS_INLINE inline __attribute__((always_inline))

namespace corvix {

namespace {

// ---- Limits of the format -----------------------------------------------
constexpr unsigned MAX_CODE_LEN = 15;
constexpr unsigned NUM_LITLEN_SYMS = 288;  // the header may announce up to 288
constexpr unsigned NUM_DIST_SYMS = 32;     // and up to 32 distance codes
constexpr unsigned NUM_PRECODE_SYMS = 19;
// What differs between deflate and Deflate64.
template <bool Deflate64>
struct Variant {
    static constexpr unsigned max_match = Deflate64 ? 65538 : 258;
    static constexpr unsigned history_size = Deflate64 ? 65536 : 32768;  // farthest distance
};
constexpr unsigned MAX_HISTORY = Variant<true>::history_size;

// Bytes of all-ones filler, fetched after the member's data ran out, beyond
// which the stream is declared truncated.  The careful refill prefetches at
// most 7 bytes that a valid stream may leave unused (it fills the buffer to
// 56 or more bits); the other 17 are bits that only a damaged stream would
// consume.
constexpr int OVERRUN_LIMIT = 24;

// ---- Table entries --------------------------------------------------------
// One 32-bit entry:
//   bits 0-7   input bits the whole step takes at this level: the code's
//              length plus the extra bits that follow it (lengths,
//              distances), or the root width for a link.  Deflate64's
//              length code 285 takes up to 15 + 16 bits.
//   bits 8-11  the code's length at this level, below which the extra bits
//              start; for a link, the index width of the sub-table
//   bits 12-15 flags below
//   bits 16-31 literal byte, length or distance base, precode symbol, or
//              the sub-table's offset from the start of the table (links)
// So a length or distance is its base plus the step's bits above the code,
// and one shift by the low byte consumes code and extra bits together.
constexpr uint32_t ENTRY_LITERAL = 0x1000;
constexpr uint32_t ENTRY_END_OF_BLOCK = 0x2000;
constexpr uint32_t ENTRY_LINK = 0x4000;
// No symbol, or a symbol the format forbids; its value is 0, so that an
// invalid distance entry decodes as distance 0.
constexpr uint32_t ENTRY_INVALID = 0x8000;
constexpr unsigned CODE_LEN_SHIFT = 8;

constexpr unsigned entry_bits(uint32_t e) { return e & 0xFF; }
constexpr unsigned entry_code_len(uint32_t e) { return (e >> CODE_LEN_SHIFT) & 0xF; }
constexpr unsigned entry_value(uint32_t e) { return e >> 16; }
// The extra bits of a length or distance step (or a whole match's
// distance), given the bit buffer before the step was consumed: the step's
// bits above the code's.  Their flags are 0 (an invalid entry's flag lies
// above a shift count's six bits), so the code's length is the entry
// shifted by CODE_LEN_SHIFT, with no mask.
CORVIX_ALWAYS_INLINE unsigned entry_extra(uint32_t e, uint64_t bitbuf) {
    const uint64_t step = bitbuf & ((uint64_t{1} << entry_bits(e)) - 1);
    return static_cast<unsigned>(step >> ((e >> CODE_LEN_SHIFT) & 63));
}
// The value of a length or distance entry: its base and extra bits.
CORVIX_ALWAYS_INLINE unsigned entry_sum(uint32_t e, uint64_t bitbuf) { return entry_value(e) + entry_extra(e, bitbuf); }
// The entry of a sub-table reached through `link`, given the bit buffer
// after the link's root bits were consumed.
CORVIX_ALWAYS_INLINE uint32_t sub_entry(const uint32_t *table, uint32_t link, uint64_t bitbuf) {
    return table[entry_value(link) + (bitbuf & ((1u << entry_code_len(link)) - 1))];
}

constexpr unsigned LITLEN_ROOT_BITS = 11;
constexpr unsigned DIST_ROOT_BITS = 8;
constexpr unsigned PRECODE_ROOT_BITS = 7;  // the longest code-length code
// Every sub-table holds at least one code longer than the root width and is
// at most 2^(15 - root width) entries wide.
constexpr unsigned LITLEN_TABLE_SIZE =
    (1u << LITLEN_ROOT_BITS) + NUM_LITLEN_SYMS * (1u << (MAX_CODE_LEN - LITLEN_ROOT_BITS));
constexpr unsigned DIST_TABLE_SIZE =
    (1u << DIST_ROOT_BITS) + NUM_DIST_SYMS * (1u << (MAX_CODE_LEN - DIST_ROOT_BITS));
constexpr unsigned PRECODE_TABLE_SIZE = 1u << PRECODE_ROOT_BITS;
// The fixed codes are at most 9 (literal/length) and 5 (distance) bits long:
// their tables are root tables only.
constexpr unsigned FIXED_LITLEN_TABLE_SIZE = 1u << LITLEN_ROOT_BITS;
constexpr unsigned FIXED_DIST_TABLE_SIZE = 1u << DIST_ROOT_BITS;
static_assert(LITLEN_TABLE_SIZE < 65536 && DIST_TABLE_SIZE < 65536, "a link's offset has 16 bits");
static_assert(MAX_CODE_LEN - PRECODE_ROOT_BITS <= 8, "code-length codes are at most 7 bits");

constexpr uint16_t length_bases[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t length_extra_bits[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t distance_bases[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                         33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                         1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t distance_extra_bits[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                             6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which the code-length code's lengths are sent.
constexpr uint8_t precode_order[NUM_PRECODE_SYMS] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                     11, 4,  12, 3, 13, 2, 14, 1, 15};

// Entry of each symbol, less its bit count.  Literal/length symbols 286 and
// 287 take code space but are invalid, and so do distance symbols 30 and 31
// of deflate.
struct SymbolEntries {
    uint32_t litlen[NUM_LITLEN_SYMS];
    uint32_t dist[NUM_DIST_SYMS];
    uint32_t precode[NUM_PRECODE_SYMS];
};
// The code's length is added when the table is built.
constexpr uint32_t coded_entry(unsigned base, unsigned extra) { return (uint32_t{base} << 16) | extra; }
constexpr SymbolEntries make_symbol_entries(bool deflate64) {
    SymbolEntries s{};
    for (unsigned i = 0; i < 256; ++i) s.litlen[i] = (i << 16) | ENTRY_LITERAL;
    s.litlen[256] = ENTRY_END_OF_BLOCK;
    for (unsigned i = 0; i < 29; ++i) s.litlen[257 + i] = coded_entry(length_bases[i], length_extra_bits[i]);
    if (deflate64) s.litlen[285] = coded_entry(3, 16);
    s.litlen[286] = s.litlen[287] = ENTRY_INVALID;
    for (unsigned i = 0; i < 30; ++i) s.dist[i] = coded_entry(distance_bases[i], distance_extra_bits[i]);
    if (deflate64) {
        s.dist[30] = coded_entry(32769, 14);
        s.dist[31] = coded_entry(49153, 14);
    } else {
        s.dist[30] = s.dist[31] = ENTRY_INVALID;
    }
    for (unsigned i = 0; i < NUM_PRECODE_SYMS; ++i) s.precode[i] = i << 16;
    return s;
}
constexpr SymbolEntries symbol_entries[2] = {make_symbol_entries(false), make_symbol_entries(true)};

// ---- Buffers ---------------------------------------------------------------
// Inflate's state (INFLATE_STATE): allocated by the first member of a work
// space and reused by every later one.  The fixed-code tables (one pair per
// variant) are built once and kept with them: they depend on nothing a
// member says.  Nothing else needs cleaning before a member: each block
// builds the tables it decodes with before it reads them, and a match
// reaches no further back than the member's first byte (hist_start), so
// the history an earlier member left in `out` is never read.
constexpr size_t OUT_AREA_SIZE = 224 * 1024;  // linear output between flushes
// The smallest room a sink's own buffer must offer for the decoder to
// write there in place: below it, the work space's area and one copy cost
// less than decoding the last bytes with the careful loop.
constexpr size_t MIN_DIRECT_ROOM = 64 * 1024;

}  // namespace

struct InflateBuffers {
    uint32_t litlen[LITLEN_TABLE_SIZE];
    uint32_t dist[DIST_TABLE_SIZE];
    uint32_t precode[PRECODE_TABLE_SIZE];
    struct FixedTables {
        uint32_t litlen[FIXED_LITLEN_TABLE_SIZE];
        uint32_t dist[FIXED_DIST_TABLE_SIZE];
        unsigned litlen_bits, dist_bits;  // their roots' widths
        bool built;
    } fixed[2];  // deflate, Deflate64
    // A repeat of a length is stored 8 bytes at a time: room for the
    // last word's 7 bytes past the lengths.
    uint8_t lengths[NUM_LITLEN_SYMS + NUM_DIST_SYMS + 7];
    uint8_t out[MAX_HISTORY + OUT_AREA_SIZE];
};

namespace {

// ---- Table building ----------------------------------------------------------
struct BuildResult {
    TableBuild result;   // no_memory: the table's room is too small
    bool empty;          // no symbol has a code (complete, nothing built)
    unsigned root_bits;  // the root's index width (when built)
};

// What a failed build means for the stream.
DecodeResult build_failure(TableBuild result) {
    switch (result) {
    case TableBuild::oversubscribed: return DecodeResult::bad_code;
    case TableBuild::no_memory: return DecodeResult::no_memory;
    default: return DecodeResult::bad_data;
    }
}

// The low `length` bits of `code` (1 to 16 of them) in reverse order: the
// whole word reversed by swapping ever larger groups, then shifted down.
constexpr unsigned reverse_bits(unsigned code, unsigned length) {
    uint32_t x = code;
    x = ((x & 0x55555555u) << 1) | ((x >> 1) & 0x55555555u);
    x = ((x & 0x33333333u) << 2) | ((x >> 2) & 0x33333333u);
    x = ((x & 0x0F0F0F0Fu) << 4) | ((x >> 4) & 0x0F0F0F0Fu);
    x = ((x & 0x00FF00FFu) << 8) | ((x >> 8) & 0x00FF00FFu);
    x = (x << 16) | (x >> 16);
    return x >> (32 - length);
}
static_assert(reverse_bits(0b1, 1) == 0b1 && reverse_bits(0b110, 3) == 0b011 && reverse_bits(0x1234, 16) == 0x2C48,
              "bit reversal");

// Builds the decode table of the canonical code given by `count` lengths
// (0 to 15).  The code is complete when it fills the code space exactly, or
// when its longest code is 1 bit long (a single 1-bit code); otherwise it is
// incomplete and the patterns no code covers decode as ENTRY_INVALID.
// The root is indexed by the longest code's bits, at most `max_root_bits`:
// a short member's codes are short, and filling a root wider than they
// need would cost more than decoding the member.  With `root_codes`, each
// symbol whose code fits the root gets its code there, in reading order
// (the index of its first slot).
BuildResult build_table(uint32_t *table, unsigned capacity, unsigned max_root_bits, const uint8_t *lengths,
                        unsigned count, const uint32_t *symbols, uint16_t *root_codes = nullptr) {
    // Symbols without a code mostly come in runs (a short member uses few
    // of the 288): eight lengths at a time are skipped while all are 0, and
    // the zeros are counted from the rest.  Within a word, even and odd
    // symbols are counted apart: neighbours mostly share a length, and a
    // single chain of increments of one counter would make each wait for
    // the previous.
    const unsigned whole = count & ~7u;
    static_assert(NUM_LITLEN_SYMS / 8 <= 64, "a bit for each word of lengths");
    uint64_t used_words = 0;  // bit w: lengths[8w..8w+7] are not all 0
    unsigned pair_counts[2][MAX_CODE_LEN + 1] = {};
    for (unsigned s = 0; s < whole; s += 8) {
        uint64_t word;
        std::memcpy(&word, lengths + s, 8);
        if (word == 0) continue;
        used_words |= uint64_t{1} << (s / 8);
        for (unsigned k = 0; k < 8; k += 2) {
            ++pair_counts[0][lengths[s + k]];
            ++pair_counts[1][lengths[s + k + 1]];
        }
    }
    for (unsigned s = whole; s < count; ++s) ++pair_counts[0][lengths[s]];
    unsigned counts[MAX_CODE_LEN + 1];
    counts[0] = count;
    for (unsigned len = 1; len <= MAX_CODE_LEN; ++len) {
        counts[len] = pair_counts[0][len] + pair_counts[1][len];
        counts[0] -= counts[len];
    }
    unsigned max_len = MAX_CODE_LEN;
    while (max_len > 0 && counts[max_len] == 0) --max_len;
    if (max_len == 0) return {TableBuild::complete, true, 0};
    unsigned min_len = 1;
    while (counts[min_len] == 0) ++min_len;

    // Spare max_len-bit patterns; negative at any length means over-subscribed.
    int left = 1;
    for (unsigned len = 1; len <= max_len; ++len) {
        left = 2 * left - static_cast<int>(counts[len]);
        if (left < 0) return {TableBuild::oversubscribed, false, 0};
    }
    const TableBuild result = (left != 0 && max_len != 1) ? TableBuild::incomplete : TableBuild::complete;

    // Symbols sorted by code length, then by symbol number, skipping the
    // words found all 0 above; those without a code in the other words go
    // first (sorted without a branch) and are not used.
    uint16_t sorted[NUM_LITLEN_SYMS];
    unsigned offsets[MAX_CODE_LEN + 1];
    for (unsigned len = 0, at = 0; len <= MAX_CODE_LEN; at += counts[len++]) offsets[len] = at;
    for (; used_words != 0; used_words &= used_words - 1) {
        const unsigned s = 8 * static_cast<unsigned>(std::countr_zero(used_words));
        for (unsigned k = 0; k < 8; ++k) sorted[offsets[lengths[s + k]]++] = static_cast<uint16_t>(s + k);
    }
    for (unsigned s = whole; s < count; ++s) sorted[offsets[lengths[s]]++] = static_cast<uint16_t>(s);

    // The root is built from its first 2^len slots up: codes of length len
    // are stored once each, and the slots filled so far are copied to double
    // them before the next length (and up to the root's size at the end), so
    // that every pattern whose low len bits are a code's gets its entry.
    const unsigned root_bits = std::min(max_root_bits, max_len);
    const unsigned root_size = 1u << root_bits;
    unsigned filled = 1u << (min_len < root_bits ? min_len : root_bits);
    if (left != 0) std::fill(table, table + filled, ENTRY_INVALID);
    const auto grow_root = [&](unsigned size) {
        // A plain loop for the short copies, too short for a string move.
        for (; filled < size && filled < 64; filled *= 2)
            for (unsigned i = 0; i < filled; ++i) table[filled + i] = table[i];
        for (; filled < size; filled *= 2) std::memcpy(table + filled, table, filled * sizeof *table);
    };
    unsigned remaining[MAX_CODE_LEN + 1];
    std::copy(counts, counts + MAX_CODE_LEN + 1, remaining);
    unsigned next_free = root_size;
    unsigned prefix = ~0u, sub_start = 0, sub_bits = 0;
    unsigned code = 0;  // canonical code of the current length, first bit highest
    unsigned index = counts[0];
    for (unsigned len = min_len; len <= max_len; ++len, code <<= 1) {
        grow_root(len <= root_bits ? 1u << len : root_size);
        // The code's bits in reading order, stepped along with the code: its
        // increment carries from the last bit, which is the reversed code's
        // highest, down to the highest 0 below it.
        unsigned reversed = reverse_bits(code, len);
        const unsigned len_mask = (1u << len) - 1;
        const auto step = [&] {
            const unsigned carry_to = std::bit_floor(~reversed & len_mask);
            reversed = (reversed & (carry_to - 1)) | carry_to;
        };
        const unsigned n = counts[len];
        code += n;
        if (len <= root_bits) {
            const uint32_t len_bits = len | len << CODE_LEN_SHIFT;
            for (unsigned k = 0; k < n; ++k, step()) {
                if (root_codes != nullptr) root_codes[sorted[index]] = static_cast<uint16_t>(reversed);
                table[reversed] = symbols[sorted[index++]] + len_bits;
            }
            continue;
        }
        const uint32_t sub_len_bits = (len - root_bits) | (len - root_bits) << CODE_LEN_SHIFT;
        for (unsigned k = 0; k < n; ++k, step()) {
            if ((reversed & (root_size - 1)) != prefix) {
                // A new sub-table: wide enough for every code that shares
                // this root prefix (they follow each other in canonical order).
                prefix = reversed & (root_size - 1);
                sub_bits = len - root_bits;
                int space = 1 << sub_bits;
                for (unsigned l = len;; ++l) {
                    space -= static_cast<int>(remaining[l]);
                    if (space <= 0 || l == max_len) break;
                    space <<= 1;
                    ++sub_bits;
                }
                sub_start = next_free;
                next_free += 1u << sub_bits;
                if (next_free > capacity) return {TableBuild::no_memory, false, 0};
                if (left != 0) std::fill(table + sub_start, table + next_free, ENTRY_INVALID);
                table[prefix] = (sub_start << 16) | ENTRY_LINK | (sub_bits << CODE_LEN_SHIFT) | root_bits;
            }
            const uint32_t entry = symbols[sorted[index++]] + sub_len_bits;
            for (unsigned i = reversed >> root_bits; i < (1u << sub_bits); i += 1u << (len - root_bits))
                table[sub_start + i] = entry;
            --remaining[len];
        }
    }
    grow_root(root_size);
    return {result, false, root_bits};
}

// ---- Matches in one entry ---------------------------------------------------------
// Where a length code, its extra bits and the distance code that follows
// fit the literal/length root's 11 bits together, the root entry can say
// all of it, so that a match takes one look-up instead of two: the second
// waits for the first, and most of a match's time is that wait.  Such an
// entry (deflate only: its values fit the entry) holds
//   bits 0-7   every bit of the match: the length code and its extra bits,
//              the distance code and its extra bits (at most 11 + 13)
//   bits 8-11  the bits before the distance's extra bits (at most 11)
//   bits 16-20 the distance code, bits 21-28 the length less 3
//   bit 31     ENTRY_MATCH, which no other entry of a literal/length table
//              has (their values are below 2^13)
// so that the distance is its code's base plus the step's bits above
// bits 8-11, as for a distance entry.
constexpr uint32_t ENTRY_MATCH = 0x80000000u;
constexpr unsigned MATCH_DISTANCE_SHIFT = 16;
constexpr unsigned MATCH_LENGTH_SHIFT = 21;
static_assert(LITLEN_TABLE_SIZE < (1u << 13), "link offsets stay below ENTRY_MATCH and the match fields");

// The distance code whose base is `base` (deflate's codes 0 to 29).
constexpr unsigned distance_code(unsigned base) {
    if (base <= 4) return base - 1;
    const unsigned extra = static_cast<unsigned>(std::bit_width(base - 1)) - 2;
    return 2 * extra + 2 + (((base - 1) >> extra) & 1);
}
constexpr bool distance_codes_invert_bases() {
    for (unsigned i = 0; i < 30; ++i)
        if (distance_code(distance_bases[i]) != i) return false;
    return true;
}
static_assert(distance_codes_invert_bases(), "distance_code");

// Whether a block with these code lengths decodes faster with matches in
// one entry: a code of n bits stands for about 2^-n of the symbols, so
// the share of symbols that are such matches is about the sum, over
// length codes s and distance codes t that fit the root together, of
// 2^-(len(s) + len(t)).  Rewriting the root visits every slot of a length
// code (up to 2,048): where fewer than an eighth of the symbols are such
// matches, or the member has fewer than MIN_MATCH_INPUT bytes left (so
// that the block is small), it costs more than it saves.
constexpr unsigned MATCH_SHARE_DIVISOR = 8;
constexpr size_t MIN_MATCH_INPUT = 16384;
bool match_entries_pay(const uint8_t *litlen_lengths, unsigned litlen_count, const uint8_t *dist_lengths,
                       unsigned dist_count) {
    constexpr unsigned root = LITLEN_ROOT_BITS;
    // share[n]: the distance codes of at most n bits, in units of 2^-root.
    unsigned share[root + 1] = {};
    for (unsigned i = 0; i < dist_count && i < 30; ++i)
        if (dist_lengths[i] != 0 && dist_lengths[i] <= root) share[dist_lengths[i]] += 1u << (root - dist_lengths[i]);
    for (unsigned n = 1; n <= root; ++n) share[n] += share[n - 1];
    uint64_t matched = 0;  // in units of 2^-(2 root)
    for (unsigned i = 257; i < litlen_count && i < 286; ++i) {
        const unsigned n = litlen_lengths[i] + length_extra_bits[i - 257];
        if (litlen_lengths[i] != 0 && n < root) matched += uint64_t{1u << (root - litlen_lengths[i])} * share[root - n];
    }
    return matched * MATCH_SHARE_DIVISOR > (uint64_t{1} << (2 * root));
}

// Turns the root entries of a full-width deflate literal/length table
// whose bits hold a length and a distance code into match entries, given
// the code lengths of the literal/length code, the root codes build_table
// gave its symbols, and the full-width distance table.  Only the slots of
// length codes are visited; each slot's extra bits and distance entry
// follow from its index.
void add_match_entries(uint32_t *litlen, const uint8_t *lengths, const uint16_t *root_codes, unsigned litlen_count,
                       const uint32_t *dist) {
    constexpr unsigned root = LITLEN_ROOT_BITS;
    for (unsigned sym = 257; sym < litlen_count && sym < 286; ++sym) {
        const unsigned len = lengths[sym];
        if (len == 0) continue;
        const unsigned extra = length_extra_bits[sym - 257];
        const unsigned length_bits = len + extra;
        if (length_bits >= root) continue;
        const unsigned first = root_codes[sym];
        const unsigned base = length_bases[sym - 257];
        // Without a branch per slot: whether the distance code fits is as
        // good as random from one slot to the next.
        for (unsigned i = first; i < (1u << root); i += 1u << len) {
            const uint32_t d = dist[(i >> length_bits) & ((1u << DIST_ROOT_BITS) - 1)];
            const unsigned code_bits = length_bits + entry_code_len(d);
            const unsigned length = base + ((i >> len) & ((1u << extra) - 1));
            const uint32_t match = ENTRY_MATCH | (length - 3) << MATCH_LENGTH_SHIFT |
                                   distance_code(entry_value(d)) << MATCH_DISTANCE_SHIFT |
                                   code_bits << CODE_LEN_SHIFT | (code_bits + entry_bits(d) - entry_code_len(d));
            // A distance code longer than the bits left, or none there,
            // leaves the length entry.
            const bool fits = !(d & (ENTRY_LINK | ENTRY_INVALID)) && code_bits <= root;
            litlen[i] = fits ? match : litlen[i];
        }
    }
}
CORVIX_ALWAYS_INLINE unsigned match_length(uint32_t e) { return ((e >> MATCH_LENGTH_SHIFT) & 0xFF) + 3; }
// The bases of the distance codes a match entry may name, and two more
// for the five bits of its field.
constexpr auto match_distance_bases = [] {
    std::array<uint16_t, 32> bases{};
    for (unsigned i = 0; i < 30; ++i) bases[i] = distance_bases[i];
    return bases;
}();
CORVIX_ALWAYS_INLINE unsigned match_distance(uint32_t e, uint64_t bitbuf) {
    return match_distance_bases[(e >> MATCH_DISTANCE_SHIFT) & 31] + entry_extra(e, bitbuf);
}

// ---- Decoder state -------------------------------------------------------------
// Input: the stream's bytes in hand and the bit reader over them (filler
// bytes 0xFF past the member's end).
// Output, in one linear area: the sink's own buffer while the member fits
// there (ByteSink::output_room), else buffers->out after room for the
// history.  Nothing is written at or past out_limit.
//   hist_start       the member's oldest byte still held (the history)
//   flush_start      the first byte not yet handed to the sink
//   out_next         the next byte to write; out_limit ends the linear area.
template <bool Deflate64>
struct Inflater {
    using V = Variant<Deflate64>;
    static constexpr const SymbolEntries &symbols = symbol_entries[Deflate64];

    Inflater(DecodeStream &stream, InflateBuffers &state) : in(stream), bits(stream), buffers(&state) {}

    DecodeStream &in;
    BitReader bits;
    InflateBuffers *buffers;
    uint8_t *out_next = nullptr;
    uint8_t *out_limit = nullptr;
    uint8_t *flush_start = nullptr;
    uint8_t *hist_start = nullptr;
    bool stopped = false;  // the sink takes no more
    bool bmi2 = false;     // decode codes with the BMI2 build of the loop

    // ---- Bit input ----
    // Afterwards at least 56 bits are held.
    void refill() {
        if (bits.word_in_hand())
            bits.refill_word();
        else
            bits.fill_to(56, 0xFF);
    }
    void need(unsigned n) {
        if (bits.bitsleft < static_cast<int>(n)) refill();
    }
    void consume(unsigned n) { bits.drop(static_cast<int>(n)); }
    unsigned take(unsigned n) { return bits.take(static_cast<int>(n)); }
    bool overrun() const { return bits.filler_bytes > OVERRUN_LIMIT; }
    // The next byte of the member, or 0xFF past its end.
    unsigned next_input_byte() {
        const int c = in.byte();
        if (c >= 0) return static_cast<unsigned>(c);
        ++bits.filler_bytes;
        return 0xFF;
    }

    // ---- Output ----
    // Hands the new bytes on and keeps the window's size of history in
    // front of the work space's empty linear area (also when the output
    // was in the sink's buffer, which is then full).
    void slide() {
        if (!in.sink->put(flush_start, static_cast<size_t>(out_next - flush_start))) stopped = true;
        const size_t keep = std::min<size_t>(V::history_size, static_cast<size_t>(out_next - hist_start));
        uint8_t *const area = buffers->out + MAX_HISTORY;
        std::memmove(area - keep, out_next - keep, keep);
        hist_start = area - keep;
        out_limit = area + OUT_AREA_SIZE;
        out_next = flush_start = area;
    }

    DecodeResult stored_block();
    DecodeResult huffman_block(const uint32_t *litlen, unsigned litlen_bits, const uint32_t *dist,
                               unsigned dist_bits, bool match_entries = false);
    template <bool FullRoots, bool MatchEntries>
    CORVIX_ALWAYS_INLINE DecodeResult decode_codes(const uint32_t *litlen, unsigned litlen_bits,
                                                   const uint32_t *dist, unsigned dist_bits);
    template <bool FullRoots, bool MatchEntries>
    DecodeResult decode_codes_portable(const uint32_t *litlen, unsigned litlen_bits, const uint32_t *dist,
                                       unsigned dist_bits);
#ifdef CORVIX_INFLATE_BMI2
    template <bool FullRoots, bool MatchEntries>
    __attribute__((target("bmi,bmi2"))) DecodeResult decode_codes_bmi2(const uint32_t *litlen,
                                                                        unsigned litlen_bits,
                                                                        const uint32_t *dist, unsigned dist_bits);
#endif
    DecodeResult fixed_block();
    DecodeResult dynamic_block();
    DecodeResult run();
};

template <bool Deflate64>
DecodeResult Inflater<Deflate64>::stored_block() {
    consume(static_cast<unsigned>(bits.bitsleft) & 7);
    need(32);
    const unsigned length = take(16);
    const unsigned check = take(16);
    if (length != (~check & 0xFFFF)) return DecodeResult::bad_data;
    unsigned left = length;
    // Whole bytes still in the bit buffer come first.
    while (left > 0 && bits.bitsleft >= 8) {
        if (out_next == out_limit) {
            slide();
            if (stopped) return DecodeResult::stopped;
        }
        *out_next++ = static_cast<uint8_t>(take(8));
        --left;
    }
    if (left == 0) return DecodeResult::ok;
    bits.bitbuf = 0;  // bitsleft is 0: drop the look-ahead copy of the bytes copied below
    while (left > 0) {
        if (out_next == out_limit) {
            slide();
            if (stopped) return DecodeResult::stopped;
        }
        const size_t room = static_cast<size_t>(out_limit - out_next);
        const size_t available = static_cast<size_t>(in.in_end - in.in_next);
        if (available == 0) {
            *out_next++ = static_cast<uint8_t>(next_input_byte());
            --left;
            if (overrun()) return DecodeResult::bad_data;
            continue;
        }
        const size_t n = std::min({size_t{left}, room, available});
        std::memcpy(out_next, in.in_next, n);
        out_next += n;
        in.in_next += n;
        left -= static_cast<unsigned>(n);
    }
    return DecodeResult::ok;
}

// ---- Main loop ---------------------------------------------------------------------
inline void copy8(uint8_t *to, const uint8_t *from) { std::memcpy(to, from, 8); }
inline void copy16(uint8_t *to, const uint8_t *from) { std::memcpy(to, from, 16); }

// Copies a match of `length` bytes from `distance` back, writing up to
// MATCH_OVERSHOOT bytes past its end (the fast loop's room).  Most matches
// are at most 32 bytes long: their copy takes no loop.  Where source and
// copy overlap, each word is read only after the bytes it takes were
// written.
constexpr unsigned MATCH_OVERSHOOT = 31;
CORVIX_ALWAYS_INLINE void copy_match(uint8_t *out, size_t distance, unsigned length) {
    uint8_t *const end = out + length;
    const uint8_t *src = out - distance;
    if (distance >= 8) {
        // The first 32 bytes by 8-byte words: a load of output just written
        // waits for the stores it overlaps, and a narrower load overlaps
        // fewer of them.
        copy8(out, src);
        copy8(out + 8, src + 8);
        copy8(out + 16, src + 16);
        copy8(out + 24, src + 24);
        out += 32;
        src += 32;
        if (out < end) {  // a longer match: rarer, and no test of its distance before
            if (distance >= 16) {
                for (; out < end; out += 16, src += 16) copy16(out, src);
            } else {
                for (; out < end; out += 8, src += 8) copy8(out, src);
            }
        }
    } else if (distance == 1) {
        if (length > 32) {
            std::memset(out, *src, length);
            return;
        }
        const uint64_t run = uint64_t{*src} * 0x0101010101010101u;
        for (unsigned i = 0; i < 32; i += 8) std::memcpy(out + i, &run, 8);
    } else {
        // Distances 2 to 7: the output repeats the distance's bytes.  A
        // word of them is built in a register, and each next word is the
        // same pattern advanced by 8 bytes, that is rotated by 8 mod
        // distance bytes; nothing is read back from the output.
        uint64_t first;
        std::memcpy(&first, src, 8);
        const unsigned period_bits = 8 * static_cast<unsigned>(distance);
        uint64_t word = first & ((uint64_t{1} << period_bits) - 1);
        for (unsigned filled = period_bits; filled < 64; filled *= 2) word |= word << filled;
        // 64 mod period_bits, without a division (a constant table, not one
        // built on the stack for every match).
        static constexpr uint8_t advance_by_distance[8] = {0, 0, 64 % 16, 64 % 24, 64 % 32, 64 % 40, 64 % 48, 64 % 56};
        const unsigned advance_bits = advance_by_distance[distance];
        do {
            std::memcpy(out, &word, 8);
            word = (word >> advance_bits) | (word << (period_bits - advance_bits));
            out += 8;
        } while (out < end);
    }
}

// Decodes literal/length and distance codes up to the end-of-block code,
// given the tables and their roots' widths.  An empty distance code is a
// table whose every entry is invalid.  Roots of full width (every large
// member's) are decoded with their widths known to the compiler.
template <bool Deflate64>
DecodeResult Inflater<Deflate64>::huffman_block(const uint32_t *litlen, unsigned litlen_bits, const uint32_t *dist,
                                                unsigned dist_bits, bool match_entries) {
    const bool full = litlen_bits == LITLEN_ROOT_BITS && dist_bits == DIST_ROOT_BITS;
#ifdef CORVIX_INFLATE_BMI2
    if (bmi2) {
        if (match_entries) return decode_codes_bmi2<true, true>(litlen, litlen_bits, dist, dist_bits);
        return full ? decode_codes_bmi2<true, false>(litlen, litlen_bits, dist, dist_bits)
                    : decode_codes_bmi2<false, false>(litlen, litlen_bits, dist, dist_bits);
    }
#endif
    if (match_entries) return decode_codes_portable<true, true>(litlen, litlen_bits, dist, dist_bits);
    return full ? decode_codes_portable<true, false>(litlen, litlen_bits, dist, dist_bits)
                : decode_codes_portable<false, false>(litlen, litlen_bits, dist, dist_bits);
}

// The loop's two builds: the body is inlined into each, and the BMI2 one
// is compiled for processors with BMI1 and BMI2 (shifts by a register
// count without the flags, masks of the low bits in one instruction).
template <bool Deflate64>
template <bool FullRoots, bool MatchEntries>
DecodeResult Inflater<Deflate64>::decode_codes_portable(const uint32_t *litlen, unsigned litlen_bits,
                                                        const uint32_t *dist, unsigned dist_bits) {
    return decode_codes<FullRoots, MatchEntries>(litlen, litlen_bits, dist, dist_bits);
}
#ifdef CORVIX_INFLATE_BMI2
template <bool Deflate64>
template <bool FullRoots, bool MatchEntries>
__attribute__((target("bmi,bmi2"))) DecodeResult Inflater<Deflate64>::decode_codes_bmi2(const uint32_t *litlen,
                                                                                      unsigned litlen_bits,
                                                                                      const uint32_t *dist,
                                                                                      unsigned dist_bits) {
    return decode_codes<FullRoots, MatchEntries>(litlen, litlen_bits, dist, dist_bits);
}
#endif

template <bool Deflate64>
template <bool FullRoots, bool MatchEntries>
CORVIX_ALWAYS_INLINE DecodeResult Inflater<Deflate64>::decode_codes(const uint32_t *litlen, unsigned litlen_bits,
                                                                    const uint32_t *dist, unsigned dist_bits) {
    const uint64_t litlen_mask = (uint64_t{1} << (FullRoots ? LITLEN_ROOT_BITS : litlen_bits)) - 1;
    const uint64_t dist_mask = (uint64_t{1} << (FullRoots ? DIST_ROOT_BITS : dist_bits)) - 1;
    // The fast loop needs room for three literals or a maximal match plus
    // what a match copy may write past it.
    const size_t fast_room = V::max_match + MATCH_OVERSHOOT;
    // Bytes in hand each fast iteration needs: it refills twice, each
    // time reading 8 bytes and advancing at most 7.
    constexpr ptrdiff_t fast_input = 16;
    // The careful loop's match: its distance checked against the history,
    // then copied byte by byte; false when it reaches before the member.
    const auto copy_careful = [&](unsigned length, size_t distance) {
        if (distance > static_cast<size_t>(out_next - hist_start)) return false;
        const uint8_t *src = out_next - distance;
        for (unsigned i = 0; i < length; ++i) *out_next++ = *src++;
        return true;
    };

    // The member's last bytes (fewer than fast_input, all in hand) are run
    // through the fast loop once, from a copy followed by filler bytes that
    // the stream points at meanwhile, as long as no symbol could start
    // where the careful loop would find the stream overrun: a short
    // member's codes are mostly there.  An iteration that starts with at
    // most in_hand + TAIL_SLACK bytes loaded (at most 63 more bits taken
    // before its last symbol starts, and that refill loading up to 63 bits
    // ahead) has no symbol start with more than OVERRUN_LIMIT filler bytes
    // loaded; it reads at most two words of 8 past two advances of 7.
    constexpr ptrdiff_t TAIL_SLACK = OVERRUN_LIMIT - 15;
    static_assert(fast_input + TAIL_SLACK + 2 * 7 + 8 <= 64, "the tail's copy holds every read");
    uint8_t tail_bytes[64];
    bool tail_done = Deflate64;
    const uint8_t *tail_from = nullptr;  // the member's bytes copied, while the stream reads the copy
    const uint8_t *tail_end = nullptr;
    // The stream back on the member's bytes: those loaded past its end are
    // filler, as the careful refill counts them.
    const auto end_tail = [&] {
        const ptrdiff_t in_hand = tail_end - tail_from;
        const ptrdiff_t loaded = in.in_next - tail_bytes;
        const ptrdiff_t filler = loaded > in_hand ? loaded - in_hand : 0;
        in.in_next = tail_from + (loaded - filler);
        in.in_end = tail_end;
        in.unfetched -= filler;
        bits.filler_bytes += static_cast<int>(filler);
        tail_from = nullptr;
    };

    for (;;) {
        // A slide may have moved the area.
        uint8_t *const out_fast_end = out_limit - std::min(fast_room, static_cast<size_t>(out_limit - out_next));
        if (in.in_end - in.in_next >= fast_input && out_next < out_fast_end) {
            // Fast loop.  Each iteration starts with the entry of the next
            // literal/length code already looked up (at least 15 bits were
            // held), so that the look-up overlaps the previous step's work,
            // and refills.  A refill leaves 64 bits of input in bb: those
            // above bitsleft are the start of the next byte, which a later
            // refill loads again.  That holds three literals (15 + 11 + 11,
            // the later two from the root) and 15 bits for the next
            // look-up, or a length step (code and extra bits: 20), a
            // distance step (28) and the next look-up: 63.  Deflate64's
            // length step may take 31 bits; a second refill before its
            // distance, when fewer than 29 + 15 bits are counted, leaves
            // room for that step and the look-up.
            const uint8_t *next = in.in_next;
            // The last place an iteration may start from (in hand: the test
            // above).
            const uint8_t *const in_fast_end = in.in_end - fast_input;
            uint64_t bb = bits.bitbuf;
            // Only the low byte of bl counts (0 to 63): a step subtracts its
            // whole entry, which leaves that byte right and spares a mask.
            uint32_t bl = static_cast<uint32_t>(bits.bitsleft);
            uint8_t *out = out_next;
            uint8_t *const hist = hist_start;
            const auto refill_word = [&] { refill_word_at(next, bb, bl); };
            const auto drop = [&](uint32_t entry) {
                bb >>= entry & 63;  // entry_bits: at most 31
                bl -= entry;
            };
            DecodeResult result = DecodeResult::ok;
            bool ended = false;
            refill_word();
            uint32_t e = litlen[bb & litlen_mask];
            // A match whose distance reaches before the member's first byte
            // (an invalid distance entry gives 0, which does too) ends the
            // stream; any other looks up the next entry and is copied.
            const auto copy_checked = [&](unsigned length, size_t distance) {
                if (distance - 1 >= static_cast<size_t>(out - hist)) {
                    result = DecodeResult::bad_data;
                    ended = true;
                    return false;
                }
                e = litlen[bb & litlen_mask];
                copy_match(out, distance, length);
                out += length;
                return true;
            };
            while (next <= in_fast_end && out < out_fast_end) {
                refill_word();
                if (e & ENTRY_LINK) {
                    drop(e);
                    e = sub_entry(litlen, e, bb);
                }
                if (e & ENTRY_LITERAL) {
                    drop(e);
                    out[0] = static_cast<uint8_t>(entry_value(e));
                    e = litlen[bb & litlen_mask];
                    if (e & ENTRY_LITERAL) {
                        drop(e);
                        out[1] = static_cast<uint8_t>(entry_value(e));
                        e = litlen[bb & litlen_mask];
                        if (e & ENTRY_LITERAL) {
                            drop(e);
                            out[2] = static_cast<uint8_t>(entry_value(e));
                            out += 3;
                            e = litlen[bb & litlen_mask];
                        } else {
                            out += 2;
                        }
                    } else {
                        out += 1;
                    }
                    continue;
                }
                if constexpr (MatchEntries) {
                    if (e & ENTRY_MATCH) {  // length and distance code in one entry: at most 24 bits
                        const unsigned length = match_length(e);
                        const size_t distance = match_distance(e, bb);
                        drop(e);
                        if (!copy_checked(length, distance)) break;
                        continue;
                    }
                }
                if (e & (ENTRY_END_OF_BLOCK | ENTRY_INVALID)) {
                    drop(e);
                    result = (e & ENTRY_END_OF_BLOCK) ? DecodeResult::ok : DecodeResult::bad_data;
                    ended = true;
                    break;
                }
                const unsigned length = entry_sum(e, bb);
                drop(e);
                if constexpr (Deflate64) {
                    // Its length step may take 31 bits.  The distance's root
                    // entry needs none of the refilled bits.
                    const uint64_t held = bb;
                    if ((bl & 63) < 29 + 15) refill_word();
                    e = dist[held & dist_mask];
                } else {
                    // No refill: see above.
                    e = dist[bb & dist_mask];
                }
                if (e & ENTRY_LINK) {
                    drop(e);
                    e = sub_entry(dist, e, bb);
                }
                const size_t distance = entry_sum(e, bb);
                drop(e);
                if (!copy_checked(length, distance)) break;
            }
            in.in_next = next;
            bits.bitbuf = bb;
            bits.bitsleft = static_cast<int>(bl & 0xFF);
            out_next = out;
            if (tail_from != nullptr) end_tail();
            if (ended) return result;
            continue;
        }
        if (!tail_done && in.in_end - in.in_next < fast_input && in.unfetched == 0 && bits.filler_bytes == 0 &&
            out_next < out_fast_end) {
            tail_done = true;
            const ptrdiff_t in_hand = in.in_end - in.in_next;
            std::memset(tail_bytes, 0xFF, sizeof tail_bytes);
            if (in_hand > 0) std::memcpy(tail_bytes, in.in_next, static_cast<size_t>(in_hand));
            tail_from = in.in_next;
            tail_end = in.in_end;
            in.in_next = tail_bytes;
            in.in_end = tail_bytes + in_hand + TAIL_SLACK + fast_input;
            continue;
        }

        // Careful loop: one symbol at a time, output checked byte by byte.
        if (out_limit - out_next < static_cast<ptrdiff_t>(V::max_match)) {
            slide();
            if (stopped) return DecodeResult::stopped;
        }
        refill();
        if (overrun()) return DecodeResult::bad_data;
        uint32_t e = litlen[bits.bitbuf & litlen_mask];
        if (e & ENTRY_LINK) {
            consume(entry_bits(e));
            e = sub_entry(litlen, e, bits.bitbuf);
        }
        if (e & ENTRY_LITERAL) {
            consume(entry_bits(e));
            *out_next++ = static_cast<uint8_t>(entry_value(e));
            continue;
        }
        if constexpr (MatchEntries) {
            if (e & ENTRY_MATCH) {
                const unsigned length = match_length(e);
                const size_t distance = match_distance(e, bits.bitbuf);
                consume(entry_bits(e));
                if (!copy_careful(length, distance)) return DecodeResult::bad_data;
                continue;
            }
        }
        if (e & ENTRY_INVALID) return DecodeResult::bad_data;
        if (e & ENTRY_END_OF_BLOCK) {
            consume(entry_bits(e));
            return DecodeResult::ok;
        }
        const unsigned length = entry_sum(e, bits.bitbuf);
        consume(entry_bits(e));
        if constexpr (Deflate64) need(15 + 14);
        e = dist[bits.bitbuf & dist_mask];
        if (e & ENTRY_LINK) {
            consume(entry_bits(e));
            e = sub_entry(dist, e, bits.bitbuf);
        }
        if (e & ENTRY_INVALID) return DecodeResult::bad_data;
        const size_t distance = entry_sum(e, bits.bitbuf);
        consume(entry_bits(e));
        if (!copy_careful(length, distance)) return DecodeResult::bad_data;
    }
}

template <bool Deflate64>
DecodeResult Inflater<Deflate64>::fixed_block() {
    auto &fixed = buffers->fixed[Deflate64];
    if (!fixed.built) {
        uint8_t *lengths = buffers->lengths;
        std::fill(lengths, lengths + 144, 8);
        std::fill(lengths + 144, lengths + 256, 9);
        std::fill(lengths + 256, lengths + 280, 7);
        std::fill(lengths + 280, lengths + 288, 8);
        BuildResult r = build_table(fixed.litlen, FIXED_LITLEN_TABLE_SIZE, LITLEN_ROOT_BITS, lengths,
                                    NUM_LITLEN_SYMS, symbols.litlen);
        if (r.result != TableBuild::complete) return build_failure(r.result);
        fixed.litlen_bits = r.root_bits;
        // Deflate's 30 codes of 5 bits leave two patterns unused: incomplete,
        // accepted.  Deflate64 uses all 32.
        constexpr unsigned dist_codes = Deflate64 ? 32 : 30;
        std::fill(lengths, lengths + dist_codes, 5);
        r = build_table(fixed.dist, FIXED_DIST_TABLE_SIZE, DIST_ROOT_BITS, lengths, dist_codes, symbols.dist);
        if (r.result != TableBuild::complete && r.result != TableBuild::incomplete) return build_failure(r.result);
        fixed.dist_bits = r.root_bits;
        fixed.built = true;
        ++in.work->fixed_table_builds;
    }
    return huffman_block(fixed.litlen, fixed.litlen_bits, fixed.dist, fixed.dist_bits);
}

template <bool Deflate64>
DecodeResult Inflater<Deflate64>::dynamic_block() {
    need(14);
    const unsigned litlen_count = 257 + take(5);
    const unsigned dist_count = 1 + take(5);
    const unsigned precode_count = 4 + take(4);

    uint8_t *lengths = buffers->lengths;
    uint8_t precode_lengths[NUM_PRECODE_SYMS] = {};
    for (unsigned i = 0; i < precode_count; ++i) {
        need(3);
        precode_lengths[precode_order[i]] = static_cast<uint8_t>(take(3));
    }
    BuildResult r = build_table(buffers->precode, PRECODE_TABLE_SIZE, PRECODE_ROOT_BITS, precode_lengths,
                                NUM_PRECODE_SYMS, symbols.precode);
    if (r.result != TableBuild::complete) return build_failure(r.result);
    if (r.empty) return DecodeResult::bad_data;
    const uint64_t precode_mask = (uint64_t{1} << r.root_bits) - 1;

    // The literal/length and distance lengths form one sequence: a repeat may
    // run from one into the other, and a 16 at the start repeats length 0.
    // The bit buffer is held in locals here, refilled a word at a time
    // while the member's bytes in hand allow.
    const unsigned total = litlen_count + dist_count;
    unsigned previous = 0;
    uint64_t bb = bits.bitbuf;
    int bl = bits.bitsleft;
    const auto take_bits = [&](unsigned n) {
        const unsigned v = static_cast<unsigned>(bb & ((uint64_t{1} << n) - 1));
        bb >>= n;
        bl -= static_cast<int>(n);
        return v;
    };
    for (unsigned i = 0; i < total;) {
        if (bl < static_cast<int>(PRECODE_ROOT_BITS + 7)) {
            if (bits.word_in_hand()) {
                refill_word_at(in.in_next, bb, bl);
            } else {
                bits.bitbuf = bb;
                bits.bitsleft = bl;
                refill();
                if (overrun()) return DecodeResult::bad_data;
                bb = bits.bitbuf;
                bl = bits.bitsleft;
            }
        }
        const uint32_t e = buffers->precode[bb & precode_mask];
        if (e & ENTRY_INVALID) return DecodeResult::bad_data;
        take_bits(entry_bits(e));
        const unsigned symbol = entry_value(e);
        unsigned repeat;
        unsigned value = 0;
        if (symbol < 16) {
            lengths[i++] = static_cast<uint8_t>(symbol);
            previous = symbol;
            continue;
        } else if (symbol == 16) {
            repeat = 3 + take_bits(2);
            value = previous;
        } else if (symbol == 17) {
            repeat = 3 + take_bits(3);
        } else {
            repeat = 11 + take_bits(7);
        }
        if (repeat > total - i) return DecodeResult::bad_data;
        const uint64_t word = value * 0x0101010101010101u;
        for (unsigned k = 0; k < repeat; k += 8) std::memcpy(lengths + i + k, &word, 8);
        i += repeat;
        previous = value;
    }
    bits.bitbuf = bb;
    bits.bitsleft = bl;

    // Whether this block's matches are worth rewriting into one entry each
    // (full-width tables are needed too, known once they are built).
    bool match_entries = false;
    uint16_t root_codes[NUM_LITLEN_SYMS];
    if constexpr (!Deflate64)
        match_entries = in.left() >= static_cast<int64_t>(MIN_MATCH_INPUT) &&
                        match_entries_pay(lengths, litlen_count, lengths + litlen_count, dist_count);
    r = build_table(buffers->litlen, LITLEN_TABLE_SIZE, LITLEN_ROOT_BITS, lengths, litlen_count, symbols.litlen,
                    match_entries ? root_codes : nullptr);
    if (r.result == TableBuild::incomplete) {
        if (in.notes != nullptr) in.notes->note("(incomplete l-tree)  ");
        return DecodeResult::bad_data;
    }
    if (r.result != TableBuild::complete) return build_failure(r.result);
    if (r.empty) return DecodeResult::bad_data;
    const unsigned litlen_bits = r.root_bits;

    r = build_table(buffers->dist, DIST_TABLE_SIZE, DIST_ROOT_BITS, lengths + litlen_count, dist_count,
                    symbols.dist);
    if (r.result == TableBuild::incomplete) {
        if (in.notes != nullptr) in.notes->note("(incomplete d-tree)  ");
    } else if (r.result != TableBuild::complete) {
        return build_failure(r.result);
    }
    // No distance code: every match is invalid (a root of one entry).
    if (r.empty) buffers->dist[0] = ENTRY_INVALID;
    match_entries = match_entries && litlen_bits == LITLEN_ROOT_BITS && r.root_bits == DIST_ROOT_BITS;
    if (match_entries) add_match_entries(buffers->litlen, lengths, root_codes, litlen_count, buffers->dist);
    return huffman_block(buffers->litlen, litlen_bits, buffers->dist, r.root_bits, match_entries);
}

template <bool Deflate64>
DecodeResult Inflater<Deflate64>::run() {
    for (;;) {
        need(3);
        const unsigned last = take(1);
        const unsigned type = take(2);
        DecodeResult result;
        switch (type) {
            case 0: result = stored_block(); break;
            case 1: result = fixed_block(); break;
            case 2: result = dynamic_block(); break;
            default: return DecodeResult::bad_code;
        }
        if (result != DecodeResult::ok) return result;
        // A stream that needed bits past the member's data is cut short,
        // however the filler happened to decode.
        if (bits.filler_bytes * 8 > bits.bitsleft) return DecodeResult::bad_data;
        if (last) return DecodeResult::ok;
    }
}

bool bmi2_available() {
#ifdef CORVIX_INFLATE_BMI2
    static const bool available = __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
    return available;
#else
    return false;
#endif
}

void *make_inflate() {
    auto *const buffers = static_cast<InflateBuffers *>(std::malloc(sizeof(InflateBuffers)));
    if (buffers != nullptr) buffers->fixed[0].built = buffers->fixed[1].built = false;
    return buffers;
}
void clean_inflate(void *, const DecodeWorkspace &) {}
void release_inflate(void *state) { std::free(state); }

template <bool Deflate64>
DecodeResult run_inflater(DecodeStream &in, void *state, bool bmi2) {
    Inflater<Deflate64> s(in, *static_cast<InflateBuffers *>(state));
    s.bmi2 = bmi2;
    size_t room = 0;
    uint8_t *const direct = in.sink->output_room(&room);
    if (direct != nullptr && room >= std::max(MIN_DIRECT_ROOM, 4 * size_t{Variant<Deflate64>::max_match})) {
        s.out_limit = direct + room;
        s.out_next = s.flush_start = s.hist_start = direct;
    } else {
        s.out_limit = s.buffers->out + MAX_HISTORY + OUT_AREA_SIZE;
        s.out_next = s.flush_start = s.hist_start = s.buffers->out + MAX_HISTORY;
    }
    const DecodeResult result = s.run();
    if (result != DecodeResult::ok) return result;
    if (!in.sink->put(s.flush_start, static_cast<size_t>(s.out_next - s.flush_start))) return DecodeResult::stopped;
    return result;
}

}  // namespace

// ---- Entry points ---------------------------------------------------------------------
const StateKind INFLATE_STATE = {INFLATE_SLOT, make_inflate, clean_inflate, release_inflate};

DecodeResult inflate(DecodeStream &in, void *state) { return run_inflater<false>(in, state, bmi2_available()); }
DecodeResult inflate64(DecodeStream &in, void *state) { return run_inflater<true>(in, state, bmi2_available()); }
DecodeResult inflate_portable(DecodeStream &in, void *state) { return run_inflater<false>(in, state, false); }
DecodeResult inflate64_portable(DecodeStream &in, void *state) { return run_inflater<true>(in, state, false); }

}  // namespace corvix
