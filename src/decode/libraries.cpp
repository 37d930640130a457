// LZMA (method 14), XZ (95) and Zstandard (93): decoded by liblzma and
// libzstd, the formats' reference libraries, behind the same contract as
// our own decoders.  The compressed bytes are handed to the library as they
// come from the stream (liblzma takes a member's last ones together: see
// LZMA_TAIL); what it produces goes to the sink in pieces of
// LIBRARY_OUT_SIZE.  No dictionary or window larger than DICTIONARY_LIMIT is
// allocated, whatever the data asks for.
#include <lzma.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "decode/decoders.h"
#include "port/port.h"

namespace corvix {

namespace {

// The libraries are loaded with the first member that needs them (see
// port/dynamic.cpp): a table of their functions, or null when the library
// cannot be loaded.
#define CORVIX_LZMA_FUNCTIONS(X) X(lzma_code) X(lzma_end) X(lzma_raw_decoder) X(lzma_stream_decoder)
#define CORVIX_ZSTD_FUNCTIONS(X)                                                                     \
    X(ZSTD_DCtx_reset) X(ZSTD_DCtx_setParameter) X(ZSTD_createDStream) X(ZSTD_decompressStream) \
    X(ZSTD_freeDStream) X(ZSTD_getErrorCode) X(ZSTD_isError)

struct Lzma {
    CORVIX_LZMA_FUNCTIONS(CORVIX_FUNCTION_POINTER)
};
struct Zstd {
    CORVIX_ZSTD_FUNCTIONS(CORVIX_FUNCTION_POINTER)
};

const Lzma *lzma() {
    static const char *const names[] = {CORVIX_LZMA_FUNCTIONS(CORVIX_FUNCTION_NAME)};
    static const Lzma *const loaded = load_table<Lzma>(CORVIX_SONAME("liblzma.so.", LZMA_VERSION_MAJOR), names);
    return loaded;
}

const Zstd *zstd() {
    static const char *const names[] = {CORVIX_ZSTD_FUNCTIONS(CORVIX_FUNCTION_NAME)};
    static const Zstd *const loaded = load_table<Zstd>(CORVIX_SONAME("libzstd.so.", ZSTD_VERSION_MAJOR), names);
    return loaded;
}

constexpr size_t LIBRARY_OUT_SIZE = 128 * 1024;
// The ZIP LZMA header: the encoder's version (2 bytes), the size of the
// properties (2, always 5), the properties (the lc/lp/pb byte and the
// dictionary size).
constexpr unsigned LZMA_HEADER_SIZE = 9;
constexpr unsigned LZMA_PROPERTIES_SIZE = 5;
constexpr unsigned LZMA_PROPERTY_BYTE_LIMIT = 9 * 5 * 5;  // lc < 9, lp < 5, pb < 5
// The smallest dictionary liblzma takes.
constexpr uint32_t LZMA_SMALLEST_DICTIONARY = 4096;
// xz's memory limit covers the dictionary and the decoder's own tables.
constexpr uint64_t XZ_MEMORY_LIMIT = DICTIONARY_LIMIT + (16u << 20);
constexpr int ZSTD_WINDOW_LOG_LIMIT = 28;
static_assert(DICTIONARY_LIMIT == uint64_t{1} << ZSTD_WINDOW_LOG_LIMIT, "one limit for every method");
// liblzma (5.4) fails an LZMA stream whose output is complete when the rest
// of its end (the end marker, the range coder's last bytes) comes in a
// later call: a member's last bytes are handed over in one piece with at
// least this many bytes before them.
constexpr size_t LZMA_TAIL = 256;

// liblzma's stream (LZMA_STATE, for LZMA and XZ members), kept from member
// to member so that its tables are allocated once, the member's last bytes
// gathered, and the output staging buffer.  Made clean before each member,
// however the one before ended (at its stream's end with bytes after it,
// failed, or its output refused): no input or output in hand, no counts,
// no gathered bytes.  Each member's decoder initialisation resets the
// library's own state.
struct LzmaState {
    lzma_stream stream = LZMA_STREAM_INIT;
    bool begun = false;  // liblzma has had the stream (lzma_end is then due)
    size_t tail_size = 0;  // bytes gathered in `tail`, not yet handed over
    uint8_t tail[2 * LZMA_TAIL];
    uint8_t out[LIBRARY_OUT_SIZE];
};

void *make_lzma() { return new (std::nothrow) LzmaState; }
void clean_lzma(void *state, const DecodeWorkspace &) {
    LzmaState &d = *static_cast<LzmaState *>(state);
    lzma_stream &z = d.stream;
    z.next_in = nullptr;
    z.avail_in = 0;
    z.next_out = nullptr;
    z.avail_out = 0;
    z.total_in = z.total_out = 0;
    d.tail_size = 0;
}
void release_lzma(void *state) {
    auto *const d = static_cast<LzmaState *>(state);
    // A stream exists only where its library was loaded.
    if (d->begun) lzma()->lzma_end(&d->stream);
    delete d;
}

// libzstd's stream (ZSTD_STATE), made by the first Zstandard member, and
// the output staging buffer.  Made clean before each member: the stream's
// session and parameters reset.
struct ZstdState {
    ZSTD_DStream *stream = nullptr;
    uint8_t out[LIBRARY_OUT_SIZE];
};

void *make_zstd() { return new (std::nothrow) ZstdState; }
void clean_zstd(void *state, const DecodeWorkspace &) {
    ZstdState &d = *static_cast<ZstdState *>(state);
    if (d.stream != nullptr) zstd()->ZSTD_DCtx_reset(d.stream, ZSTD_reset_session_and_parameters);
}
void release_zstd(void *state) {
    auto *const d = static_cast<ZstdState *>(state);
    if (d->stream != nullptr) zstd()->ZSTD_freeDStream(d->stream);
    delete d;
}

// Makes the member's next bytes in hand the library's input: true when
// there were any.  They count as used from here on.
bool take_input(DecodeStream &in, const uint8_t **data, size_t *size) {
    if (!in.fetch_more()) return false;
    *data = in.in_next;
    *size = static_cast<size_t>(in.in_end - in.in_next);
    in.in_next = in.in_end;
    return true;
}

// The same for liblzma.  When the member has fewer than LZMA_TAIL bytes
// left after these, the last LZMA_TAIL of these are kept back; once the
// bytes before them are used, the rest of the member is gathered after
// them and they are handed over together.  (The source's buffer may be
// refilled by a fetch: nothing is fetched while bytes in it are unused.)
bool take_lzma_input(DecodeStream &in, LzmaState &d) {
    lzma_stream &z = d.stream;
    if (d.tail_size == 0) {
        if (!take_input(in, &z.next_in, &z.avail_in)) return false;
        if (in.unfetched <= 0 || in.unfetched >= static_cast<int64_t>(LZMA_TAIL)) return true;
        const size_t keep = std::min(z.avail_in, LZMA_TAIL);
        z.avail_in -= keep;
        std::memcpy(d.tail, z.next_in + z.avail_in, keep);
        d.tail_size = keep;
        if (z.avail_in > 0) return true;
    }
    // At most LZMA_TAIL - 1 more.
    const uint8_t *data = nullptr;
    size_t size = 0;
    while (take_input(in, &data, &size)) {
        std::memcpy(d.tail + d.tail_size, data, size);
        d.tail_size += size;
    }
    z.next_in = d.tail;
    z.avail_in = d.tail_size;
    d.tail_size = 0;
    return true;
}

DecodeResult lzma_failure(lzma_ret r) {
    switch (r) {
        case LZMA_MEM_ERROR: return DecodeResult::no_memory;
        case LZMA_MEMLIMIT_ERROR: return DecodeResult::too_large;
        default: return DecodeResult::bad_data;
    }
}

// Runs an initialised liblzma decoder over the rest of the member.
DecodeResult run_lzma(DecodeStream &in, LzmaState &d) {
    lzma_stream &z = d.stream;
    bool input_ended = false;
    for (;;) {
        if (z.avail_in == 0 && !input_ended) input_ended = !take_lzma_input(in, d);
        z.next_out = d.out;
        z.avail_out = sizeof d.out;
        const lzma_ret r = lzma()->lzma_code(&z, input_ended ? LZMA_FINISH : LZMA_RUN);
        const size_t produced = sizeof d.out - z.avail_out;
        if (produced > 0 && !in.sink->put(d.out, produced)) return DecodeResult::stopped;
        if (r == LZMA_STREAM_END) return DecodeResult::ok;
        if (r != LZMA_OK) return lzma_failure(r);
        // The member's bytes are used up and the data did not end.
        if (input_ended && produced == 0) return DecodeResult::bad_data;
    }
}

// Zstandard's error for a frame that asks for a larger window than allowed.
DecodeResult zstd_failure(size_t r) {
    switch (zstd()->ZSTD_getErrorCode(r)) {
        case ZSTD_error_memory_allocation: return DecodeResult::no_memory;
        case ZSTD_error_frameParameter_windowTooLarge: return DecodeResult::too_large;
        default: return DecodeResult::bad_data;
    }
}

}  // namespace

const StateKind LZMA_STATE = {LZMA_SLOT, make_lzma, clean_lzma, release_lzma};
const StateKind ZSTD_STATE = {ZSTD_SLOT, make_zstd, clean_zstd, release_zstd};

DecodeResult unlzma(DecodeStream &in, void *state) {
    uint8_t header[LZMA_HEADER_SIZE];
    for (uint8_t &b : header) {
        const int c = in.byte();
        if (c < 0) return DecodeResult::bad_data;
        b = static_cast<uint8_t>(c);
    }
    const uint8_t *properties = header + 4;
    if (header[2] != LZMA_PROPERTIES_SIZE || header[3] != 0 || properties[0] >= LZMA_PROPERTY_BYTE_LIMIT)
        return DecodeResult::bad_data;

    lzma_options_lzma options{};
    options.lc = properties[0] % 9;
    options.lp = properties[0] / 9 % 5;
    options.pb = properties[0] / 45;
    const uint32_t dictionary = static_cast<uint32_t>(properties[1]) | static_cast<uint32_t>(properties[2]) << 8 |
                                static_cast<uint32_t>(properties[3]) << 16 |
                                static_cast<uint32_t>(properties[4]) << 24;
    // A reference reaches no further back than the member's own output, so
    // a dictionary larger than the member is never needed.
    const uint64_t needed = std::max<uint64_t>(std::min<uint64_t>(dictionary, in.expected_size),
                                               LZMA_SMALLEST_DICTIONARY);
    if (needed > DICTIONARY_LIMIT) return DecodeResult::too_large;
    options.dict_size = static_cast<uint32_t>(needed);
    // The data ends at the declared size.  An end marker may follow it
    // there, announced by flag bit 1 or not: encoders differ in setting
    // the flag, and the size decides either way.
    options.ext_size_low = static_cast<uint32_t>(in.expected_size);
    options.ext_size_high = static_cast<uint32_t>(in.expected_size >> 32);
    options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;

    if (lzma() == nullptr) return DecodeResult::unavailable;
    LzmaState &d = *static_cast<LzmaState *>(state);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    d.begun = true;
    const lzma_ret r = lzma()->lzma_raw_decoder(&d.stream, filters);
    if (r != LZMA_OK) return lzma_failure(r);
    return run_lzma(in, d);
}

DecodeResult unxz(DecodeStream &in, void *state) {
    if (lzma() == nullptr) return DecodeResult::unavailable;
    LzmaState &d = *static_cast<LzmaState *>(state);
    d.begun = true;
    const lzma_ret r = lzma()->lzma_stream_decoder(&d.stream, XZ_MEMORY_LIMIT, 0);
    if (r != LZMA_OK) return lzma_failure(r);
    return run_lzma(in, d);
}

DecodeResult unzstd(DecodeStream &in, void *state) {
    const Zstd *const z = zstd();
    if (z == nullptr) return DecodeResult::unavailable;
    ZstdState &d = *static_cast<ZstdState *>(state);
    if (d.stream == nullptr) {
        d.stream = z->ZSTD_createDStream();
        if (d.stream == nullptr) return DecodeResult::no_memory;
    }
    const size_t set = z->ZSTD_DCtx_setParameter(d.stream, ZSTD_d_windowLogMax, ZSTD_WINDOW_LOG_LIMIT);
    if (z->ZSTD_isError(set)) return DecodeResult::no_memory;

    ZSTD_inBuffer input{nullptr, 0, 0};
    bool input_ended = false;
    bool in_frame = false;  // a frame has begun and not ended
    bool any_frame = false;
    for (;;) {
        if (input.pos == input.size && !input_ended) {
            const uint8_t *data = nullptr;
            size_t size = 0;
            input_ended = !take_input(in, &data, &size);
            input = {data, size, 0};
        }
        if (input_ended && !in_frame) return any_frame ? DecodeResult::ok : DecodeResult::bad_data;
        ZSTD_outBuffer output{d.out, sizeof d.out, 0};
        const size_t r = z->ZSTD_decompressStream(d.stream, &output, &input);
        if (z->ZSTD_isError(r)) return zstd_failure(r);
        if (output.pos > 0 && !in.sink->put(d.out, output.pos)) return DecodeResult::stopped;
        any_frame = true;
        in_frame = r != 0;
        // The member's bytes are used up in the middle of a frame.
        if (input_ended && in_frame && output.pos < output.size) return DecodeResult::bad_data;
    }
}

}  // namespace corvix
