// Bunzip2: the decoder of bzip2-compressed members.
//
// A member holds one bzip2 stream or several concatenated.  A stream is
// "BZh" and a level digit 1 to 9 (blocks of at most level x 100,000 bytes),
// then blocks, each opened by a 48-bit magic number and the block's CRC,
// and an end record: another magic number and the combined CRC of the
// blocks.  Bits are read from the highest of each byte down, and nothing is
// byte-aligned until the end record.  A block undoes the compressor's four
// stages, last first:
//   1. Huffman codes: up to 6 code tables, one chosen by a selector for
//      each group of 50 symbols;
//   2. the symbols: RUNA and RUNB spell a run of the front byte's length in
//      bijective base 2, the others are move-to-front indices (MTF);
//   3. the Burrows-Wheeler transform, undone from the origin pointer;
//   4. runs of 4 to 259 equal bytes, kept as 4 bytes and a count (RLE1).
//
// Design.  Input bits are kept in a 64-bit buffer, the oldest highest,
// filled eight bytes at a time while eight are in hand.  Each code table is
// decoded through a 2^10-entry root table on the next 10 bits; the rarer
// longer codes are found by comparing the next 20 bits with each length's
// left-aligned code limits.  The MTF list is an array of bytes: indices
// below 16 move it within one 128-bit word, longer moves use memmove.  The
// decoded block (the last column of the sorted rotations) and its byte
// counts give each row's successor; one 32-bit entry per row holds the
// successor's index and the row's first byte.  Following the successors
// from the origin gives the text, one dependent load per byte from a
// 3.6 MB table: so the walk is cut into segments that are walked eight at
// a time (see "Inverse transform").  The text is then expanded (RLE1) into
// bounded pieces, run through the block CRC and handed on.
//
// Blocks are independent once their symbols are decoded: with more than one
// thread, the calling thread decodes the symbols of the next block while
// worker threads invert and expand earlier ones (see "The pipeline");
// output still leaves in order, from the calling thread.
//
// Hostile data: every count, length, selector and index is checked before
// it is used; memory is fixed by the format (a 900,000-byte block), never
// by what the stream declares.  Randomised blocks (a feature of encoders of
// the 1990s, older than bzip2 in ZIP archives) are refused as bad data.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "decode/decoders.h"

namespace corvix {

namespace {

// ---- Limits of the format -------------------------------------------------
constexpr uint32_t LEVEL_BLOCK_SIZE = 100000;             // block bytes per level
constexpr uint32_t MAX_BLOCK_SIZE = 9 * LEVEL_BLOCK_SIZE;  // level 9
constexpr unsigned MIN_TABLES = 2;
constexpr unsigned MAX_TABLES = 6;
constexpr unsigned GROUP_SIZE = 50;     // symbols per selector
constexpr unsigned MAX_ALPHABET = 258;  // RUNA, RUNB, MTF indices 1-255, end of block
constexpr unsigned MAX_CODE_LEN = 20;
constexpr unsigned RUNA = 0, RUNB = 1;
// Every symbol but the end of block adds at least one byte (a run of k
// RUNA/RUNB symbols at least k), so a block has at most this many groups;
// a stream may announce more selectors (up to 2^15 - 1), and the rest are
// read and ignored.
constexpr unsigned MAX_SELECTORS = (MAX_BLOCK_SIZE + 1 + GROUP_SIZE - 1) / GROUP_SIZE + 1;
constexpr uint64_t BLOCK_MAGIC = 0x314159265359;  // the digits of pi
constexpr uint64_t END_MAGIC = 0x177245385090;    // of the square root of pi
static_assert(MAX_BLOCK_SIZE < (1u << 24), "a row index and a byte share a 32-bit entry");

// ---- CRC -------------------------------------------------------------------
// The block CRC is CRC-32 (polynomial 0x04C11DB7) taken highest bit first,
// with an all-ones start and a complemented result: the bit order of the
// ZIP CRC reversed.  Eight tables let it take eight bytes per step.
struct CrcTables {
    uint32_t t[8][256];
};
constexpr CrcTables make_crc_tables() {
    CrcTables c{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t r = b << 24;
        for (int k = 0; k < 8; ++k) r = (r << 1) ^ ((r & 0x80000000u) ? 0x04C11DB7u : 0);
        c.t[0][b] = r;
    }
    for (int k = 1; k < 8; ++k)
        for (uint32_t b = 0; b < 256; ++b) c.t[k][b] = (c.t[k - 1][b] << 8) ^ c.t[0][c.t[k - 1][b] >> 24];
    return c;
}
constexpr CrcTables crc_tables = make_crc_tables();

inline uint32_t load_be32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

// The running (uncomplemented) CRC after n more bytes.
uint32_t block_crc_update(uint32_t crc, const uint8_t *p, size_t n) {
    const auto &t = crc_tables.t;
    for (; n >= 8; n -= 8, p += 8) {
        const uint32_t x = crc ^ load_be32(p);
        const uint32_t y = load_be32(p + 4);
        crc = t[7][x >> 24] ^ t[6][(x >> 16) & 0xFF] ^ t[5][(x >> 8) & 0xFF] ^ t[4][x & 0xFF] ^ t[3][y >> 24] ^
              t[2][(y >> 16) & 0xFF] ^ t[1][(y >> 8) & 0xFF] ^ t[0][y & 0xFF];
    }
    for (; n > 0; --n) crc = (crc << 8) ^ t[0][(crc >> 24) ^ *p++];
    return crc;
}

// ---- Bit input ----------------------------------------------------------------
// State:
//   buf     not-yet-used input bits, the oldest highest.  Bits below the
//           `count` valid ones are 0 or the true bits of the bytes that
//           follow, so loading those bytes again changes nothing.
//   count   valid bits in buf (0 to 64).
//   filler  zero bytes loaded after the member's data ran out: a stream
//           that uses any of their bits is cut short.
struct BitInput {
    explicit BitInput(DecodeStream &stream) : in(stream) {}

    DecodeStream &in;
    uint64_t buf = 0;
    int count = 0;
    int filler = 0;

    // Afterwards at least 56 bits are held.
    void refill() {
        if (in.in_end - in.in_next >= 8) {
            uint64_t word;
            std::memcpy(&word, in.in_next, 8);
            buf |= __builtin_bswap64(word) >> count;
            in.in_next += (63 - count) >> 3;
            count |= 56;
            return;
        }
        while (count <= 56) {
            int c = in.byte();
            if (c < 0) {
                ++filler;
                c = 0;
            }
            buf |= static_cast<uint64_t>(c) << (56 - count);
            count += 8;
        }
    }
    // The next n (1 to 32) bits.
    uint32_t take(int n) {
        if (count < n) refill();
        const auto v = static_cast<uint32_t>(buf >> (64 - n));
        buf <<= n;
        count -= n;
        return v;
    }
    // Whether bits of the filler were used.
    bool overran() const { return count < 8 * filler; }
    // To the next byte boundary of the stream.
    void align() {
        buf <<= count & 7;
        count &= ~7;
    }
    // Whether every byte of the member is used.
    bool at_end() const { return count <= 8 * filler && in.left() <= 0; }
};

// ---- Move to front ------------------------------------------------------------------
// Moves list[k] (k < 256) to the front of the list, the bytes before it up
// by one.  The most frequent moves stay within the first 16 bytes: one
// shift of a 128-bit word.
inline void move_to_front(uint8_t *list, unsigned k) {
    const uint8_t c = list[k];
    if (k >= 16) {
        std::memmove(list + 1, list, k);
        list[0] = c;
        return;
    }
    unsigned __int128 w;
    std::memcpy(&w, list, 16);
    const unsigned __int128 moved =
        k == 15 ? ~static_cast<unsigned __int128>(0) : (static_cast<unsigned __int128>(1) << (8 * (k + 1))) - 1;
    w = (((w << 8) | c) & moved) | (w & ~moved);
    std::memcpy(list, &w, 16);
}

// ---- Code tables -------------------------------------------------------------------
// A root entry: (symbol << 5) | code length, for codes of at most ROOT_BITS
// bits; 0 where a longer code starts (or no code at all).
constexpr unsigned ROOT_BITS = 10;
static_assert(MAX_ALPHABET <= (1u << 11) && MAX_CODE_LEN < 32, "a root entry holds a symbol and a length");

struct CodeTable {
    uint16_t root[1u << ROOT_BITS];
    // For each length: one past its last code, left-aligned in 32 bits (a
    // pattern below it has a code of this length or shorter), the first
    // code (not aligned) and the index of its first symbol in `sorted`.
    uint64_t limit[MAX_CODE_LEN + 2];
    uint32_t first_code[MAX_CODE_LEN + 1];
    uint16_t first_index[MAX_CODE_LEN + 1];
    uint16_t sorted[MAX_ALPHABET];  // symbols by code length, then number
};

// Builds the canonical code of `count` lengths (1 to 20 each).  False when
// the lengths over-subscribe the code space; an incomplete code is kept,
// and a pattern no code covers is caught when it is decoded.
bool build_code_table(CodeTable &t, const uint8_t *lengths, unsigned count) {
    unsigned per_length[MAX_CODE_LEN + 1] = {};
    for (unsigned s = 0; s < count; ++s) ++per_length[lengths[s]];
    uint32_t space = 0;  // code space used, in 2^-20 units
    for (unsigned len = 1; len <= MAX_CODE_LEN; ++len) space += per_length[len] << (MAX_CODE_LEN - len);
    if (space > (1u << MAX_CODE_LEN)) return false;

    uint32_t code = 0;
    unsigned index = 0;
    for (unsigned len = 1; len <= MAX_CODE_LEN; ++len) {
        t.first_code[len] = code;
        t.first_index[len] = static_cast<uint16_t>(index);
        code += per_length[len];
        index += per_length[len];
        t.limit[len] = static_cast<uint64_t>(code) << (32 - len);
        code <<= 1;
    }
    t.limit[MAX_CODE_LEN + 1] = uint64_t{1} << 32;  // stops the search: no code
    uint16_t next[MAX_CODE_LEN + 1];
    for (unsigned len = 1; len <= MAX_CODE_LEN; ++len) next[len] = t.first_index[len];
    for (unsigned s = 0; s < count; ++s) t.sorted[next[lengths[s]]++] = static_cast<uint16_t>(s);

    std::memset(t.root, 0, sizeof t.root);
    for (unsigned len = 1; len <= ROOT_BITS; ++len) {
        const unsigned span = 1u << (ROOT_BITS - len);
        for (unsigned k = 0; k < per_length[len]; ++k) {
            const unsigned c = t.first_code[len] + k;
            const auto entry = static_cast<uint16_t>((t.sorted[t.first_index[len] + k] << 5) | len);
            std::fill(t.root + c * span, t.root + (c + 1) * span, entry);
        }
    }
    return true;
}

// The symbol of a code longer than the root's, or of none (then `*len` is
// MAX_CODE_LEN + 1).  `v` holds the next 32 bits, at least 20 of them valid.
inline unsigned decode_long(const CodeTable &t, uint32_t v, unsigned *len) {
    unsigned l = ROOT_BITS + 1;
    while (v >= t.limit[l]) ++l;
    *len = l;
    if (l > MAX_CODE_LEN) return 0;
    return t.sorted[t.first_index[l] + ((v >> (32 - l)) - t.first_code[l])];
}

// ---- Blocks ---------------------------------------------------------------------------
// The rows of the sorted rotations form a cycle (or, for a block whose text
// repeats itself, several equal cycles): each row's successor is the row of
// the rotation one byte further on.  The block's text is the first bytes of
// the rows along the cycle from the origin, for `size` steps.
//
// A walk along the cycle waits for one load after another, each from
// anywhere in a 3.6 MB table.  So the cycle is cut into segments at flagged
// rows, and WALK_LANES segments are walked at once, their loads
// overlapping; each segment ends where it reaches a flagged row, whose own
// segment continues the text.  A lane writes the segments it walks one
// after another into pieces of WALK_CHUNK bytes, which are then put in the
// text's order.  Small blocks, whose table stays in the cache, are walked
// in one go.
constexpr unsigned WALK_LANES = 8;
constexpr uint32_t WALK_CHUNK = 4096;
constexpr unsigned SPACED_SEGMENTS = 256;            // at most; the origin starts one more
constexpr unsigned MAX_SEGMENTS = SPACED_SEGMENTS + 1;
constexpr uint32_t ROWS_PER_SEGMENT = 2048;          // at least, on average
constexpr uint32_t MIN_SEGMENTED_SIZE = 64 * 1024;  // smaller blocks: one walk
constexpr uint32_t SEGMENT_START = 0x80000000u;     // flag of a links entry
constexpr uint32_t ROW_MASK = (1u << 20) - 1;
static_assert(MAX_BLOCK_SIZE <= ROW_MASK, "a row index takes 20 bits of a links entry");
// Bytes the lanes may write: every chunk but the last of each lane is full.
constexpr uint32_t WALK_ROOM = MAX_BLOCK_SIZE + (WALK_LANES + 1) * WALK_CHUNK;
// A piece of text: where one segment's bytes in one chunk are.
constexpr unsigned MAX_PIECES = MAX_SEGMENTS + WALK_ROOM / WALK_CHUNK + WALK_LANES;

struct Piece {
    uint32_t offset;  // in Block::bytes
    uint32_t length;
};

// The segments' bookkeeping while the lanes walk: each segment's pieces in
// a chain (piece_next), and the flagged row where it ended.
struct WalkState {
    uint32_t start_row[MAX_SEGMENTS];  // ascending
    uint32_t end_row[MAX_SEGMENTS];
    uint16_t first_piece[MAX_SEGMENTS];
    Piece piece[MAX_PIECES];
    uint16_t piece_next[MAX_PIECES];
    unsigned piece_count;
    uint32_t next_chunk;
    unsigned next_segment;
    unsigned segment_count;
};
constexpr uint16_t NO_PIECE = 0xFFFF;
static_assert(MAX_PIECES < NO_PIECE, "piece numbers take 16 bits");

// RLE1, resumable: the text's pieces are taken in order (and again from the
// first while `left` says the cycle repeats), each run of four equal bytes
// followed by a count of more.
struct Expansion {
    unsigned next_piece;
    uint32_t left;      // text bytes not yet taken from the pieces
    uint32_t pos, end;  // the text bytes in hand, in Block::bytes
    unsigned last;      // the last byte (256: none yet)
    unsigned same;      // how often it came in a row (4: a count follows)
    uint32_t crc;       // the running block CRC of the output so far

    bool done() const { return left == 0 && pos == end; }
};

// Output is handed on in pieces of this size; a run may overshoot it by 255.
constexpr size_t OUT_CHUNK = 128 * 1024;
constexpr size_t OUT_SLACK = 256;
// A worker thread expands a block into a buffer of this size; the calling
// thread expands what does not fit.
constexpr size_t STAGED_SIZE = 1 << 20;
static_assert(STAGED_SIZE >= OUT_CHUNK, "the rest of a block is expanded where its staged bytes were");

// Where a block is: decoded by the calling thread, queued for a worker,
// being inverted (by a worker, or by the calling thread when no worker took
// it yet), or done.
enum class Stage { idle, queued, working, done };

// One block between its symbols and its output.
//   links   one entry per row: the successor's index (bits 8-27), the row's
//           first byte (bits 0-7) and SEGMENT_START
//   bytes   the decoded symbols (the rotations' last column), then the
//           pieces of the text
//   counts  how often each byte value occurs in the block
//   pieces  the text's pieces in order; they add up to one cycle, which
//           repeats until `size` bytes are taken
//   staged  output expanded by a worker (staged_length bytes); once handed
//           on, the calling thread expands the rest there, chunk by chunk
// `stage` is guarded by the work space's lock; the rest belongs to the
// thread that the stage gives it to.
struct Block {
    uint32_t links[MAX_BLOCK_SIZE];
    uint8_t bytes[WALK_ROOM];
    uint32_t counts[256];
    uint32_t size;
    uint32_t origin;
    uint32_t stored_crc;
    Piece pieces[MAX_PIECES];
    unsigned piece_count;
    WalkState walk;
    Expansion expansion;
    Stage stage;
    size_t staged_length;
    uint8_t staged[STAGED_SIZE + OUT_SLACK];
};

// ---- Inverse transform ----------------------------------------------------------------
struct Lane {
    uint32_t row;        // the next row to visit
    uint32_t pos;        // the next byte to write in Block::bytes
    uint32_t chunk_end;  // the end of the lane's chunk
    int segment;         // the segment walked, or -1 when the lane is done
    unsigned piece;      // the piece being written
};

inline void open_piece(WalkState &w, Lane &lane, bool continues) {
    const unsigned p = w.piece_count++;
    w.piece[p] = Piece{lane.pos, 0};
    w.piece_next[p] = NO_PIECE;
    if (continues) w.piece_next[lane.piece] = static_cast<uint16_t>(p);
    lane.piece = p;
}

inline void close_piece(WalkState &w, const Lane &lane) {
    w.piece[lane.piece].length = lane.pos - w.piece[lane.piece].offset;
}

// Writes the byte of a links entry and moves to its successor.
inline void step(uint8_t *out, WalkState &w, Lane &lane, uint32_t e) {
    out[lane.pos++] = static_cast<uint8_t>(e);
    lane.row = (e >> 8) & ROW_MASK;
    if (lane.pos == lane.chunk_end) {
        close_piece(w, lane);
        lane.pos = w.next_chunk;
        lane.chunk_end = lane.pos + WALK_CHUNK;
        w.next_chunk += WALK_CHUNK;
        open_piece(w, lane, true);
    }
}

// Starts the lane's next segment: its first row is taken at once, since it
// is flagged itself.  False when every segment is taken.
bool start_segment(const uint32_t *links, uint8_t *out, WalkState &w, Lane &lane) {
    if (w.next_segment == w.segment_count) {
        lane.segment = -1;
        return false;
    }
    lane.segment = static_cast<int>(w.next_segment++);
    open_piece(w, lane, false);
    w.first_piece[lane.segment] = static_cast<uint16_t>(lane.piece);
    step(out, w, lane, links[w.start_row[lane.segment]]);
    return true;
}

// Walks every segment; afterwards each one's end row is known.  Every
// segment ends: at worst its cycle leads back to its own flagged start.
void walk_segments(const uint32_t *links, uint8_t *out, WalkState &w) {
    Lane lanes[WALK_LANES];
    unsigned active = 0;
    for (Lane &lane : lanes) {
        lane.pos = w.next_chunk;
        lane.chunk_end = lane.pos + WALK_CHUNK;
        w.next_chunk += WALK_CHUNK;
        lane.piece = 0;
        if (start_segment(links, out, w, lane)) ++active;
    }
    while (active > 0) {
        for (Lane &lane : lanes) {
            if (lane.segment < 0) continue;
            const uint32_t e = links[lane.row];
            if (e & SEGMENT_START) {
                close_piece(w, lane);
                w.end_row[lane.segment] = lane.row;
                if (!start_segment(links, out, w, lane)) --active;
                continue;
            }
            step(out, w, lane, e);
        }
    }
}

// Undoes the transform: the block's pieces of text.
void invert_block(Block &b) {
    uint32_t next_row[256];
    uint32_t sum = 0;
    for (unsigned c = 0; c < 256; ++c) {
        next_row[c] = sum;
        sum += b.counts[c];
    }
    // Row i ends with bytes[i]; the row that starts with that same
    // occurrence of the byte is the next free one of its value in sorted
    // order, and row i follows it in the text.
    uint32_t *const links = b.links;
    const uint8_t *const last = b.bytes;
    const uint32_t n = b.size;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t c = last[i];
        links[next_row[c]++] = (i << 8) | c;
    }

    uint8_t *const out = b.bytes;
    if (n < MIN_SEGMENTED_SIZE) {
        uint32_t row = b.origin;
        for (uint32_t k = 0; k < n; ++k) {
            const uint32_t e = links[row];
            out[k] = static_cast<uint8_t>(e);
            row = e >> 8;
        }
        b.pieces[0] = Piece{0, n};
        b.piece_count = 1;
        return;
    }

    // Segments start at evenly spaced rows and at the origin.
    WalkState &w = b.walk;
    const unsigned wanted = std::min<uint32_t>(SPACED_SEGMENTS, n / ROWS_PER_SEGMENT);
    w.segment_count = 0;
    bool origin_placed = false;
    for (unsigned j = 0; j < wanted; ++j) {
        const auto row = static_cast<uint32_t>(uint64_t{j} * n / wanted);
        if (!origin_placed && b.origin <= row) {
            if (b.origin < row) w.start_row[w.segment_count++] = b.origin;
            origin_placed = true;
        }
        w.start_row[w.segment_count++] = row;
    }
    if (!origin_placed) w.start_row[w.segment_count++] = b.origin;
    for (unsigned s = 0; s < w.segment_count; ++s) links[w.start_row[s]] |= SEGMENT_START;
    w.piece_count = 0;
    w.next_chunk = 0;
    w.next_segment = 0;
    walk_segments(links, out, w);

    // The text: the segments from the origin's on, until the cycle closes.
    auto segment_of = [&](uint32_t row) {
        return static_cast<unsigned>(std::lower_bound(w.start_row, w.start_row + w.segment_count, row) -
                                     w.start_row);
    };
    b.piece_count = 0;
    unsigned s = segment_of(b.origin);
    for (unsigned visited = 0; visited < w.segment_count; ++visited) {
        for (unsigned p = w.first_piece[s]; p != NO_PIECE; p = w.piece_next[p])
            if (w.piece[p].length != 0) b.pieces[b.piece_count++] = w.piece[p];
        if (w.end_row[s] == b.origin) break;
        s = segment_of(w.end_row[s]);
    }
}

// ---- RLE1 -------------------------------------------------------------------------------
void start_expansion(Block &b) {
    b.expansion = Expansion{0, b.size, 0, 0, 256, 0, 0xFFFFFFFF};
}

// Expands the block's text into o until o_end is reached (by at most 255
// bytes beyond it) or the text is used up.  Returns the end of the output.
uint8_t *expand(Block &b, uint8_t *o, uint8_t *const o_end) {
    Expansion &x = b.expansion;
    uint8_t *const start = o;
    const uint8_t *p = b.bytes + x.pos;
    const uint8_t *end = b.bytes + x.end;
    unsigned last = x.last, same = x.same;
    while (o < o_end) {
        if (p == end) {
            if (x.left == 0) break;
            const Piece &piece = b.pieces[x.next_piece];
            x.next_piece = x.next_piece + 1 == b.piece_count ? 0 : x.next_piece + 1;
            const uint32_t n = std::min(piece.length, x.left);
            p = b.bytes + piece.offset;
            end = p + n;
            x.left -= n;
        }
        const uint8_t c = *p++;
        if (same == 4) {
            std::memset(o, static_cast<int>(last), c);
            o += c;
            same = 0;
            continue;
        }
        *o++ = c;
        if (c == last) {
            ++same;
        } else {
            last = c;
            same = 1;
        }
    }
    x.pos = static_cast<uint32_t>(p - b.bytes);
    x.end = static_cast<uint32_t>(end - b.bytes);
    x.last = last;
    x.same = same;
    x.crc = block_crc_update(x.crc, start, static_cast<size_t>(o - start));
    return o;
}

// What a worker does with a block: the inverse transform and as much of the
// output as the staging buffer takes.
void invert_and_stage(Block &b) {
    invert_block(b);
    start_expansion(b);
    b.staged_length = static_cast<size_t>(expand(b, b.staged, b.staged + STAGED_SIZE) - b.staged);
}

}  // namespace

// ---- Work space -----------------------------------------------------------------------
// The threads bunzip2 uses by default: the processors, at most this many.
constexpr unsigned MAX_THREADS = 4;
// Blocks in flight: one being decoded, one for each thread to invert.
constexpr unsigned MAX_BLOCKS = MAX_THREADS + 1;

// The calling thread's tables, the blocks, and the worker
// threads with their queue.  The workers start with the first member that
// has a second block and run until the work space ends.  `queue`,
// `queued`, `quit` and every block's stage are guarded by `lock`.
struct Bunzip2Work {
    CodeTable tables[MAX_TABLES];
    uint8_t selectors[MAX_SELECTORS];
    uint8_t lengths[MAX_ALPHABET];
    Block *blocks[MAX_BLOCKS] = {};
    unsigned block_count = 0;  // allocated

    std::mutex lock;
    std::condition_variable work_ready;  // a block is queued, or the workers are to quit
    std::condition_variable work_done;   // a worker finished a block
    Block *queue[MAX_BLOCKS] = {};       // oldest first
    unsigned queued = 0;
    bool quit = false;
    std::vector<std::thread> workers;
    bool workers_failed = false;  // no thread could be started: decode on the calling thread

    ~Bunzip2Work() {
        {
            std::lock_guard<std::mutex> hold(lock);
            quit = true;
        }
        work_ready.notify_all();
        for (std::thread &t : workers) t.join();
        for (Block *b : blocks) std::free(b);
    }

    // A worker: inverts the oldest queued block until told to quit.
    void serve() {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            work_ready.wait(hold, [this] { return quit || queued > 0; });
            if (quit) return;
            Block *const b = take_queued(0);
            hold.unlock();
            invert_and_stage(*b);
            hold.lock();
            b->stage = Stage::done;
            work_done.notify_all();
        }
    }
    // Removes queue[k] (lock held) and marks it as being worked on.
    Block *take_queued(unsigned k) {
        Block *const b = queue[k];
        for (unsigned i = k + 1; i < queued; ++i) queue[i - 1] = queue[i];
        --queued;
        b->stage = Stage::working;
        return b;
    }
    // Starts `count` workers; false when none could be.
    bool start_workers(unsigned count) {
        try {
            workers.reserve(count);
            while (workers.size() < count) workers.emplace_back([this] { serve(); });
        } catch (...) {
            // Fewer threads than asked for still help.
        }
        return !workers.empty();
    }
};

namespace {
// A new block, idle (null: no memory).
Block *allocate_block() {
    auto *const b = static_cast<Block *>(std::malloc(sizeof(Block)));
    if (b != nullptr) b->stage = Stage::idle;
    return b;
}

// The blocks a work space keeps of its own: all it uses while it shares
// none; else one, or none once its owner took a share for the member.
unsigned own_block_limit(const DecodeWorkspace &work) {
    return work.bunzip2_blocks == nullptr ? MAX_BLOCKS : work.bunzip2_share ? 0 : 1;
}

// Bunzip2's state (BUNZIP2_STATE).  Made clean before each member: the
// blocks kept beyond what the work space may keep now are freed.  Nothing
// else of a member outlives it: each block's code tables and selectors are
// read before the block's symbols are decoded with them, a block's counts,
// origin, text and expansion are the block's own, and a member ends (also
// when unwound) only once no worker holds one of its blocks.
void *make_bunzip2() { return new (std::nothrow) Bunzip2Work; }
void clean_bunzip2(void *state, const DecodeWorkspace &work) {
    Bunzip2Work &w = *static_cast<Bunzip2Work *>(state);
    const unsigned own = own_block_limit(work);
    while (w.block_count > own) {
        std::free(w.blocks[--w.block_count]);
        w.blocks[w.block_count] = nullptr;
    }
}
void release_bunzip2(void *state) { delete static_cast<Bunzip2Work *>(state); }

}  // namespace

// `spare` holds the blocks no thread uses, kept for the next; it never
// holds more than the shares, for which it has room from the start.
struct Bunzip2Blocks {
    std::mutex lock;
    unsigned shares;  // not taken
    std::vector<Block *> spare;
    std::atomic<size_t> made{0};  // blocks allocated

    ~Bunzip2Blocks() {
        for (Block *b : spare) std::free(b);
    }
    // A block for a share just taken (null: no memory).
    Block *take_block() {
        {
            std::lock_guard<std::mutex> hold(lock);
            if (!spare.empty()) {
                Block *const b = spare.back();
                spare.pop_back();
                return b;
            }
        }
        // Counted first: the memory is in use as soon as it is allocated.
        made.fetch_add(1);
        Block *const b = allocate_block();
        if (b == nullptr) made.fetch_sub(1);
        return b;
    }
    void give_block(Block *b) {
        std::lock_guard<std::mutex> hold(lock);
        spare.push_back(b);
    }
};

Bunzip2Blocks *new_bunzip2_blocks(unsigned shares) {
    auto *const blocks = new (std::nothrow) Bunzip2Blocks;
    if (blocks == nullptr) return nullptr;
    blocks->shares = shares;
    try {
        blocks->spare.reserve(shares);
    } catch (...) {
        delete blocks;
        return nullptr;
    }
    return blocks;
}

void free_bunzip2_blocks(Bunzip2Blocks *blocks) { delete blocks; }

bool take_bunzip2_share(Bunzip2Blocks &blocks) {
    std::lock_guard<std::mutex> hold(blocks.lock);
    if (blocks.shares == 0) return false;
    --blocks.shares;
    return true;
}

void give_bunzip2_share(Bunzip2Blocks &blocks) {
    std::lock_guard<std::mutex> hold(blocks.lock);
    ++blocks.shares;
}

size_t bunzip2_blocks_bytes(const Bunzip2Blocks &blocks) { return blocks.made.load() * sizeof(Block); }

namespace {

// ---- Stream decoding ----------------------------------------------------------------
// The calling thread's side.  `flight` holds the blocks handed to workers,
// oldest first; they leave in that order.  The block decoded last waits as
// `pending` until the next block header shows that more follows: a member
// of one block never waits for a thread.
struct Bunzip2 {
    Bunzip2(DecodeStream &stream, Bunzip2Work &w, unsigned threads)
        : in(stream), bits(stream), work(w), threads(threads), shared(stream.work->bunzip2_blocks),
          owner_share(shared != nullptr && stream.work->bunzip2_share), own_blocks(own_block_limit(*stream.work)) {}
    // However the member ends: no worker holds a block of it afterwards,
    // and the shared blocks are given back.
    ~Bunzip2() {
        quiesce();
        give_back();
    }
    Bunzip2(const Bunzip2 &) = delete;
    Bunzip2 &operator=(const Bunzip2 &) = delete;

    DecodeStream &in;
    BitInput bits;
    Bunzip2Work &work;
    unsigned threads;
    // Blocks beyond the work space's own come from `shared`, one share
    // each (the first with the owner's share, when it took one), and go
    // back when the member is done.
    Bunzip2Blocks *const shared;
    const bool owner_share;
    const unsigned own_blocks;  // the blocks the work space may keep of its own
    Block *borrowed[MAX_BLOCKS] = {};
    unsigned borrowed_count = 0;
    uint32_t block_limit = 0;   // the stream's level x 100,000
    uint32_t combined_crc = 0;  // of the stream's blocks handed on so far
    Block *flight[MAX_BLOCKS] = {};
    unsigned in_flight = 0;
    Block *pending = nullptr;

    DecodeResult read_tables(unsigned *alphabet, unsigned *selector_count, uint8_t *byte_of_symbol);
    DecodeResult decode_symbols(Block &b, unsigned alphabet, unsigned selector_count,
                                const uint8_t *byte_of_symbol);
    DecodeResult read_block(Block &b);
    Block *free_block();
    void hand_to_worker(Block &b);
    void await(Block &b);
    DecodeResult emit(Block &b, const uint8_t *staged, size_t staged_length);
    DecodeResult emit_oldest();
    DecodeResult emit_pending();
    DecodeResult drain();
    void quiesce();
    DecodeResult run_stream();
    DecodeResult run();
    void give_back();
};

// The symbol map, the code tables and the selectors of a block.
DecodeResult Bunzip2::read_tables(unsigned *alphabet, unsigned *selector_count, uint8_t *byte_of_symbol) {
    // Byte values in use: 16 ranges of 16, then the used ones of each used range.
    const uint32_t ranges = bits.take(16);
    unsigned in_use = 0;
    for (unsigned r = 0; r < 16; ++r) {
        if (!(ranges & (0x8000u >> r))) continue;
        const uint32_t used = bits.take(16);
        for (unsigned j = 0; j < 16; ++j)
            if (used & (0x8000u >> j)) byte_of_symbol[in_use++] = static_cast<uint8_t>(r * 16 + j);
    }
    if (in_use == 0) return DecodeResult::bad_data;
    *alphabet = in_use + 2;

    const unsigned table_count = bits.take(3);
    if (table_count < MIN_TABLES || table_count > MAX_TABLES) return DecodeResult::bad_data;
    const unsigned announced = bits.take(15);
    if (announced == 0) return DecodeResult::bad_data;

    // Selectors: MTF indices of the tables, each in unary.
    uint8_t order[MAX_TABLES];
    for (unsigned t = 0; t < MAX_TABLES; ++t) order[t] = static_cast<uint8_t>(t);
    for (unsigned s = 0; s < announced; ++s) {
        unsigned j = 0;
        while (bits.take(1)) {
            if (++j >= table_count) return DecodeResult::bad_data;
        }
        const uint8_t t = order[j];
        for (; j > 0; --j) order[j] = order[j - 1];
        order[0] = t;
        if (s < MAX_SELECTORS) work.selectors[s] = t;
    }
    *selector_count = std::min<unsigned>(announced, MAX_SELECTORS);

    // Code lengths: a 5-bit start, then for each symbol changes of +1 ("10")
    // or -1 ("11") ended by "0".
    for (unsigned t = 0; t < table_count; ++t) {
        int len = static_cast<int>(bits.take(5));
        for (unsigned s = 0; s < *alphabet; ++s) {
            for (;;) {
                if (len < 1 || len > static_cast<int>(MAX_CODE_LEN)) return DecodeResult::bad_data;
                if (!bits.take(1)) break;
                len += bits.take(1) ? -1 : 1;
            }
            work.lengths[s] = static_cast<uint8_t>(len);
        }
        if (!build_code_table(work.tables[t], work.lengths, *alphabet)) return DecodeResult::bad_data;
    }
    if (bits.overran()) return DecodeResult::bad_data;
    return DecodeResult::ok;
}

// The block's symbols, undoing the MTF and RUNA/RUNB stage into b.bytes.
DecodeResult Bunzip2::decode_symbols(Block &b, unsigned alphabet, unsigned selector_count,
                                     const uint8_t *byte_of_symbol) {
    uint8_t mtf[256];
    std::memcpy(mtf, byte_of_symbol, 256);
    uint32_t counts[256] = {};
    const unsigned end_of_block = alphabet - 1;
    const uint32_t limit = block_limit;
    uint8_t *const out = b.bytes;
    uint32_t n = 0;
    uint32_t run = 0, run_weight = 1;

    uint64_t buf = bits.buf;
    int count = bits.count;
    for (unsigned group = 0;; ++group) {
        if (group >= selector_count) return DecodeResult::bad_data;
        const CodeTable &table = work.tables[work.selectors[group]];
        for (unsigned i = 0; i < GROUP_SIZE; ++i) {
            if (count < static_cast<int>(MAX_CODE_LEN)) {
                bits.buf = buf;
                bits.count = count;
                bits.refill();
                buf = bits.buf;
                count = bits.count;
            }
            const unsigned entry = table.root[buf >> (64 - ROOT_BITS)];
            unsigned sym, len;
            if (entry != 0) {
                sym = entry >> 5;
                len = entry & 31;
            } else {
                sym = decode_long(table, static_cast<uint32_t>(buf >> 32), &len);
                if (len > MAX_CODE_LEN) return DecodeResult::bad_data;
            }
            buf <<= len;
            count -= static_cast<int>(len);

            if (sym <= RUNB) {
                static_assert(RUNA == 0 && RUNB == 1, "RUNA adds the run's weight, RUNB twice that");
                run += run_weight << sym;
                run_weight <<= 1;
                if (run > limit) return DecodeResult::bad_data;
                continue;
            }
            if (run != 0) {
                if (run > limit - n) return DecodeResult::bad_data;
                std::memset(out + n, mtf[0], run);
                counts[mtf[0]] += run;
                n += run;
                run = 0;
                run_weight = 1;
            }
            if (sym == end_of_block) goto done;
            if (n >= limit) return DecodeResult::bad_data;
            // MTF index sym - 1 (1 to alphabet - 3): that byte moves to the front.
            const uint8_t c = mtf[sym - 1];
            move_to_front(mtf, sym - 1);
            out[n++] = c;
            ++counts[c];
        }
        bits.buf = buf;
        bits.count = count;
        if (bits.overran()) return DecodeResult::bad_data;
    }
done:
    bits.buf = buf;
    bits.count = count;
    if (bits.overran()) return DecodeResult::bad_data;
    b.size = n;
    std::memcpy(b.counts, counts, sizeof counts);
    return DecodeResult::ok;
}

// The rest of a block after its magic number and CRC, into b.
DecodeResult Bunzip2::read_block(Block &b) {
    if (bits.take(1)) return DecodeResult::bad_data;  // randomised
    b.origin = bits.take(24);
    unsigned alphabet = 0, selector_count = 0;
    uint8_t byte_of_symbol[256] = {};
    DecodeResult r = read_tables(&alphabet, &selector_count, byte_of_symbol);
    if (r != DecodeResult::ok) return r;
    r = decode_symbols(b, alphabet, selector_count, byte_of_symbol);
    if (r != DecodeResult::ok) return r;
    if (b.origin >= b.size) return DecodeResult::bad_data;
    return DecodeResult::ok;
}

// ---- The pipeline ---------------------------------------------------------------------
// A block to decode into: one neither in flight nor pending, allocated when
// the threads allow another; else the oldest in flight once it is handed
// on.  Null when the sink stopped or a block failed its CRC (then *failure
// says which), or when not even one block could be allocated.
Block *Bunzip2::free_block() {
    const unsigned limit = work.workers.empty() || threads < 2 ? 1 : std::min(threads + 1, MAX_BLOCKS);
    const unsigned own_limit = std::min(limit, own_blocks);
    const unsigned own = std::min(own_limit, work.block_count);
    const auto idle = [this](const Block *b) {
        bool busy = b == pending;
        for (unsigned f = 0; f < in_flight; ++f) busy = busy || flight[f] == b;
        return !busy;
    };
    for (unsigned k = 0; k < own; ++k)
        if (idle(work.blocks[k])) return work.blocks[k];
    for (unsigned k = 0; k < borrowed_count; ++k)
        if (idle(borrowed[k])) return borrowed[k];
    if (own + borrowed_count >= limit) return nullptr;
    if (own < own_limit) {
        Block *const b = allocate_block();
        if (b != nullptr) work.blocks[work.block_count++] = b;
        return b;
    }
    // One more from the shared blocks, unless the other threads hold them.
    const bool have_share = owner_share && borrowed_count == 0;
    if (!have_share && !take_bunzip2_share(*shared)) return nullptr;
    Block *const b = shared->take_block();
    if (b != nullptr) {
        borrowed[borrowed_count++] = b;
    } else if (!have_share) {
        give_bunzip2_share(*shared);
    }
    return b;
}

// The shared blocks go back (once no thread touches them); the owner's
// share stays with the owner.
void Bunzip2::give_back() {
    for (unsigned k = 0; k < borrowed_count; ++k) {
        shared->give_block(borrowed[k]);
        if (k > 0 || !owner_share) give_bunzip2_share(*shared);
    }
    borrowed_count = 0;
}

void Bunzip2::hand_to_worker(Block &b) {
    {
        std::lock_guard<std::mutex> hold(work.lock);
        b.stage = Stage::queued;
        work.queue[work.queued++] = &b;
    }
    work.work_ready.notify_one();
    flight[in_flight++] = &b;
}

// Waits until the block is inverted; when no worker has taken it yet, the
// calling thread inverts it itself.
void Bunzip2::await(Block &b) {
    std::unique_lock<std::mutex> hold(work.lock);
    for (unsigned k = 0; k < work.queued; ++k) {
        if (work.queue[k] != &b) continue;
        work.take_queued(k);
        hold.unlock();
        invert_and_stage(b);
        hold.lock();
        b.stage = Stage::done;
        break;
    }
    work.work_done.wait(hold, [&b] { return b.stage == Stage::done; });
    b.stage = Stage::idle;
}

// Hands on a block whose expansion has started: first what is staged, then
// the rest, expanded chunk by chunk; then checks its CRC.
DecodeResult Bunzip2::emit(Block &b, const uint8_t *staged, size_t staged_length) {
    for (size_t at = 0; at < staged_length; at += OUT_CHUNK) {
        const size_t n = std::min(OUT_CHUNK, staged_length - at);
        if (!in.sink->put(staged + at, n)) return DecodeResult::stopped;
    }
    // The staged bytes are handed on: their buffer takes the rest.
    while (!b.expansion.done()) {
        const uint8_t *const o = expand(b, b.staged, b.staged + OUT_CHUNK);
        if (!in.sink->put(b.staged, static_cast<size_t>(o - b.staged))) return DecodeResult::stopped;
    }
    const uint32_t crc = ~b.expansion.crc;
    if (crc != b.stored_crc) return DecodeResult::bad_data;
    combined_crc = ((combined_crc << 1) | (combined_crc >> 31)) ^ crc;
    return DecodeResult::ok;
}

DecodeResult Bunzip2::emit_oldest() {
    Block &b = *flight[0];
    for (unsigned f = 1; f < in_flight; ++f) flight[f - 1] = flight[f];
    --in_flight;
    await(b);
    return emit(b, b.staged, b.staged_length);
}

// The pending block, inverted here and handed on after those in flight.
DecodeResult Bunzip2::emit_pending() {
    Block &b = *pending;
    pending = nullptr;
    if (in_flight == 0) {
        invert_block(b);
        start_expansion(b);
        return emit(b, nullptr, 0);
    }
    // While the workers finish the blocks in flight.
    invert_and_stage(b);
    while (in_flight > 0) {
        const DecodeResult r = emit_oldest();
        if (r != DecodeResult::ok) return r;
    }
    return emit(b, b.staged, b.staged_length);
}

// Hands on every block decoded so far, in order.
DecodeResult Bunzip2::drain() {
    if (pending != nullptr) return emit_pending();
    while (in_flight > 0) {
        const DecodeResult r = emit_oldest();
        if (r != DecodeResult::ok) return r;
    }
    return DecodeResult::ok;
}

// Takes back the blocks no worker has started and waits for the others:
// afterwards no thread touches a block.
void Bunzip2::quiesce() {
    if (in_flight == 0) return;
    std::unique_lock<std::mutex> hold(work.lock);
    for (unsigned f = 0; f < in_flight; ++f) {
        Block &b = *flight[f];
        for (unsigned k = 0; k < work.queued; ++k)
            if (work.queue[k] == &b) {
                work.take_queued(k);
                b.stage = Stage::done;
            }
        work.work_done.wait(hold, [&b] { return b.stage == Stage::done; });
        b.stage = Stage::idle;
    }
    in_flight = 0;
}

// One stream after its header.  A damaged block stops the stream after the
// blocks before it are handed on.
DecodeResult Bunzip2::run_stream() {
    for (;;) {
        const uint64_t magic = (uint64_t{bits.take(24)} << 24) | bits.take(24);
        const uint32_t crc = bits.take(32);
        if (magic == END_MAGIC) {
            const DecodeResult r = drain();
            if (r != DecodeResult::ok) return r;
            if (bits.overran() || crc != combined_crc) return DecodeResult::bad_data;
            return DecodeResult::ok;
        }
        if (magic != BLOCK_MAGIC || bits.overran()) {
            const DecodeResult r = drain();
            return r != DecodeResult::ok ? r : DecodeResult::bad_data;
        }
        if (pending != nullptr) {
            // Another block follows: the pending one goes to a worker, when
            // there are workers.
            if (threads > 1 && work.workers.empty() && !work.workers_failed)
                work.workers_failed = !work.start_workers(std::min(threads, MAX_THREADS) - 1);
            if (threads > 1 && !work.workers.empty()) {
                hand_to_worker(*pending);
                pending = nullptr;
            } else {
                const DecodeResult r = emit_pending();
                if (r != DecodeResult::ok) return r;
            }
        }
        Block *b = free_block();
        while (b == nullptr && in_flight > 0) {
            const DecodeResult r = emit_oldest();
            if (r != DecodeResult::ok) return r;
            b = free_block();
        }
        if (b == nullptr) return DecodeResult::no_memory;
        b->stored_crc = crc;
        const DecodeResult r = read_block(*b);
        if (r != DecodeResult::ok) {
            const DecodeResult before = drain();
            return before != DecodeResult::ok ? before : r;
        }
        pending = b;
    }
}

DecodeResult Bunzip2::run() {
    for (unsigned streams = 0;; ++streams) {
        if (streams > 0 && bits.at_end()) return DecodeResult::ok;
        // The stream header: "BZh" and the level.
        const uint32_t magic = bits.take(24);
        const uint32_t level = bits.take(8);
        if (magic != 0x425A68 || level < '1' || level > '9' || bits.overran()) {
            // After a whole stream, what follows is not ours to judge.
            return streams > 0 ? DecodeResult::ok : DecodeResult::bad_data;
        }
        block_limit = (level - '0') * LEVEL_BLOCK_SIZE;
        combined_crc = 0;
        const DecodeResult r = run_stream();
        if (r != DecodeResult::ok) return r;
        bits.align();
    }
}

}  // namespace

// ---- Entry point ---------------------------------------------------------------------
const StateKind BUNZIP2_STATE = {BUNZIP2_SLOT, make_bunzip2, clean_bunzip2, release_bunzip2};

DecodeResult bunzip2(DecodeStream &in, void *state) {
    unsigned threads = in.work->bunzip2_threads;
    if (threads == 0) threads = std::min(std::max(std::thread::hardware_concurrency(), 1u), MAX_THREADS);
    Bunzip2 s(in, *static_cast<Bunzip2Work *>(state), std::min(threads, MAX_THREADS));
    return s.run();
}

}  // namespace corvix
