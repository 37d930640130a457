// Member sources: the central directory's reading ahead of its cursor,
// and the raw local header that places a member's data.  What a source
// reads ahead is read past the archive's reader, with pread, and never
// reported: a record found damaged there is reported, if at all, when the
// source's own step reaches it.
#include <algorithm>
#include <new>

#include "archive/archive.h"
#include "port/port.h"

namespace corvix {

namespace {

// The central directory read ahead: room for 64 entries of a kilobyte
// each (the fixed fields, a name, an extra field and a comment); reading
// ahead stops where the room ends.  It is read in steps from
// LOOK_AHEAD_FIRST bytes up, doubled while the entries go on: 64 entries
// mostly take a few kilobytes.
constexpr size_t LOOK_AHEAD_BYTES = 64 * 1024;
constexpr size_t LOOK_AHEAD_FIRST = 8 * 1024;

}  // namespace

void CentralDirectorySource::read_ahead(void *context, AheadCall call) {
    if (ahead_raw_ == nullptr) ahead_raw_.reset(new (std::nothrow) uint8_t[LOOK_AHEAD_BYTES]);
    if (ahead_raw_ == nullptr) return;
    uint8_t *const raw = ahead_raw_.get();
    const int64_t from = reader_.file_offset();
    size_t size = 0;        // bytes read
    bool file_end = false;  // the file ended within them
    // Whether the `n` bytes at `at` are in hand, read as they are needed.
    const auto in_hand = [&](size_t at, size_t n) {
        while (at + n > size && !file_end && size < LOOK_AHEAD_BYTES) {
            const size_t want = std::min(LOOK_AHEAD_BYTES, std::max(LOOK_AHEAD_FIRST, 2 * size)) - size;
            const int64_t got = read_fd_at(reader_.fd(), raw + size, want, from + static_cast<int64_t>(size));
            if (got > 0) size += static_cast<size_t>(got);
            file_end = got < static_cast<int64_t>(want);
        }
        return at + n <= size;
    };
    for (size_t at = 0; in_hand(at, CENTRAL_HEADER_LEN);) {
        if (!is_signature(raw + at, Signature::central)) return;
        const CentralHeader h = decode_central_header(raw + at + SIGNATURE_LEN);
        // The value is in the Zip64 extra field, which is not read here.
        if (h.csize == ZIP64_MARK32 || h.ucsize == ZIP64_MARK32 || h.local_header_offset == ZIP64_MARK32) return;
        at += static_cast<size_t>(CENTRAL_HEADER_LEN) + h.name_length + h.extra_length + h.comment_length;
        if (!call(context, AheadEntry{h.local_header_offset, h.method, h.gp_flags, h.csize, h.ucsize, h.name_length}))
            return;
    }
}

int64_t local_header_length(const uint8_t *bytes, size_t length) {
    if (length < LOCAL_HEADER_LEN || !is_signature(bytes, Signature::local)) return 0;
    const LocalHeader local = decode_local_header(bytes + SIGNATURE_LEN);
    return LOCAL_HEADER_LEN + local.name_length + local.extra_length;
}

}  // namespace corvix
