// Unshrink: the decoder of shrunk members.
//
// Shrinking is LZW with codes of 9 to 13 bits.  Codes 0-255 are the bytes;
// every code after the first defines a new code as the previous code's
// string followed by the first byte of this code's string.  Code 256 is a
// control code: the next code says 1 (one bit wider codes) or 2 (partial
// clear: every code that is a leaf of the code tree becomes free again).
// New codes take the lowest free node above the last one assigned, and
// after a partial clear the lowest free node from 257 up.
//
// The code table is a tree of nodes with parent links and child counts; a
// partial clear judges every node in a few passes over the table (in one
// while no code was ever linked under a free one).  A string is
// copied from where it last appeared in the output, which is kept in a
// history buffer; failing that, it is produced by walking parent links from
// its node back to the root, writing the bytes backwards into a stack in the
// first 8192 bytes of the work space's window.  Output is handed on from the history
// in 65536-byte chunks.
//
// Damaged data (a code size beyond 13 bits, no free node for a new code, a
// parent chain that does not end at the root within the 8192-byte stack)
// stops decoding: what was decoded is handed on and the data is reported
// as bad.
#include <cstdlib>
#include <cstring>

#include "decode/bits.h"
#include "decode/decoders.h"

namespace corvix {

namespace {

constexpr int MIN_CODE_BITS = 9;
constexpr int MAX_CODE_BITS = 13;
constexpr unsigned NODE_COUNT = 1u << MAX_CODE_BITS;  // 8192
constexpr uint16_t CODE_ROOT = 256;
constexpr uint16_t NO_NODE = 0xffff;
constexpr uint32_t STACK_TOP = NODE_COUNT - 1;  // last byte of the string stack
static_assert(NODE_COUNT <= WINDOW_SIZE, "the string stack lives in the window");

// Where a node's string can be copied from in the output history.  Each new
// code's string is the previous code's string and the byte that follows it,
// so it lies in the output already, at the previous string's position.
// POS_NONE: not in the history (never recorded, or moved out of it).
// POS_UNSTABLE: the node was linked under a free node, so its string can
// change when that node is assigned; it is always walked.
constexpr uint32_t POS_NONE = 0xfffffffe;
constexpr uint32_t POS_UNSTABLE = 0xffffffff;

// Node n is code n.  A free node has parent NO_NODE.  A free node can be
// given children (damaged data links under a code a clear has just freed);
// it keeps them when it is assigned.  string_length is the length of the
// node's string as it was when the node was assigned.  What a code needs is
// kept together, so that one cache line usually brings it all.
struct CodeNode {
    uint32_t string_pos;
    uint16_t parent;
    uint16_t child_count;
    uint16_t string_length;
    uint8_t value;
};

// Output is handed on in pieces of this size.
constexpr uint32_t UNSHRINK_CHUNK = 65536;

// The output is decoded into a history buffer and handed on from there in
// UNSHRINK_CHUNK pieces.  When it reaches HISTORY_LIMIT, all but the last
// HISTORY_KEEP bytes are dropped.  A string is at most NODE_COUNT bytes, and
// string copies write up to 16 bytes past their end.
constexpr uint32_t HISTORY_LIMIT = 1u << 18;
constexpr uint32_t HISTORY_KEEP = 1u << 17;
constexpr uint32_t HISTORY_SIZE = HISTORY_LIMIT + NODE_COUNT + 32;
static_assert(HISTORY_KEEP >= UNSHRINK_CHUNK + NODE_COUNT, "unflushed output and the last string are kept");

}  // namespace

struct UnshrinkWork {
    CodeNode nodes[NODE_COUNT];
    uint8_t reach[NODE_COUNT];        // partial clear: reached from the literals?
    uint16_t clear_list[NODE_COUNT];  // partial clear: a parent path, then the nodes to free
    uint8_t history[HISTORY_SIZE];
};

namespace {

// Copies n bytes of earlier output to dest, 16 at a time.  The source ends
// at or before dest, so every byte that matters is read before the copy can
// overwrite it; up to 15 bytes past dest + n are overwritten.
inline void copy_string(uint8_t *dest, const uint8_t *source, uint32_t n) {
    for (uint32_t i = 0; i < n; i += 16) std::memmove(dest + i, source + i, 16);
}

enum : uint8_t { UNKNOWN, REACHED, NOT_REACHED, ON_PATH };

// Sets reach[c] for every node up to `top`: REACHED when its parent links
// lead to the literals, NOT_REACHED when they lead to a free node or loop.
// Most parents come before their children (only codes reused after a clear
// can have later parents), and those are judged by the time their children
// are; the others are found by climbing parent links to a node already
// judged.  Every node is climbed through once.
void judge_reach(UnshrinkWork &work, uint32_t top) {
    const CodeNode *const nodes = work.nodes;
    uint8_t *const reach = work.reach;
    uint16_t *const path = work.clear_list;
    std::memset(reach, REACHED, 256);
    std::memset(reach + 256, UNKNOWN, top + 1 - 256);
    for (uint32_t c = 257; c <= top; ++c) {
        const uint16_t parent = nodes[c].parent;
        if (parent < c) {
            reach[c] = reach[parent] == REACHED ? REACHED : NOT_REACHED;
            continue;
        }
        if (reach[c] != UNKNOWN) continue;
        unsigned depth = 0;
        uint32_t n = c;
        uint8_t verdict;
        for (;;) {
            const uint8_t known = reach[n];
            if (known == REACHED || known == NOT_REACHED) {
                verdict = known;
                break;
            }
            if (known == ON_PATH || nodes[n].parent == NO_NODE) {
                verdict = NOT_REACHED;
                break;
            }
            reach[n] = ON_PATH;
            path[depth++] = static_cast<uint16_t>(n);
            n = nodes[n].parent;
        }
        while (depth > 0) reach[path[--depth]] = verdict;
    }
}

// Frees every node above 256 that is reached from the literals and has no
// children.  Leaves are judged all at once: a node whose children all go
// is kept.  Nodes hanging under a free node, or in a loop of parent links,
// are not reached from the literals and stay as they are.
//
// `all_reached` says that no node was ever linked under a free one: then
// every node in use is reached, and no walk of parent links is needed.
// (Streams do link under a code the last clear freed, the previous code;
// from then on a member's clears walk.)
void partial_clear(UnshrinkWork &work, uint32_t top, bool all_reached) {
    CodeNode *const nodes = work.nodes;
    const uint8_t *const reach = work.reach;
    uint16_t *const list = work.clear_list;
    if (!all_reached) judge_reach(work, top);
    // Without a branch: about half the nodes are leaves, in no pattern.
    unsigned freed = 0;
    for (uint32_t c = 257; c <= top; ++c) {
        const bool reached = all_reached ? nodes[c].parent != NO_NODE : reach[c] == REACHED;
        list[freed] = static_cast<uint16_t>(c);
        freed += reached & (nodes[c].child_count == 0);
    }
    for (unsigned i = 0; i < freed; ++i) {
        CodeNode &node = nodes[list[i]];
        --nodes[node.parent].child_count;
        node.parent = NO_NODE;
    }
}

// Unshrink's state (UNSHRINK_STATE), allocated by the first shrunk member
// of a work space and kept until its end: fresh pages cost more than the
// work of a small member.  Made clean before each member: the literals'
// nodes under the root, and the root free; nodes above it are set free as
// the member first reaches them (a member that uses few codes sets few),
// so no node, and no string position in the history, of an earlier member
// is ever read.  The reach marks and the clear list are written by each
// partial clear before it reads them.
void *make_unshrink() { return std::malloc(sizeof(UnshrinkWork)); }
void clean_unshrink(void *state, const DecodeWorkspace &) {
    CodeNode *const nodes = static_cast<UnshrinkWork *>(state)->nodes;
    for (unsigned n = 0; n < 256; ++n) nodes[n] = CodeNode{POS_NONE, CODE_ROOT, 0, 1, static_cast<uint8_t>(n)};
    nodes[CODE_ROOT] = CodeNode{POS_NONE, NO_NODE, 0, 0, 0};
}
void release_unshrink(void *state) { std::free(state); }

}  // namespace

const StateKind UNSHRINK_STATE = {UNSHRINK_SLOT, make_unshrink, clean_unshrink, release_unshrink};

DecodeResult unshrink(DecodeStream &in, void *state) {
    UnshrinkWork *const work = static_cast<UnshrinkWork *>(state);
    CodeNode *const nodes = work->nodes;
    uint8_t *const history = work->history;

    // Nodes above `top` are free and not yet initialized.
    uint32_t top = CODE_ROOT;
    auto init_free_node = [&](uint32_t n) {
        nodes[n] = CodeNode{POS_NONE, NO_NODE, 0, 0, 0};
    };
    auto init_through = [&](uint32_t last) {
        while (top < last) init_free_node(++top);
    };
    auto is_free = [&](uint32_t n) { return n > top || nodes[n].parent == NO_NODE; };

    BitReader bits(in);
    uint8_t *const stack = in.work->window;
    unsigned free_cursor = CODE_ROOT;
    bool all_reached = true;  // no node linked under a free one yet
    int code_bits = MIN_CODE_BITS;
    DecodeResult result = DecodeResult::ok;
    uint32_t hpos = 0;      // next output byte in history
    uint32_t flushed = 0;   // history bytes handed on
    uint32_t prev_pos = 0;  // the previous code's string in history
    uint32_t prev_len = 0;

    uint32_t old_code = bits.take_zero_filled(MIN_CODE_BITS);
    if (!bits.ended) {
        history[0] = static_cast<uint8_t>(old_code);
        hpos = 1;
        prev_len = 1;
    }
    for (;;) {
        // Eight bytes at a time while the member has them in hand (a code
        // and a control code's argument take at most 26 bits); the last ones
        // through the zero-filled reading.
        if (bits.bitsleft < 2 * MAX_CODE_BITS && bits.bitsleft >= 0 && bits.word_in_hand()) bits.refill_word();
        const uint32_t code = bits.take_zero_filled(code_bits);
        if (bits.ended) break;
        if (code == CODE_ROOT) {
            const uint32_t sub = bits.take_zero_filled(code_bits);
            if (bits.ended) break;
            if (sub == 1) {
                if (++code_bits > MAX_CODE_BITS) {
                    result = DecodeResult::bad_data;
                    break;
                }
            } else if (sub == 2) {
                partial_clear(*work, top, all_reached);
                free_cursor = CODE_ROOT;
            }
            continue;
        }

        // A free code is the one this step defines: the previous string
        // followed by its own first byte.  That needs the previous code's
        // node; if a partial clear has freed it since, the data is invalid.
        const bool defining = is_free(code);
        if (defining && is_free(old_code)) {
            result = DecodeResult::bad_data;
            break;
        }
        const uint32_t at = hpos;
        uint8_t *const dest = history + at;
        uint32_t total = 0;
        if (defining) {
            // The previous code's string is the output just before this one.
            if (prev_len < STACK_TOP) {
                copy_string(dest, history + prev_pos, prev_len);
                dest[prev_len] = dest[0];
                total = prev_len + 1;
            }
        } else if (nodes[code].string_pos < POS_NONE) {
            total = nodes[code].string_length;
            copy_string(dest, history + nodes[code].string_pos, total);
        }
        if (total == 0) {
            // The walk: the string goes backwards into the stack, a defined
            // code's own first byte into its last slot.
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
                result = DecodeResult::bad_data;
                break;
            }
            if (defining) stack[STACK_TOP] = stack[pos];
            total = STACK_TOP + 1 - pos;
            std::memcpy(dest, stack + pos, total);
            // The string is in the history again; a node linked under a free
            // node may read differently later, so it is never recorded.
            if (!defining && nodes[code].string_pos != POS_UNSTABLE) nodes[code].string_pos = at;
        }
        const uint8_t first_byte = dest[0];
        hpos += total;
        while (hpos - flushed >= UNSHRINK_CHUNK) {
            if (!in.sink->put(history + flushed, UNSHRINK_CHUNK)) result = DecodeResult::stopped;
            flushed += UNSHRINK_CHUNK;
        }
        if (result == DecodeResult::stopped) return result;

        unsigned fresh = free_cursor + 1;
        while (fresh <= top && nodes[fresh].parent != NO_NODE) ++fresh;  // above top all are free
        if (fresh == NODE_COUNT) {
            result = DecodeResult::bad_data;
            break;
        }
        free_cursor = fresh;

        // Link the new node under the previous code's node.  A node that
        // was given children while free keeps them.
        const uint16_t p = static_cast<uint16_t>(old_code);
        if (p > top) init_through(p);
        uint16_t children = 0;  // a node first used now has none
        if (fresh > top) {
            init_through(fresh - 1);
            top = fresh;
        } else {
            children = nodes[fresh].child_count;
        }
        const bool stable = nodes[p].parent != NO_NODE && nodes[p].string_pos != POS_UNSTABLE;
        if (nodes[p].parent == NO_NODE) all_reached = false;
        nodes[fresh] = CodeNode{stable ? prev_pos : POS_UNSTABLE, p, children,
                                static_cast<uint16_t>(nodes[p].string_length + 1), static_cast<uint8_t>(first_byte)};
        ++nodes[p].child_count;

        old_code = code;
        prev_pos = at;
        prev_len = total;

        if (hpos >= HISTORY_LIMIT) {
            const uint32_t shift = hpos - HISTORY_KEEP;
            std::memmove(history, history + shift, HISTORY_KEEP);
            hpos -= shift;
            flushed -= shift;
            prev_pos -= shift;
            for (uint32_t k = 0; k <= top; ++k) {
                const uint32_t where = nodes[k].string_pos;
                if (where < POS_NONE) nodes[k].string_pos = where >= shift ? where - shift : POS_NONE;
            }
        }
    }

    if (hpos > flushed && !in.sink->put(history + flushed, hpos - flushed) && result == DecodeResult::ok)
        result = DecodeResult::stopped;
    return result;
}

}  // namespace corvix
