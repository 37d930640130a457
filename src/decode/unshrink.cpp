// Unshrink: the decoder of shrunk members, and the bit reader that it
// shares with unreduce.
//
// Shrinking is LZW with codes of 9 to 13 bits.  Codes 0-255 are the bytes;
// every code after the first defines a new code as the previous code's
// string followed by the first byte of this code's string.  Code 256 is a
// control code: the next code says 1 (one bit wider codes) or 2 (partial
// clear: every code that is a leaf of the code tree becomes free again).
// New codes take the lowest free node above the last one assigned, and
// after a partial clear the lowest free node from 257 up.
//
// The code table is a tree of nodes with parent, sibling and first-child
// links, so that a partial clear is one walk over the tree.  A string is
// produced by walking parent links from its node back to the root, writing
// the bytes backwards into the first 8192 bytes of decode_window; output is
// collected in conversion_buffer and handed on in 65536-byte chunks.
//
// Damaged data (a code size beyond 13 bits, no free node for a new code, a
// parent chain that does not end at the root within the 8192-byte stack)
// stops decoding: what was decoded is handed on and RC_ERR is returned.
#include <cstdlib>
#include <cstring>

#include "decode/decode.h"

namespace corvix {

BitReader bit_reader;

namespace {

// The next n bits (1..16), oldest first.  bitreader_ended is set when a
// refill found no byte at all; the count then goes negative, and a negative
// count (compared as unsigned) takes no more input.
inline uint32_t take_bits(BitReader &r, int n) {
    if (n > r.bitreader_count) {
        r.bitreader_ended = true;
        while (static_cast<uint32_t>(r.bitreader_count) <= 24) {
            const int b = member_byte();
            if (b < 0) break;
            r.bitreader_buffer |= static_cast<uint32_t>(b) << r.bitreader_count;
            r.bitreader_count += 8;
            r.bitreader_ended = false;
        }
    }
    const uint32_t bits = r.bitreader_buffer & bit_mask[n];
    r.bitreader_buffer >>= n;
    r.bitreader_count -= n;
    return bits;
}

constexpr int MIN_CODE_BITS = 9;
constexpr int MAX_CODE_BITS = 13;
constexpr unsigned NODE_COUNT = 1u << MAX_CODE_BITS;  // 8192
constexpr uint16_t CODE_ROOT = 256;
constexpr uint16_t NO_NODE = 0xffff;
constexpr uint32_t STACK_TOP = NODE_COUNT - 1;  // last byte of the string stack
static_assert(NODE_COUNT <= WINDOW_SIZE, "the string stack lives in decode_window");

// Node n is code n.  A free node has parent NO_NODE; a free node that was
// given a child carries CODE_ROOT in `sibling` as a mark and keeps that
// child when it is assigned.
struct CodeNode {
    uint16_t parent;
    uint16_t sibling;
    uint16_t first_child;
    uint8_t value;
};

struct UnshrinkWork {
    CodeNode nodes[NODE_COUNT];
    uint16_t prune_stack[NODE_COUNT];  // nodes whose child lists await pruning
};

// Output collected in conversion_buffer.
struct OutputChunk {
    uint8_t *start;
    uint32_t count;
};

inline void emit(OutputChunk &out, const uint8_t *bytes, uint32_t n) {
    while (n > 0) {
        uint32_t piece = UNSHRINK_CHUNK - out.count;
        if (piece > n) piece = n;
        std::memcpy(out.start + out.count, bytes, piece);
        out.count += piece;
        bytes += piece;
        n -= piece;
        if (out.count == UNSHRINK_CHUNK) {
            flush_output(out.start, UNSHRINK_CHUNK, true);
            out.count = 0;
        }
    }
}

// Emits a string from the stack: short strings with one fixed-size copy
// (the stack lies inside decode_window, and the chunk's buffer has a byte
// to spare past UNSHRINK_CHUNK, so 16 bytes can be read and written).
inline void emit_string(OutputChunk &out, const uint8_t *bytes, uint32_t n) {
    static_assert(NODE_COUNT + 16 <= WINDOW_SIZE, "a 16-byte read from the stack stays in decode_window");
    if (n <= 16 && out.count + 16 < UNSHRINK_CHUNK) {
        std::memcpy(out.start + out.count, bytes, 16);
        out.count += n;
        return;
    }
    emit(out, bytes, n);
}

// Frees every node above 256 that is a leaf of the tree hanging from the
// literals; a node with children is kept even when all its children go.
// Only nodes reachable from the literals are visited, and that part of the
// tree has no cycles (a node joins it only while it is in no list), so each
// node is pushed at most once.  False if the stack would overflow anyway.
bool partial_clear(UnshrinkWork &work) {
    CodeNode *nodes = work.nodes;
    unsigned depth = 0;
    for (uint16_t n = 0; n < 256; ++n)
        if (nodes[n].first_child != NO_NODE) work.prune_stack[depth++] = n;
    while (depth > 0) {
        const uint16_t p = work.prune_stack[--depth];
        uint16_t last_kept = NO_NODE;
        uint16_t c = nodes[p].first_child;
        while (c != NO_NODE) {
            const uint16_t next = nodes[c].sibling;
            if (nodes[c].first_child != NO_NODE || c <= CODE_ROOT) {
                if (nodes[c].first_child != NO_NODE) {
                    if (depth == NODE_COUNT) return false;
                    work.prune_stack[depth++] = c;
                }
                last_kept = c;
            } else {
                if (last_kept == NO_NODE)
                    nodes[p].first_child = next;
                else
                    nodes[last_kept].sibling = next;
                nodes[c].parent = NO_NODE;
            }
            c = next;
        }
    }
    return true;
}

}  // namespace

uint32_t read_bits(int n) { return take_bits(bit_reader, n); }

int unshrink() {
    auto *work = static_cast<UnshrinkWork *>(std::malloc(sizeof(UnshrinkWork)));
    if (work == nullptr) return RC_MEM3;
    if (current_entry != nullptr && current_entry->convert_text &&
        output_sink.unshrink_conversion_buffer == nullptr) {
        output_sink.unshrink_conversion_buffer = static_cast<uint8_t *>(std::malloc(UNSHRINK_CONVERSION_SIZE));
        if (output_sink.unshrink_conversion_buffer == nullptr) {
            std::free(work);
            return RC_MEM3;
        }
    }

    CodeNode *nodes = work->nodes;
    for (unsigned n = 0; n < NODE_COUNT; ++n) nodes[n] = CodeNode{NO_NODE, NO_NODE, NO_NODE, 0};
    for (unsigned n = 0; n < 256; ++n)
        nodes[n] = CodeNode{CODE_ROOT, static_cast<uint16_t>(n == 255 ? NO_NODE : n + 1), NO_NODE,
                            static_cast<uint8_t>(n)};

    BitReader r = bit_reader;
    OutputChunk out{output_sink.conversion_buffer, 0};
    output_sink.out_ptr = out.start;
    uint8_t *const stack = decode_window;
    unsigned free_cursor = CODE_ROOT;
    int code_bits = MIN_CODE_BITS;
    int result = RC_OK;

    uint32_t old_code = take_bits(r, MIN_CODE_BITS);
    if (!r.bitreader_ended) {
        const uint8_t first = static_cast<uint8_t>(old_code);
        emit(out, &first, 1);
    }
    for (;;) {
        const uint32_t code = take_bits(r, code_bits);
        if (r.bitreader_ended) break;
        if (code == CODE_ROOT) {
            const uint32_t sub = take_bits(r, code_bits);
            if (r.bitreader_ended) break;
            if (sub == 1) {
                if (++code_bits > MAX_CODE_BITS) {
                    result = RC_ERR;
                    break;
                }
            } else if (sub == 2) {
                if (!partial_clear(*work)) {
                    result = RC_ERR;
                    break;
                }
                free_cursor = CODE_ROOT;
            }
            continue;
        }

        // A free code is the one this step defines: the previous string
        // followed by its own first byte, which goes in the stack's last slot.
        const bool defining = nodes[code].parent == NO_NODE;
        uint32_t pos = defining ? STACK_TOP - 1 : STACK_TOP;
        uint32_t node = defining ? old_code : code;
        bool reached_root = false;
        for (;;) {
            stack[pos] = nodes[node].value;
            const uint16_t parent = nodes[node].parent;
            if (parent == CODE_ROOT) {
                reached_root = true;
                break;
            }
            if (parent == NO_NODE || pos == 0) break;
            --pos;
            node = parent;
        }
        if (!reached_root) {
            result = RC_ERR;
            break;
        }
        const uint8_t first_byte = stack[pos];
        if (defining) stack[STACK_TOP] = first_byte;
        emit_string(out, stack + pos, STACK_TOP + 1 - pos);

        unsigned fresh = free_cursor + 1;
        while (fresh < NODE_COUNT && nodes[fresh].parent != NO_NODE) ++fresh;
        if (fresh == NODE_COUNT) {
            result = RC_ERR;
            break;
        }
        free_cursor = fresh;

        // Link the new node under the previous code's node.  Children are
        // put at the front of the list: their order never matters, and this
        // keeps linking constant-time.
        const uint16_t p = static_cast<uint16_t>(old_code);
        if (nodes[p].first_child == NO_NODE && nodes[p].parent == NO_NODE) nodes[p].sibling = CODE_ROOT;
        CodeNode &n = nodes[fresh];
        if (n.sibling != CODE_ROOT) n.first_child = NO_NODE;
        n.value = first_byte;
        n.parent = p;
        n.sibling = nodes[p].first_child;
        nodes[p].first_child = static_cast<uint16_t>(fresh);

        old_code = code;
    }

    if (out.count != 0) flush_output(out.start, out.count, true);
    output_sink.out_ptr = out.start + out.count;
    output_sink.out_count = out.count;
    bit_reader = r;
    std::free(work);
    return result;
}

}  // namespace corvix
