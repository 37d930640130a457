// The stored copy: a stored member's bytes go to the sink as they are.
//
// Bytes in hand are gathered in the work space's window and handed on a
// window at a time.  Where the source can bypass its buffer (whole blocks
// of an archive file) and no conversion depends on how the data is divided,
// large runs are read straight into a buffer of their own and handed on
// from there.
#include <cstdlib>
#include <cstring>
#include <new>

#include "decode/decoders.h"

namespace corvix {

namespace {

// The most read straight from the source at once.
constexpr int64_t DIRECT_READ = 256 * 1024;

// The buffer whole blocks are read into, made by the first member that
// reads any.  A member reads of it only what its own blocks put there.
struct StoredState {
    uint8_t *direct = nullptr;
};

void *make_stored() { return new (std::nothrow) StoredState; }
void clean_stored(void *, const DecodeWorkspace &) {}
void release_stored(void *state) {
    auto *const stored = static_cast<StoredState *>(state);
    std::free(stored->direct);
    delete stored;
}

// Reads whole blocks straight from the source and hands them on, while the
// source can and the member has a block left.  False once output failed.
bool copy_blocks(DecodeStream &in, StoredState &state) {
    if (state.direct == nullptr) {
        state.direct = static_cast<uint8_t *>(std::malloc(DIRECT_READ));
        if (state.direct == nullptr) return true;  // the ordinary path serves
    }
    for (;;) {
        const int64_t block = in.source->direct_block();
        if (block <= 0 || in.unfetched < block) return true;
        int64_t want = in.unfetched < DIRECT_READ ? in.unfetched : DIRECT_READ;
        want -= want % block;
        const int64_t whole = in.source->read_blocks(state.direct, want);
        if (whole == 0) return true;  // the ordinary path meets the same end
        in.unfetched -= whole;
        if (!in.sink->put(state.direct, static_cast<size_t>(whole))) return false;
    }
}

// Whether the next bytes could come straight from the source.
bool blocks_next(const DecodeStream &in) {
    if (in.in_next != in.in_end) return false;
    const int64_t block = in.source->direct_block();
    return block > 0 && in.unfetched >= block;
}

}  // namespace

const StateKind STORED_STATE = {STORED_SLOT, make_stored, clean_stored, release_stored};

DecodeResult copy_stored(DecodeStream &in, void *state) {
    uint8_t *const window = in.work->window;
    const bool direct = in.direct_reads && in.source != nullptr;
    bool failed = false;
    uint32_t fill = 0;
    while (in.left() > 0 && !failed) {
        if (direct && fill == 0 && in.in_next == in.in_end) {
            failed = !copy_blocks(in, *static_cast<StoredState *>(state));
            if (in.left() <= 0 || failed) break;
        }
        if (!in.fetch_more()) break;
        size_t n = static_cast<size_t>(in.in_end - in.in_next);
        if (n > WINDOW_SIZE - fill) n = WINDOW_SIZE - fill;
        std::memcpy(window + fill, in.in_next, n);
        in.in_next += n;
        fill += static_cast<uint32_t>(n);
        // Before going straight to the source, what was gathered goes first.
        if (fill == WINDOW_SIZE || (direct && fill != 0 && blocks_next(in))) {
            failed = !in.sink->put(window, fill);
            fill = 0;
        }
    }
    if (fill != 0 && !failed) failed = !in.sink->put(window, fill);
    return failed ? DecodeResult::stopped : DecodeResult::ok;
}

}  // namespace corvix
