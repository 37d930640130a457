// Explode: the decoder of imploded members.
//
// An imploded member starts with two or three prefix-code trees, each sent
// as a run-length list of code lengths (one byte per run: count - 1 in the
// high nibble, length - 1 in the low one).  Then comes a bit stream of
// items: a 1 bit and a literal (8 plain bits, or a literal-tree code), or a
// 0 bit and a match (6 or 7 plain low distance bits, a distance-tree code
// for the high part, a length-tree code and, for length symbol 63, an extra
// length byte).  Tree codes are sent with their bits complemented, so the
// decoder complements the input before indexing a table.  Decoding stops
// when the member's uncompressed size has been produced; the compressed
// bytes used are then checked against the member's compressed size.
//
// The flag bits of the local header choose the variant: bit 2 adds the
// literal tree (and makes the shortest match 3 instead of 2), bit 1 widens
// the distance range from 4096 to 8192 bytes (7 low distance bits).
//
// Damaged data cannot run on: once more than EXPLODE_OVERRUN_LIMIT bytes
// past the member's data have been requested, decoding stops, the output so
// far is handed on, and the size check reports the member.
#include <bit>
#include <cstring>

#include "decode/decode.h"

namespace corvix {

int64_t explode_bytes_used;

namespace {

// Bytes that may be requested past the member's end before decoding stops.
// The bit reader may legitimately look a few bytes ahead of the last code.
constexpr int64_t EXPLODE_OVERRUN_LIMIT = 16;

constexpr int LITERAL_LOOKUP_BITS = 9;
constexpr int LENGTH_LOOKUP_BITS = 7;
constexpr int DISTANCE_LOOKUP_BITS = 7;
constexpr int DISTANCE_LOOKUP_BITS_LARGE = 8;  // members above LARGE_MEMBER_BYTES
constexpr int64_t LARGE_MEMBER_BYTES = 200000;

constexpr uint16_t GPF_8K_WINDOW = 0x0002;
constexpr uint16_t GPF_LITERAL_TREE = 0x0004;

constexpr uint32_t WINDOW_MASK = WINDOW_SIZE - 1;

// The most bits one item takes (a flag, 7 low distance bits, two tree codes
// of up to 16 bits and a length byte), and the window room the fast loop
// keeps for the longest match (3 + 63 + 255) and an 8-byte copy's overrun.
constexpr int ITEM_BITS = 1 + 7 + 16 + 16 + 8;
constexpr uint32_t FAST_WINDOW_ROOM = 3 + 63 + 255 + 8;
static_assert((WINDOW_SIZE & WINDOW_MASK) == 0, "the window wraps with a mask");

// Tables indexed by tree symbol 0..63.
struct SymbolTables {
    uint16_t length_base_2[64], length_base_3[64], length_extra[64];
    uint16_t distance_base_4k[64], distance_base_8k[64];
};
constexpr SymbolTables make_symbol_tables() {
    SymbolTables t{};
    for (int s = 0; s < 64; ++s) {
        t.length_base_2[s] = static_cast<uint16_t>(s + 2);
        t.length_base_3[s] = static_cast<uint16_t>(s + 3);
        t.length_extra[s] = s == 63 ? 8 : 0;
        t.distance_base_4k[s] = static_cast<uint16_t>(1 + 64 * s);
        t.distance_base_8k[s] = static_cast<uint16_t>(1 + 128 * s);
    }
    return t;
}
constexpr SymbolTables symbol_tables = make_symbol_tables();

// Lengths of one tree, filled by read_tree_lengths.
uint32_t explode_lengths[256];

// Decoder state for one member.  bit_buffer holds bits_held input bits,
// oldest lowest, and zeros above them; bytes past the member's end come in
// as all ones (and set every bit above them).
struct ExplodeState {
    uint64_t bit_buffer;
    int bits_held;
    uint32_t window_pos;        // next write position in decode_window
    bool before_first_flush;    // nothing of this member handed on yet
    int filler_bytes;           // bytes that came back as end of data
};

static_assert(std::endian::native == std::endian::little, "whole-word input reads little-endian bytes");

inline void need_bits(ExplodeState &s, int n) {
    if (s.bits_held >= n) return;
    // While the member and the input buffer both hold 8 more bytes, as many
    // whole bytes as fit are taken at once; the byte count comes out the
    // same, since whole bytes left in the buffer are counted as unused.
    InputBuffer &ib = input_buffer;
    if (compressed_left >= 8 && ib.in_count >= 8) {
        const int take = (64 - s.bits_held) / 8;
        uint64_t word;
        std::memcpy(&word, ib.in_ptr, 8);
        if (take < 8) word &= (uint64_t{1} << (8 * take)) - 1;
        s.bit_buffer |= word << s.bits_held;
        s.bits_held += 8 * take;
        ib.in_ptr += take;
        ib.in_count -= take;
        compressed_left -= take;
        return;
    }
    while (s.bits_held < n) {
        const int c = member_byte();
        // The archive may end before the member's declared size is used up:
        // count those bytes too, or a huge declared size would keep the
        // decoder fetching nothing for ever.
        if (c < 0) ++s.filler_bytes;
        s.bit_buffer |= static_cast<uint64_t>(static_cast<int64_t>(c)) << s.bits_held;
        s.bits_held += 8;
    }
}

inline void drop_bits(ExplodeState &s, int n) {
    s.bit_buffer >>= n;
    s.bits_held -= n;
}

inline void put_window_byte(ExplodeState &s, uint8_t c) {
    decode_window[s.window_pos++] = c;
    if (s.window_pos == WINDOW_SIZE) {
        flush_output(decode_window, WINDOW_SIZE, false);
        s.before_first_flush = false;
        s.window_pos = 0;
    }
}

// Decodes one complemented tree code.  Returns the entry, or null for a
// pattern without a symbol.  With Held the bits are already there (the
// fast loop holds enough for a whole item); otherwise each step takes what
// it needs.
template <bool Held>
inline const CodeEntry *decode_tree(ExplodeState &s, const CodeEntry *table, int root_bits) {
    if (!Held) need_bits(s, root_bits);
    const CodeEntry *e = &table[~s.bit_buffer & bit_mask[root_bits]];
    while (e->op > OP_LITERAL) {
        if (e->op == OP_INVALID) return nullptr;
        drop_bits(s, e->bits);
        const int width = e->op - 16;
        if (!Held) need_bits(s, width);
        e = &e->next[~s.bit_buffer & bit_mask[width]];
    }
    drop_bits(s, e->bits);
    return e;
}

// Copies `length` bytes from `distance` back.  Before the first hand-on,
// positions before the member's first byte read as zero.
void copy_match(ExplodeState &s, uint32_t distance, uint32_t length) {
    while (length > 0) {
        uint32_t piece;
        if (s.before_first_flush && distance > s.window_pos) {
            piece = distance - s.window_pos;
            if (piece > length) piece = length;
            std::memset(decode_window + s.window_pos, 0, piece);
        } else {
            const uint32_t source = (s.window_pos - distance) & WINDOW_MASK;
            const uint32_t furthest = source > s.window_pos ? source : s.window_pos;
            piece = WINDOW_SIZE - furthest;
            if (piece > length) piece = length;
            if (source < s.window_pos && s.window_pos - source < piece) {
                // Overlapping: byte by byte repeats the latest bytes.
                uint8_t *to = decode_window + s.window_pos;
                const uint8_t *from = decode_window + source;
                for (uint32_t i = 0; i < piece; ++i) to[i] = from[i];
            } else {
                std::memcpy(decode_window + s.window_pos, decode_window + source, piece);
            }
        }
        s.window_pos += piece;
        length -= piece;
        if (s.window_pos == WINDOW_SIZE) {
            flush_output(decode_window, WINDOW_SIZE, false);
            s.before_first_flush = false;
            s.window_pos = 0;
        }
    }
}

struct Trees {
    CodeEntry *literal = nullptr, *length = nullptr, *distance = nullptr;
    int literal_bits = 0, length_bits = 0, distance_bits = 0;
    bool literal_tree = false;  // literals are tree codes, not plain bytes
    int low_distance_bits = 6;
    ~Trees() {
        release_code_table(literal);
        release_code_table(length);
        release_code_table(distance);
    }
};

// One item: a literal byte, or a match of `length` bytes from `distance`
// back.
struct Item {
    bool is_literal;
    uint8_t literal;
    uint32_t distance, length;
};

// Decodes one item; false for a tree pattern without a symbol.  Held as
// for decode_tree.
template <bool Held>
inline bool decode_item(ExplodeState &s, const Trees &trees, Item &item) {
    if (!Held) need_bits(s, 1);
    item.is_literal = (s.bit_buffer & 1) != 0;
    drop_bits(s, 1);
    if (item.is_literal) {
        if (trees.literal_tree) {
            const CodeEntry *e = decode_tree<Held>(s, trees.literal, trees.literal_bits);
            if (e == nullptr) return false;
            item.literal = static_cast<uint8_t>(e->value);
        } else {
            if (!Held) need_bits(s, 8);
            item.literal = static_cast<uint8_t>(s.bit_buffer);
            drop_bits(s, 8);
        }
        return true;
    }
    if (!Held) need_bits(s, trees.low_distance_bits);
    const uint32_t low = s.bit_buffer & bit_mask[trees.low_distance_bits];
    drop_bits(s, trees.low_distance_bits);
    const CodeEntry *e = decode_tree<Held>(s, trees.distance, trees.distance_bits);
    if (e == nullptr) return false;
    item.distance = low + e->value;
    e = decode_tree<Held>(s, trees.length, trees.length_bits);
    if (e == nullptr) return false;
    item.length = e->value;
    if (e->op != 0) {
        if (!Held) need_bits(s, 8);
        item.length += s.bit_buffer & 0xff;
        drop_bits(s, 8);
    }
    return true;
}

}  // namespace

// Reads the run-length description of n code lengths.  0, or 4 when the
// description does not give exactly n lengths.
int read_tree_lengths(uint32_t *lengths, unsigned n);

int read_tree_lengths(uint32_t *lengths, unsigned n) {
    // Past the member's end the first byte is -1: a description of
    // "0 bytes", read without limit until the tree overflows.
    const int first = member_byte();
    int64_t description_bytes = first + 1;
    if (description_bytes == 0) description_bytes = INT64_MAX;
    unsigned filled = 0;
    for (int64_t i = 0; i < description_bytes; ++i) {
        const int b = member_byte();
        const uint32_t length = static_cast<uint32_t>(b & 0x0f) + 1;
        const unsigned run = static_cast<unsigned>((b >> 4) & 0x0f) + 1;
        if (filled + run > n) return 4;
        for (unsigned k = 0; k < run; ++k) lengths[filled++] = length;
    }
    return filled == n ? 0 : 4;
}

namespace {

// Reads one tree's lengths and builds it.  0, or the description's or the
// build's nonzero result (an incomplete tree is refused).
int read_tree(unsigned n, const uint16_t *bases, int requested_bits, CodeEntry **table, int *bits) {
    const int described = read_tree_lengths(explode_lengths, n);
    if (described != 0) return described;
    *bits = requested_bits;
    const unsigned simple = bases == nullptr ? n : 0;
    const int built = build_code_table(explode_lengths, n, simple, bases, symbol_tables.length_extra, table, bits);
    if (built == 1) {
        release_code_table(*table);
        *table = nullptr;
    }
    return built;
}

}  // namespace

int explode() {
    const bool literal_tree = (local_header.gp_flags & GPF_LITERAL_TREE) != 0;
    const bool large_window = (local_header.gp_flags & GPF_8K_WINDOW) != 0;
    const int low_distance_bits = large_window ? 7 : 6;
    const int distance_request =
        compressed_left > LARGE_MEMBER_BYTES ? DISTANCE_LOOKUP_BITS_LARGE : DISTANCE_LOOKUP_BITS;

    Trees trees;
    int r;
    if (literal_tree) {
        r = read_tree(256, nullptr, LITERAL_LOOKUP_BITS, &trees.literal, &trees.literal_bits);
        if (r != 0) return r;
    }
    r = read_tree(64, literal_tree ? symbol_tables.length_base_3 : symbol_tables.length_base_2,
                  LENGTH_LOOKUP_BITS, &trees.length, &trees.length_bits);
    if (r != 0) return r;
    r = read_tree(64, large_window ? symbol_tables.distance_base_8k : symbol_tables.distance_base_4k,
                  distance_request, &trees.distance, &trees.distance_bits);
    if (r != 0) return r;
    // A tree whose every length is 0 cannot come from a description (each
    // run gives lengths of at least 1), so the three tables exist here.

    trees.literal_tree = literal_tree;
    trees.low_distance_bits = low_distance_bits;
    ExplodeState s{0, 0, 0, true, 0};
    int64_t remaining = expected_size;
    Item item;
    while (remaining > 0) {
        // The fast loop: while the member and the input buffer hold 8 more
        // bytes and the window has room for the longest match, one refill
        // serves a whole item and nothing is handed on in its middle.
        while (remaining > 0 && compressed_left >= 8 && input_buffer.in_count >= 8 &&
               s.window_pos <= WINDOW_SIZE - FAST_WINDOW_ROOM) {
            need_bits(s, ITEM_BITS);
            if (!decode_item<true>(s, trees, item)) return 1;
            if (item.is_literal) {
                decode_window[s.window_pos++] = item.literal;
                --remaining;
                continue;
            }
            const uint32_t distance = item.distance, length = item.length;
            remaining -= length;
            if (distance > s.window_pos) {
                copy_match(s, distance, length);  // zeros before the start, or wrapping
                continue;
            }
            uint8_t *to = decode_window + s.window_pos;
            const uint8_t *from = to - distance;
            if (distance >= 8) {
                // Eight bytes at a time: each piece's source is already
                // written, and up to 7 bytes past the match are overwritten
                // (the window's room allows for them).
                for (uint32_t i = 0; i < length; i += 8) std::memcpy(to + i, from + i, 8);
            } else {
                for (uint32_t i = 0; i < length; ++i) to[i] = from[i];
            }
            s.window_pos += length;
        }
        if (remaining <= 0) break;

        if (compressed_left < -EXPLODE_OVERRUN_LIMIT || s.filler_bytes > EXPLODE_OVERRUN_LIMIT) break;
        if (!decode_item<false>(s, trees, item)) return 1;
        if (item.is_literal) {
            put_window_byte(s, item.literal);
            --remaining;
        } else {
            remaining -= item.length;
            copy_match(s, item.distance, item.length);
        }
    }
    flush_output(decode_window, s.window_pos, false);

    // Whole bytes still in the bit buffer were fetched but not used.
    const int64_t unused = compressed_left + s.bits_held / 8;
    if (unused != 0) {
        explode_bytes_used = static_cast<int64_t>(local_header.csize) - compressed_left - s.bits_held / 8;
        return 5;
    }
    return 0;
}

}  // namespace corvix
