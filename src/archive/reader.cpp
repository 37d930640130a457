// The archive reader: every archive byte is read through one block buffer
// filled from offsets that are multiples of INPUT_BLOCK, so that a seek
// into the block already held (or the one held before) costs no read.
// Also the readers of the variable-length header fields: names, extra
// fields and comments.
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "archive/archive.h"
#include "port/port.h"

namespace corvix {

const char *const transfer_hint =
    "  (please check that you have transferred or created the zipfile in the\n"
    "  appropriate BINARY mode and that you have compiled corvix properly)\n";

ArchiveReader::~ArchiveReader() {
    close();
    std::free(buffer_);
    std::free(kept_);
}

bool ArchiveReader::allocate() {
    if (buffer_ == nullptr) buffer_ = static_cast<uint8_t *>(std::malloc(INPUT_BLOCK + HOLD_AREA_LEN));
    if (kept_ == nullptr) kept_ = static_cast<uint8_t *>(std::malloc(INPUT_BLOCK + HOLD_AREA_LEN));
    if (buffer_ == nullptr || kept_ == nullptr) return false;
    set_window(0, 0, 0);
    return true;
}

void ArchiveReader::open(const char *name, int fd, int64_t size) {
    name_ = name;
    fd_ = fd;
    size_ = size;
    extra_bytes = 0;
    // Nothing held: as if the block before the file's first had been used up.
    set_window(-INPUT_BLOCK, INPUT_BLOCK, 0);
}

void ArchiveReader::close() {
    close_fd(fd_);
    fd_ = -1;
}

// Reads the next block; returns the bytes read, 0 at the end, -1 on error.
int64_t ArchiveReader::read_next_block() {
    int64_t got = read_fd_at(fd_, buffer_, INPUT_BLOCK, in_position_ + INPUT_BLOCK);
    if (got > 0) {
        in_position_ += INPUT_BLOCK;
        in_ptr_ = buffer_;
    }
    return got;
}

int ArchiveReader::refill_byte() {
    int64_t got = read_next_block();
    if (got <= 0) return -1;
    in_count_ = static_cast<int32_t>(got - 1);
    return *in_ptr_++;
}

int64_t ArchiveReader::read_bytes(uint8_t *destination, int64_t n) {
    int64_t copied = 0;
    while (copied < n) {
        if (in_count_ == 0) {
            int64_t got = read_next_block();
            if (got == 0) return copied;
            if (got < 0) {
                if (!settled()) return 0;
                std::fprintf(err_, "error:  zipfile read error\n");
                return 0;
            }
            in_count_ = static_cast<int32_t>(got);
        }
        int64_t take = n - copied;
        if (take > in_count_) take = in_count_;
        std::memcpy(destination + copied, in_ptr_, static_cast<size_t>(take));
        in_ptr_ += take;
        in_count_ -= static_cast<int32_t>(take);
        copied += take;
    }
    return n;
}

Result ArchiveReader::seek_file_position(int64_t target) {
    const int64_t block = target - target % INPUT_BLOCK;
    const int64_t inside = target - block;
    int64_t count;
    // The bytes of the block held (none after a failed read).
    const int32_t held = static_cast<int32_t>(in_count_ + (in_ptr_ - buffer_));
    if (block == in_position_ && held > 0) {
        count = held - inside;
    } else {
        if (block < 0 || kept_ == nullptr) return RC_EOF;
        // The block held now becomes the one kept (unless it holds nothing
        // or is the nothing before the file's start); the one wanted is the
        // one kept before, or is read.
        int64_t got;
        if (block == kept_position_) {
            got = kept_length_;
        } else {
            got = read_fd_at(fd_, kept_, INPUT_BLOCK, block);
            if (got <= 0) {
                in_position_ = block;
                in_count_ = 0;
                in_ptr_ = buffer_;
                return RC_EOF;
            }
        }
        std::swap(buffer_, kept_);
        kept_position_ = in_position_ >= 0 && held > 0 ? in_position_ : NO_BLOCK;
        kept_length_ = held;
        in_position_ = block;
        count = got - inside;
    }
    in_ptr_ = buffer_ + inside;
    in_count_ = count < 0 ? 0 : static_cast<int32_t>(count);
    return RC_OK;
}

Result ArchiveReader::seek_archive(int64_t offset) {
    const int64_t target = offset + extra_bytes;
    if (target < 0) {
        if (!settled()) return RC_BADERR;
        std::fprintf(err_, "error [%s]:  attempt to seek before beginning of zipfile\n%s",
                     visible(name_, charset_).c_str(), transfer_hint);
        return RC_BADERR;
    }
    return seek_file_position(target);
}

// ---- As a decoder's byte source --------------------------------------------------

size_t ArchiveReader::fetch(const uint8_t **data, size_t limit) {
    if (in_count_ == 0) {
        const int64_t got = read_next_block();
        if (got <= 0) return 0;
        in_count_ = static_cast<int32_t>(got);
    }
    const size_t n = static_cast<size_t>(in_count_) < limit ? static_cast<size_t>(in_count_) : limit;
    *data = in_ptr_;
    in_ptr_ += n;
    in_count_ -= static_cast<int32_t>(n);
    return n;
}

int64_t ArchiveReader::direct_block() const {
    // Only once the buffer is used up at the end of a whole block does the
    // file stand where the next byte is.
    return in_count_ == 0 && in_ptr_ == buffer_ + INPUT_BLOCK ? INPUT_BLOCK : 0;
}

int64_t ArchiveReader::read_blocks(uint8_t *dest, int64_t limit) {
    if (direct_block() == 0 || limit < INPUT_BLOCK) return 0;
    const int64_t got = read_fd_at(fd_, dest, static_cast<size_t>(limit), in_position_ + INPUT_BLOCK);
    if (got <= 0) return 0;
    const int64_t whole = got - got % INPUT_BLOCK;
    const int64_t rest = got - whole;
    // Afterwards the buffer holds the last block read, as if the blocks had
    // passed through it; a partial block is left there unread.
    if (rest > 0) {
        std::memcpy(buffer_, dest + whole, static_cast<size_t>(rest));
        set_window(in_position_ + whole + INPUT_BLOCK, 0, static_cast<int32_t>(rest));
    } else {
        std::memcpy(buffer_, dest + whole - INPUT_BLOCK, INPUT_BLOCK);
        in_position_ += whole;
    }
    return whole;
}

// ---- Header fields --------------------------------------------------------------

Result ArchiveReader::read_name(uint32_t length, MemberName &name, StoredName *stored) {
    StoredName ignored;
    if (stored == nullptr) stored = &ignored;
    *stored = StoredName{};
    // An empty name is an empty name, not the previous member's.
    if (length == 0) {
        name[0] = '\0';
        return RC_OK;
    }
    Result result = RC_OK;
    uint32_t excess = 0;
    uint32_t keep = length;
    if (length > NAME_LIMIT) {
        if (!settled()) {
            name[0] = '\0';
            return RC_EOF;
        }
        std::fprintf(err_, "warning:  filename too long--truncating.\n");
        keep = NAME_LIMIT;
        excess = length - NAME_LIMIT;
        result = RC_WARN;
    }
    const int64_t got = read_bytes(reinterpret_cast<uint8_t *>(name), keep);
    if (got <= 0) {
        name[0] = '\0';
        return RC_EOF;
    }
    name[got] = '\0';
    stored->length = static_cast<uint32_t>(got);
    stored->nul = std::memchr(name, '\0', static_cast<size_t>(got)) != nullptr;
    if (excess) {
        if (!settled()) return RC_EOF;
        std::fprintf(err_, "[ %s ]\n", visible(name, charset_).c_str());
        // The excess still counts in the stored field's CRC.
        uint32_t crc = crc32_update(0xFFFFFFFFu, reinterpret_cast<const uint8_t *>(name), static_cast<size_t>(got));
        uint8_t chunk[256];
        while (excess > 0) {
            const uint32_t n = excess < sizeof chunk ? excess : static_cast<uint32_t>(sizeof chunk);
            if (read_bytes(chunk, n) != n) return RC_EOF;
            crc = crc32_update(crc, chunk, n);
            excess -= n;
        }
        stored->cut = true;
        stored->cut_crc = ~crc;
    }
    return result;
}

Result ArchiveReader::read_extra(uint32_t length, ExtraField &field) {
    field.release();
    if (length == 0) return RC_OK;
    uint8_t *block = static_cast<uint8_t *>(std::malloc(length));
    if (block == nullptr) {
        if (!settled()) return RC_EOF;
        std::fprintf(err_, "warning:  extra field too long (%d).  Ignoring...\n", static_cast<int>(length));
        return skip(length);
    }
    const int64_t got = read_bytes(block, length);
    if (got <= 0) {
        std::free(block);
        return RC_EOF;
    }
    // A short field keeps only the bytes that were there.
    field.adopt(block, static_cast<uint32_t>(got));
    return RC_OK;
}

namespace {

// Comments are read and shown in chunks of this size; each chunk ends at
// its first NUL.
constexpr uint32_t COMMENT_CHUNK = 65536;

// Shows one chunk, up to its first NUL, as comment text.
void show_chunk(const uint8_t *text, size_t length, PrintCharset charset, FILE *out) {
    size_t end = 0;
    while (end < length && text[end] != '\0') ++end;
    std::fputs(visible(reinterpret_cast<const char *>(text), end, charset, TextKind::comment).c_str(), out);
}

}  // namespace

Result ArchiveReader::show_comment(uint32_t length, FILE *out) {
    if (length == 0) return RC_OK;
    uint8_t *chunk = static_cast<uint8_t *>(std::malloc(COMMENT_CHUNK));
    if (chunk == nullptr) return RC_EOF;  // shown as a comment that could not be read
    Result result = RC_OK;
    uint32_t left = length;
    while (left > 0) {
        const uint32_t want = left < COMMENT_CHUNK ? left : COMMENT_CHUNK;
        const int64_t got = read_bytes(chunk, want);
        if (got <= 0) {
            result = RC_EOF;
            break;
        }
        show_chunk(chunk, static_cast<size_t>(got), charset_, out);
        if (static_cast<uint32_t>(got) < want) {
            // The rest of the field is missing: the next chunk yields nothing.
            result = RC_EOF;
            break;
        }
        left -= want;
    }
    std::free(chunk);
    if (result == RC_OK) std::fputs("\n", out);
    return result;
}

void ExtraField::release() {
    // A field that holds nothing says nothing already.
    if (data_ == nullptr) return;
    std::free(data_);
    data_ = nullptr;
    length_ = 0;
    summary_ = ExtraSummary{};
}

void ExtraField::adopt(uint8_t *block, uint32_t length) {
    release();
    data_ = block;
    length_ = length;
    summarise_extra(block, length, &summary_);
}

}  // namespace corvix
