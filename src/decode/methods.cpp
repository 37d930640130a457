// The table of methods: everything the rest of the program asks about a
// method number: its names, its decoder and the kind of state that decoder
// keeps (made, and made clean before every member, through decode_with),
// which members a worker thread may take, and what a member needs beyond
// the work space.
#include <cstdint>
#include <cstdio>

#include "decode/decoders.h"

namespace corvix {

namespace {

constexpr uint16_t METHOD_DEFLATED = 8;
// Bits 1 and 2 of the flags name the deflating compressor's effort.
const char deflate_levels[] = "NXFS";

// Worker limits: every member of the method, or none.
constexpr uint64_t ALL = UINT64_MAX;
constexpr uint64_t NONE = 0;
// bzip2 members up to this compressed size go to a worker, which decodes
// them on its own; larger ones are decoded by the driver, with bzip2's
// block threads.
constexpr uint64_t WORKER_BZIP2_LIMIT = 4 << 20;
// LZMA members up to this size go to a worker: the dictionary is never
// larger than the member.  (XZ and Zstandard data may ask for up to
// DICTIONARY_LIMIT whatever the member's size: every worker holding that
// much is more than a pool is worth.)
constexpr uint64_t WORKER_LZMA_LIMIT = 8 << 20;
// A stored member's bytes are only checked: far less work than decoding.
constexpr uint8_t STORED_BYTES_PER_WORK = 8;

constexpr MemberMemory STATE = MemberMemory::state;

// Implode's flags: an 8K window (bit 1), three trees (bit 2).
constexpr uint16_t IMPLODE_FLAGS = 0x0006;

// number, list name, progress word, decoder name; decoder, state; stored,
// carries extra fields; worker limits (compressed, uncompressed), bytes
// per work, memory; flags read.
const MethodInfo methods[] = {
    {0, "Stored", "extract", "", copy_stored, &STORED_STATE, true, true, ALL, ALL, STORED_BYTES_PER_WORK, STATE, 0},
    {1, "Shrunk", "unshrink", "unshrink", unshrink, &UNSHRINK_STATE, false, false, ALL, ALL, 1, STATE, 0},
    {2, "Reduce1", "unreduc", "unreduce", unreduce, nullptr, false, false, ALL, ALL, 1, STATE, 0},
    {3, "Reduce2", "unreduc", "unreduce", unreduce, nullptr, false, false, ALL, ALL, 1, STATE, 0},
    {4, "Reduce3", "unreduc", "unreduce", unreduce, nullptr, false, false, ALL, ALL, 1, STATE, 0},
    {5, "Reduce4", "unreduc", "unreduce", unreduce, nullptr, false, false, ALL, ALL, 1, STATE, 0},
    {6, "Implode", "explod", "explode", explode, nullptr, false, false, ALL, ALL, 1, STATE, IMPLODE_FLAGS},
    // Tokenizing: never decoded.
    {7, "Token", nullptr, nullptr, nullptr, nullptr, false, false, NONE, NONE, 1, STATE, 0},
    {METHOD_DEFLATED, "Defl:", "inflat", "inflate", inflate, &INFLATE_STATE, false, true, ALL, ALL, 1, STATE, 0},
    {9, "Def64", "inflat", "inflate", inflate64, &INFLATE_STATE, false, false, ALL, ALL, 1, STATE, 0},
    {12, "BZip2", "bunzipp", "bunzip2", bunzip2, &BUNZIP2_STATE, false, false, WORKER_BZIP2_LIMIT, ALL, 1,
     MemberMemory::bzip2_block, 0},
    {14, "LZMA", "unlzma", "unlzma", unlzma, &LZMA_STATE, false, false, ALL, WORKER_LZMA_LIMIT, 1, STATE, 0},
    {93, "Zstd", "unzstd", "unzstd", unzstd, &ZSTD_STATE, false, false, NONE, NONE, 1, STATE, 0},
    {95, "XZ", "unxz", "unxz", unxz, &LZMA_STATE, false, false, NONE, NONE, 1, STATE, 0},
};

}  // namespace

// Returns a pointer into the static table, or null for an unlisted number such as 10. Non-null
// does not mean decodable: 7 is found too.
const MethodInfo *find_method(uint16_t method) {
    for (const MethodInfo &m : methods)
        if (m.number == method) return &m;
    return nullptr;
}

// Needs room for 16 bytes at out; the longest unknown form, Unk:65535, takes 10 with its
// terminator. Only method 8 gets an effort letter: flags of 4 give (4 >> 1) & 3 = 2, hence Defl:F.
void method_list_name(uint16_t method, uint16_t flags, char *out) {
    const MethodInfo *m = find_method(method);
    if (m == nullptr)
        std::snprintf(out, 16, "Unk:%03u", static_cast<unsigned>(method));
    else if (method == METHOD_DEFLATED)
        std::snprintf(out, 16, "%s%c", m->list_name, deflate_levels[(flags >> 1) & 3]);
    else
        std::snprintf(out, 16, "%s", m->list_name);
}

// Each phrase ends in a space so that a verb can follow directly.
const char *failure_words(DecodeResult r) {
    switch (r) {
        case DecodeResult::no_memory: return "not enough memory to ";
        case DecodeResult::too_large: return "dictionary or window over 256 MiB refused; cannot ";
        case DecodeResult::unavailable: return "decoding library could not be loaded; cannot ";
        default: return "invalid compressed data to ";
    }
}
static_assert(DICTIONARY_LIMIT == uint64_t{256} << 20, "the refusal's words name the limit");

// A refused dictionary counts as a memory failure; bad data, a library that did not load and a
// stopped sink share RC_ERR.
Result failure_code(DecodeResult r) {
    switch (r) {
        case DecodeResult::ok: return RC_OK;
        case DecodeResult::no_memory:
        case DecodeResult::too_large: return RC_MEM3;
        default: return RC_ERR;
    }
}

}  // namespace corvix
