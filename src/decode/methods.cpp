// The table of methods: everything the extraction driver and the listing
// need to know of a method number.
#include <cstdio>

#include "decode/decode.h"

namespace corvix {

namespace {

constexpr uint16_t METHOD_DEFLATED = 8;
// Bits 1 and 2 of the flags name the deflating compressor's effort.
const char deflate_levels[] = "NXFS";

// Numbers missing here are reported as unknown. A row with a null last field is known by name
// only, so that field needs a test before it is called.
const MethodInfo methods[] = {
    {0, "Stored", "extract", "", copy_stored},
    {1, "Shrunk", "unshrink", "unshrink", unshrink},
    {2, "Reduce1", "unreduc", "unreduce", unreduce},
    {3, "Reduce2", "unreduc", "unreduce", unreduce},
    {4, "Reduce3", "unreduc", "unreduce", unreduce},
    {5, "Reduce4", "unreduc", "unreduce", unreduce},
    {6, "Implode", "explod", "explode", explode},
    {7, "Token", nullptr, nullptr, nullptr},  // tokenizing: never decoded
    {METHOD_DEFLATED, "Defl:", "inflat", "inflate", inflate},
    {9, "Def64", "inflat", "inflate", inflate64},
    {12, "BZip2", "bunzipp", "bunzip2", bunzip2},
    {14, "LZMA", "unlzma", "unlzma", unlzma},
    {93, "Zstd", "unzstd", "unzstd", unzstd},
    {95, "XZ", "unxz", "unxz", unxz},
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
