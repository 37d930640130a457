// One build of the historic decoders and inflate, for bench/decoder-ab.sh:
// compiled once per source tree with the namespace renamed
// (-Dcorvix=corvixA or corvixB) and AB_ENTRY naming the entry point, so that
// two builds run side by side in one process.  Only the decoders are
// compiled: the library-backed methods, bzip2 and the methods' table are
// left out, and the rows here name the decoders and their states.
#include "decode/decoders.h"

namespace {

corvix::MethodInfo row(corvix::DecodeResult (*decode)(corvix::DecodeStream &, void *),
                       const corvix::StateKind *state) {
    corvix::MethodInfo m{};
    m.decode = decode;
    m.state = state;
    return m;
}

}  // namespace

// Decodes one member into `out`; 0 when the decoder says ok.
extern "C" int AB_ENTRY(unsigned method, unsigned flags, uint32_t expected, const uint8_t *data, size_t n,
                        uint8_t *out, size_t room, size_t *produced) {
    using namespace corvix;
    static DecodeWorkspace work;  // kept from member to member, as in a run
    static const MethodInfo unshrunk = row(unshrink, &UNSHRINK_STATE), unreduced = row(unreduce, nullptr),
                            exploded = row(explode, nullptr), inflated = row(inflate, &INFLATE_STATE),
                            inflated64 = row(inflate64, &INFLATE_STATE);
    const MethodInfo *decoder = nullptr;
    switch (method) {
        case 1: decoder = &unshrunk; break;
        case 2: case 3: case 4: case 5: decoder = &unreduced; break;
        case 6: decoder = &exploded; break;
        case 8: decoder = &inflated; break;
        case 9: decoder = &inflated64; break;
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
    const DecodeResult result = decode_with(*decoder, in);
    *produced = sink.count();
    return result == DecodeResult::ok ? 0 : 1;
}
