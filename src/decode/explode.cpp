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
#include <cstring>

#include "decode/bits.h"
#include "decode/decoders.h"
#include "decode/window.h"

namespace corvix {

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

// The most bits one item takes (a flag, 7 low distance bits, two tree codes
// of up to 16 bits and a length byte), and the window room the fast loop
// keeps for the longest match (3 + 63 + 255) and an 8-byte copy's overrun.
constexpr int ITEM_BITS = 1 + 7 + 16 + 16 + 8;
constexpr uint32_t FAST_WINDOW_ROOM = 3 + 63 + 255 + 8;
static_assert((WINDOW_SIZE & (WINDOW_SIZE - 1)) == 0, "the window wraps with a mask");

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

constexpr uint8_t FILLER = 0xFF;  // past the member's end every bit is 1

// The bits an item needs, past the member's end as filler.  While the member
// has 8 bytes in hand, as many whole bytes as fit are taken at once; the
// byte count comes out the same, since whole bytes left in the buffer are
// counted as unused.
inline void need_bits(BitReader &bits, int n) {
    if (bits.bitsleft >= n) return;
    if (bits.word_in_hand())
        bits.refill_word();
    else
        bits.fill_to(n, FILLER);
}

// Decodes one complemented tree code.  Returns the entry, or null for a
// pattern without a symbol.  With Held the bits are already there (the
// fast loop holds enough for a whole item); otherwise each step takes what
// it needs.
template <bool Held>
inline const CodeEntry *decode_tree(BitReader &bits, const CodeEntry *table, int root_bits) {
    if (!Held) need_bits(bits, root_bits);
    const CodeEntry *e = &table[~bits.bitbuf & bit_mask[root_bits]];
    while (e->op > OP_LITERAL) {
        if (e->op == OP_INVALID) return nullptr;
        bits.drop(e->bits);
        const int width = e->op - 16;
        if (!Held) need_bits(bits, width);
        e = &e->next[~bits.bitbuf & bit_mask[width]];
    }
    bits.drop(e->bits);
    return e;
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
inline bool decode_item(BitReader &bits, const Trees &trees, Item &item) {
    if (!Held) need_bits(bits, 1);
    item.is_literal = (bits.bitbuf & 1) != 0;
    bits.drop(1);
    if (item.is_literal) {
        if (trees.literal_tree) {
            const CodeEntry *e = decode_tree<Held>(bits, trees.literal, trees.literal_bits);
            if (e == nullptr) return false;
            item.literal = static_cast<uint8_t>(e->value);
        } else {
            if (!Held) need_bits(bits, 8);
            item.literal = static_cast<uint8_t>(bits.bitbuf);
            bits.drop(8);
        }
        return true;
    }
    if (!Held) need_bits(bits, trees.low_distance_bits);
    const uint32_t low = bits.bitbuf & bit_mask[trees.low_distance_bits];
    bits.drop(trees.low_distance_bits);
    const CodeEntry *e = decode_tree<Held>(bits, trees.distance, trees.distance_bits);
    if (e == nullptr) return false;
    item.distance = low + e->value;
    e = decode_tree<Held>(bits, trees.length, trees.length_bits);
    if (e == nullptr) return false;
    item.length = e->value;
    if (e->op != 0) {
        if (!Held) need_bits(bits, 8);
        item.length += bits.bitbuf & 0xff;
        bits.drop(8);
    }
    return true;
}

// Reads the run-length description of n code lengths.  false when the
// description does not give exactly n lengths.
bool read_tree_lengths(DecodeStream &in, uint32_t *lengths, unsigned n) {
    // Past the member's end the first byte is -1: a description of
    // "0 bytes", read without limit until the tree overflows.
    const int first = in.byte();
    int64_t description_bytes = first + 1;
    if (description_bytes == 0) description_bytes = INT64_MAX;
    unsigned filled = 0;
    for (int64_t i = 0; i < description_bytes; ++i) {
        const int b = in.byte();
        const uint32_t length = static_cast<uint32_t>(b & 0x0f) + 1;
        const unsigned run = static_cast<unsigned>((b >> 4) & 0x0f) + 1;
        if (filled + run > n) return false;
        for (unsigned k = 0; k < run; ++k) lengths[filled++] = length;
    }
    return filled == n;
}

// Reads one tree's lengths and builds it.  An incomplete tree is refused.
DecodeResult read_tree(DecodeStream &in, unsigned n, const uint16_t *bases, int requested_bits, CodeEntry **table,
                       int *bits) {
    uint32_t lengths[256];
    if (!read_tree_lengths(in, lengths, n)) return DecodeResult::bad_tree;
    *bits = requested_bits;
    const unsigned simple = bases == nullptr ? n : 0;
    switch (build_code_table(lengths, n, simple, bases, symbol_tables.length_extra, table, bits, in.work->table_budget)) {
    case TableBuild::complete: return DecodeResult::ok;
    case TableBuild::incomplete:
        release_code_table(*table);
        *table = nullptr;
        return DecodeResult::bad_data;
    case TableBuild::oversubscribed: return DecodeResult::bad_code;
    case TableBuild::no_memory: break;
    }
    return DecodeResult::no_memory;
}

}  // namespace

DecodeResult explode(DecodeStream &in, void *) {
    const bool literal_tree = (in.flags & GPF_LITERAL_TREE) != 0;
    const bool large_window = (in.flags & GPF_8K_WINDOW) != 0;
    const int low_distance_bits = large_window ? 7 : 6;
    const int distance_request = in.left() > LARGE_MEMBER_BYTES ? DISTANCE_LOOKUP_BITS_LARGE : DISTANCE_LOOKUP_BITS;

    Trees trees;
    DecodeResult r;
    if (literal_tree) {
        r = read_tree(in, 256, nullptr, LITERAL_LOOKUP_BITS, &trees.literal, &trees.literal_bits);
        if (r != DecodeResult::ok) return r;
    }
    r = read_tree(in, 64, literal_tree ? symbol_tables.length_base_3 : symbol_tables.length_base_2,
                  LENGTH_LOOKUP_BITS, &trees.length, &trees.length_bits);
    if (r != DecodeResult::ok) return r;
    r = read_tree(in, 64, large_window ? symbol_tables.distance_base_8k : symbol_tables.distance_base_4k,
                  distance_request, &trees.distance, &trees.distance_bits);
    if (r != DecodeResult::ok) return r;
    // A tree whose every length is 0 cannot come from a description (each
    // run gives lengths of at least 1), so the three tables exist here.

    trees.literal_tree = literal_tree;
    trees.low_distance_bits = low_distance_bits;
    BitReader bits(in);
    OutputWindow out(in.work->window, WINDOW_SIZE, in.sink);
    uint8_t *const window = out.window;
    int64_t remaining = static_cast<int64_t>(in.expected_size);
    Item item;
    while (remaining > 0 && !out.stopped) {
        // The fast loop: while the member has 8 more bytes in hand and the
        // window has room for the longest match, one refill serves a whole
        // item and nothing is handed on in its middle.
        while (remaining > 0 && bits.word_in_hand() && out.pos <= WINDOW_SIZE - FAST_WINDOW_ROOM) {
            need_bits(bits, ITEM_BITS);
            if (!decode_item<true>(bits, trees, item)) return DecodeResult::bad_data;
            if (item.is_literal) {
                window[out.pos++] = item.literal;
                --remaining;
                continue;
            }
            const uint32_t distance = item.distance, length = item.length;
            remaining -= length;
            if (distance > out.pos) {
                out.copy_match(distance, length);  // zeros before the start, or wrapping
                continue;
            }
            uint8_t *to = window + out.pos;
            const uint8_t *from = to - distance;
            if (distance >= 8) {
                // Eight bytes at a time: each piece's source is already
                // written, and up to 7 bytes past the match are overwritten
                // (the window's room allows for them).
                for (uint32_t i = 0; i < length; i += 8) std::memcpy(to + i, from + i, 8);
            } else {
                for (uint32_t i = 0; i < length; ++i) to[i] = from[i];
            }
            out.pos += length;
        }
        if (remaining <= 0) break;

        if (in.left() < -EXPLODE_OVERRUN_LIMIT || bits.filler_bytes > EXPLODE_OVERRUN_LIMIT) break;
        if (!decode_item<false>(bits, trees, item)) return DecodeResult::bad_data;
        if (item.is_literal) {
            out.put(item.literal);
            --remaining;
        } else {
            remaining -= item.length;
            out.copy_match(item.distance, item.length);
        }
    }
    out.finish();
    if (out.stopped) return DecodeResult::stopped;

    // Whole bytes still in the bit buffer were fetched but not used.
    const int64_t unused = in.left() + bits.bitsleft / 8;
    if (unused != 0) {
        in.bytes_used = static_cast<int64_t>(in.compressed_size) - unused;
        return DecodeResult::wrong_size;
    }
    return DecodeResult::ok;
}

}  // namespace corvix
