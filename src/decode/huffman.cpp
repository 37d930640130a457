// Prefix-code tables for inflate and explode.
//
// A code arrives as one length per symbol; the codes themselves are the
// canonical ones (shorter first, equal lengths in symbol order).  Input
// bits come least-significant first while a code is sent top bit first, so
// a table is indexed by the code with its bits reversed.  The builder walks
// the codes in canonical order with a bit-reversed counter and fills a root
// table indexed by the first few bits; a code longer than the root width
// goes through a link entry into a sub-table indexed by the following bits.
// A code shorter than its table's width is replicated into every slot that
// begins with it, so each level costs one look-up.
//
// Patterns that no code covers ("spare" patterns of an incomplete code) are
// counted as extra codes of the longest length and get OP_INVALID entries,
// so every slot of every table is written.
//
// Memory: each table is one allocation with a hidden entry in front of
// entry 0 whose `next` points at entry 0 of the table allocated after it.
// The handle is entry 0 of the root table; releasing follows that chain.
#include <cstdlib>

#include "decode/decode.h"

namespace corvix {

const uint16_t bit_mask[17] = {0x0000, 0x0001, 0x0003, 0x0007, 0x000f, 0x001f, 0x003f, 0x007f, 0x00ff,
                               0x01ff, 0x03ff, 0x07ff, 0x0fff, 0x1fff, 0x3fff, 0x7fff, 0xffff};

namespace {

constexpr int MAX_CODE_BITS = 16;
constexpr unsigned MAX_SYMBOLS = 288;

}  // namespace

// One table of 2^width slots, or null.  With a budget, the allocation
// fails once the budget is used up.
static CodeEntry *allocate_table(int width, int *budget) {
    if (budget != nullptr) {
        if (*budget <= 0) return nullptr;
        --*budget;
    }
    // One hidden chain entry in front of the 2^width slots.
    auto *block = static_cast<CodeEntry *>(std::malloc(((size_t{1} << width) + 1) * sizeof(CodeEntry)));
    if (block == nullptr) return nullptr;
    block[0].op = 0;
    block[0].bits = 0;
    block[0].next = nullptr;
    return block + 1;
}

void release_code_table(CodeEntry *table) {
    while (table != nullptr) {
        CodeEntry *hidden = table - 1;
        CodeEntry *following = hidden->next;
        std::free(hidden);
        table = following;
    }
}

TableBuild build_code_table(const uint32_t *lengths, unsigned count, unsigned simple_count,
                            const uint16_t *bases, const uint16_t *extras, CodeEntry **table,
                            int *lookup_bits, int *allocation_budget) {
    // The end-of-block code's length caps a table that would straddle it,
    // so that inflate finds the end of a block in the table that holds it.
    const int eob_len = count > 256 ? static_cast<int>(lengths[256]) : MAX_CODE_BITS;

    unsigned per_length[MAX_CODE_BITS + 1] = {};
    for (unsigned s = 0; s < count; ++s) ++per_length[lengths[s]];
    if (per_length[0] == count) {
        *table = nullptr;
        *lookup_bits = 0;
        return TableBuild::complete;
    }

    int min_len = 1;
    while (per_length[min_len] == 0) ++min_len;
    int max_len = MAX_CODE_BITS;
    while (per_length[max_len] == 0) --max_len;
    int root_request = *lookup_bits;
    if (root_request < min_len) root_request = min_len;
    if (root_request > max_len) root_request = max_len;

    // Code space: `left` ends as the number of spare max_len-bit patterns.
    int left = 1 << min_len;
    for (int len = min_len; len < max_len; ++len) {
        left -= static_cast<int>(per_length[len]);
        if (left < 0) return TableBuild::oversubscribed;
        left <<= 1;
    }
    left -= static_cast<int>(per_length[max_len]);
    if (left < 0) return TableBuild::oversubscribed;

    // Symbols with a code, by length and then by symbol number.
    uint16_t sorted[MAX_SYMBOLS];
    unsigned position[MAX_CODE_BITS + 2];
    position[1] = 0;
    for (int len = 1; len <= MAX_CODE_BITS; ++len) position[len + 1] = position[len] + per_length[len];
    const unsigned symbols_with_code = position[MAX_CODE_BITS + 1];
    for (unsigned s = 0; s < count; ++s)
        if (lengths[s] != 0) sorted[position[lengths[s]]++] = static_cast<uint16_t>(s);
    per_length[max_len] += static_cast<unsigned>(left);  // the spare patterns get entries too

    struct Level {
        CodeEntry *table;
        int width;
        unsigned pattern;  // low bits of `code` when the table was opened
    };
    Level levels[MAX_CODE_BITS + 1];
    int top = -1;           // index of the current level, -1 while none is open
    int w = 0;              // bits consumed by the levels above the current table
    unsigned code = 0;      // next code, bit-reversed (its table index)
    unsigned next_symbol = 0;
    CodeEntry *root = nullptr;
    CodeEntry *last_table = nullptr;

    for (int k = min_len; k <= max_len; ++k) {
        for (int a = static_cast<int>(per_length[k]) - 1; a >= 0; --a) {
            while (top < 0 || k > w + levels[top].width) {
                if (top >= 0) w += levels[top].width;
                const int z = max_len - w < root_request ? max_len - w : root_request;
                int j = k - w;
                if ((1u << j) > static_cast<unsigned>(a) + 1) {
                    // Widen while the codes of the next lengths fill the
                    // extra room; the first step is taken unconditionally.
                    unsigned room = (1u << j) - (static_cast<unsigned>(a) + 1);
                    ++j;
                    int len = k;
                    while (j < z) {
                        ++len;
                        room <<= 1;
                        if (room <= per_length[len]) break;
                        room -= per_length[len];
                        ++j;
                    }
                }
                if (w < eob_len && w + j > eob_len) j = eob_len - w;

                CodeEntry *fresh = allocate_table(j, allocation_budget);
                if (fresh == nullptr) {
                    release_code_table(root);
                    return TableBuild::no_memory;
                }
                if (last_table == nullptr)
                    root = fresh;
                else
                    (last_table - 1)->next = fresh;
                last_table = fresh;

                unsigned pattern = 0;
                if (top >= 0) {
                    pattern = code;
                    const int parent_width = levels[top].width;
                    CodeEntry &link = levels[top].table[(code & ((1u << w) - 1)) >> (w - parent_width)];
                    link.op = static_cast<uint8_t>(16 + j);
                    link.bits = static_cast<uint8_t>(parent_width);
                    link.next = fresh;
                }
                ++top;
                levels[top] = Level{fresh, j, pattern};
            }

            CodeEntry entry;
            entry.bits = static_cast<uint8_t>(k - w);
            entry.value = 0;
            if (next_symbol >= symbols_with_code) {
                entry.op = OP_INVALID;
            } else {
                const unsigned s = sorted[next_symbol++];
                if (s < simple_count) {
                    entry.value = static_cast<uint16_t>(s);
                    entry.op = s < 256 ? OP_LITERAL : OP_END_OF_BLOCK;
                } else {
                    entry.value = bases[s - simple_count];
                    entry.op = static_cast<uint8_t>(extras[s - simple_count] & 0xff);
                }
            }

            const unsigned table_size = 1u << levels[top].width;
            const unsigned step = 1u << (k - w);
            for (unsigned index = code >> w; index < table_size; index += step) levels[top].table[index] = entry;

            // Advance the reversed k-bit counter from its top bit.
            unsigned bit = 1u << (k - 1);
            while (code & bit) {
                code ^= bit;
                bit >>= 1;
            }
            code ^= bit;

            while ((code & ((1u << w) - 1)) != levels[top].pattern) {
                --top;
                w -= levels[top].width;
            }
        }
    }

    *table = root;
    *lookup_bits = levels[0].width;
    return (left != 0 && max_len != 1) ? TableBuild::incomplete : TableBuild::complete;
}

}  // namespace corvix
