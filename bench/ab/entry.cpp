// One build of the historic decoders and inflate, for bench/decoder-ab.sh:
// compiled once per source tree with the namespace renamed
// (-Dcorvix=corvixA or corvixB) and AB_ENTRY naming the entry point, so that
// two builds run side by side in one process.  Only the decoders are
// compiled: the library-backed methods and bzip2 are left out.
#include "decode/decode.h"

namespace corvix {
void release_library_decoders(LibraryDecoders *) {}
void free_bunzip2_work(Bunzip2Work *) {}
}  // namespace corvix

// Decodes one member into `out`; 0 when the decoder says ok.
extern "C" int AB_ENTRY(unsigned method, unsigned flags, uint32_t expected, const uint8_t *data, size_t n,
                        uint8_t *out, size_t room, size_t *produced) {
    using namespace corvix;
    static DecodeWorkspace work;  // kept from member to member, as in a run
    DecodeResult (*decode)(DecodeStream &) = nullptr;
    switch (method) {
        case 1: decode = unshrink; break;
        case 2: case 3: case 4: case 5: decode = unreduce; break;
        case 6: decode = explode; break;
        case 8: decode = inflate; break;
        case 9: decode = inflate64; break;
        default: return 1;
    }
    MemorySink sink(out, room);
    DecodeStream in;
    in.in_next = data;
    in.in_end = data + n;
    in.method = static_cast<uint16_t>(method);
    in.flags = static_cast<uint16_t>(flags);
    in.expected_size = expected;
    in.compressed_size = n;
    in.sink = &sink;
    in.work = &work;
    const DecodeResult result = decode(in);
    *produced = sink.count();
    return result == DecodeResult::ok ? 0 : 1;
}
