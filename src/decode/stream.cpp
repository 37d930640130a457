// The decoders' input stream, the memory sink, the work space and the one
// way in to a decoder.
#include <cstring>

#include "decode/decode.h"

namespace corvix {

// Bytes in hand are used up before the source is asked again, so a fetch does not replace data
// that is still unread.
bool DecodeStream::fetch_more() {
    if (in_next < in_end) return true;
    if (unfetched <= 0 || source == nullptr) return false;
    const uint8_t *data = nullptr;
    const size_t n = source->fetch(&data, static_cast<size_t>(unfetched));
    if (n == 0) return false;
    in_next = data;
    in_end = data + n;
    unfetched -= static_cast<int64_t>(n);
    return true;
}

void DecodeStream::skip_rest() {
    in_next = in_end;
    while (unfetched > 0 && fetch_more()) in_next = in_end;
}

// A failed call still takes one from unfetched, which goes below zero once the input has run out.
// That is why the tests above are for <= 0 and > 0.
int DecodeStream::fetch_byte() {
    if (fetch_more()) return *in_next++;
    --unfetched;
    return -1;
}

bool MemorySink::put(const uint8_t *data, size_t n) {
    // Bytes decoded in place are where they belong already.
    if (count_ + n <= capacity_ && data != target_ + count_) std::memcpy(target_ + count_, data, n);
    // Counted even when the piece did not fit and was left out whole, so count_ can pass
    // capacity_, which output_room allows for with >=.
    count_ += n;
    return true;
}

uint8_t *MemorySink::output_room(size_t *room) {
    if (count_ >= capacity_) {
        *room = 0;
        return nullptr;
    }
    *room = capacity_ - count_;
    return target_ + count_;
}

DecodeResult decode_with(const MethodInfo &method, DecodeStream &stream) {
    void *state = nullptr;
    if (const StateKind *kind = method.state; kind != nullptr) {
        DecodeWorkspace::Slot &slot = stream.work->slots_[kind->slot];
        if (slot.state == nullptr) {
            slot.state = kind->make();
            if (slot.state == nullptr) return DecodeResult::no_memory;
            slot.kind = kind;
        }
        // Runs on a newly made state too, so make may leave memory unset, as make_unshrink does
        // with its plain malloc.
        kind->clean(slot.state, *stream.work);
        state = slot.state;
    }
    return method.decode(stream, state);
}

DecodeWorkspace::~DecodeWorkspace() {
    for (const Slot &slot : slots_)
        if (slot.state != nullptr) slot.kind->release(slot.state);
}

}  // namespace corvix
