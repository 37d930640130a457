// The decoders' input stream, the memory sink and the work space.
#include <cstdlib>
#include <cstring>

#include "decode/decode.h"

namespace corvix {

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
    // Drops the bytes in hand first, as fetch_more would otherwise return true without fetching;
    // the loop also ends when the source runs dry.
    in_next = in_end;
    while (unfetched > 0 && fetch_more()) in_next = in_end;
}

// Once unfetched is 0, each failed call takes it one lower, so a negative value counts bytes asked
// for past the member's end.
int DecodeStream::fetch_byte() {
    if (fetch_more()) return *in_next++;
    --unfetched;
    return -1;
}

bool MemorySink::put(const uint8_t *data, size_t n) {
    // Bytes decoded in place are where they belong already.
    if (count_ + n <= capacity_ && data != target_ + count_) std::memcpy(target_ + count_, data, n);
    // Counted even when a piece does not fit and is dropped whole.
    count_ += n;
    return true;
}

// Bytes written here and then passed to put are counted without a copy.
uint8_t *MemorySink::output_room(size_t *room) {
    if (count_ >= capacity_) {
        *room = 0;
        return nullptr;
    }
    *room = capacity_ - count_;
    return target_ + count_;
}

DecodeWorkspace::~DecodeWorkspace() {
    std::free(inflate);
    std::free(unshrink);
    std::free(direct);
    release_library_decoders(libraries);
    free_bunzip2_work(bunzip2);
}

}  // namespace corvix
