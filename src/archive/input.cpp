// The input buffer: every archive byte is read through one block buffer
// filled from offsets that are multiples of INPUT_BLOCK, so that a seek
// into the block already held costs no read.  Also the field reader for
// member names, extra fields and comments.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/archive.h"
#include "extract/extract.h"
#include "os2/os2.h"
#include "os2/system.h"

namespace corvix {

// Serves archive bytes in order or by offset from one shared window, and reads the variable-length
// header fields through it. in_position is the file offset of the held block, in_ptr the next
// unread byte and in_count the number left; read_next_block moves the window forward and
// seek_file_position places it anywhere. allocate_input_buffer must succeed and archive_handle be
// open before anything is read. read_field consumes a field at the current position and leaves its
// result in member_name or extra_field, or on standard output.
InputBuffer input_buffer;
// While set, refill_byte reports the end instead of reading the file; read_bytes and the seeks do
// not look at it.
bool memory_mode;
const char *archive_name;
int archive_handle = -1;
int64_t archive_size;
// Added to each offset given to seek_archive: with 1000 bytes in front of the archive, offset 20
// is file offset 1020.
int64_t extra_bytes;
char member_name[MEMBER_NAME_CAPACITY + 1];
uint8_t *extra_field;
// Counts the bytes really read, which can be fewer than the header claimed.
uint32_t extra_field_length;

const char *const transfer_hint =
    "  (please check that you have transferred or created the zipfile in the\n"
    "  appropriate BINARY mode and that you have compiled corvix properly)\n";

bool allocate_input_buffer() {
    if (input_buffer.in_buffer == nullptr)
        input_buffer.in_buffer = static_cast<uint8_t *>(std::malloc(INPUT_BLOCK + HOLD_AREA_LEN));
    if (input_buffer.in_buffer == nullptr) return false;
    // The hold area is the tail of the same allocation, so freeing in_buffer frees both.
    input_buffer.hold_area = input_buffer.in_buffer + INPUT_BLOCK;
    input_buffer.in_ptr = input_buffer.in_buffer;
    input_buffer.in_count = 0;
    input_buffer.in_position = 0;
    return true;
}

void release_input_buffer() {
    std::free(input_buffer.in_buffer);
    // Clearing the pointers as well makes a later allocate_input_buffer allocate afresh.
    input_buffer = InputBuffer{};
}

void release_extra_field() {
    std::free(extra_field);
    extra_field = nullptr;
    extra_field_length = 0;
}

// Reads the next block; returns the bytes read, 0 at the end, -1 on error.
static int64_t read_next_block() {
    // Relies on the file standing right after the held block. At the end or on an error the window
    // stays as it was.
    int64_t got = read_fd(archive_handle, input_buffer.in_buffer, INPUT_BLOCK);
    if (got > 0) {
        input_buffer.in_position += INPUT_BLOCK;
        input_buffer.in_ptr = input_buffer.in_buffer;
    }
    return got;
}

int refill_byte() {
    if (memory_mode) return -1;
    int64_t got = read_next_block();
    if (got <= 0) return -1;
    // One byte is handed out at once, hence got - 1. Call this only with in_count at 0, since a
    // refill overwrites unread bytes.
    input_buffer.in_count = static_cast<int32_t>(got - 1);
    return *input_buffer.in_ptr++;
}

int64_t read_bytes(uint8_t *destination, int64_t n) {
    int64_t copied = 0;
    while (copied < n) {
        if (input_buffer.in_count == 0) {
            int64_t got = read_next_block();
            if (got == 0) return copied;
            if (got < 0) {
                std::fprintf(stderr, "error:  zipfile read error\n");
                // An error gives 0 even if earlier passes copied something, so callers see it as
                // "nothing read"; the end of the file gives the partial count instead.
                return 0;
            }
            input_buffer.in_count = static_cast<int32_t>(got);
        }
        int64_t take = n - copied;
        if (take > input_buffer.in_count) take = input_buffer.in_count;
        std::memcpy(destination + copied, input_buffer.in_ptr, static_cast<size_t>(take));
        input_buffer.in_ptr += take;
        input_buffer.in_count -= static_cast<int32_t>(take);
        copied += take;
    }
    return n;
}

int64_t input_file_offset() { return input_buffer.in_position + (input_buffer.in_ptr - input_buffer.in_buffer); }

int seek_file_position(int64_t target) {
    InputBuffer &ib = input_buffer;
    // The target must not be negative. For 2 * INPUT_BLOCK + 10, block is 2 * INPUT_BLOCK and
    // inside is 10.
    const int64_t block = target - target % INPUT_BLOCK;
    const int64_t inside = target - block;
    int64_t count;
    if (block == ib.in_position && ib.in_buffer != nullptr) {
        // Bytes left plus bytes consumed is the size of the held block, however far it has been
        // read, so seeking backwards regains consumed bytes.
        count = (ib.in_count + (ib.in_ptr - ib.in_buffer)) - inside;
    } else {
        int64_t pos = seek_fd(archive_handle, block);
        if (pos < 0) return RC_EOF;
        ib.in_position = pos;
        int64_t got = read_fd(archive_handle, ib.in_buffer, INPUT_BLOCK);
        if (got <= 0) {
            ib.in_count = 0;
            ib.in_ptr = ib.in_buffer;
            return RC_EOF;
        }
        count = got - inside;
    }
    ib.in_ptr = ib.in_buffer + inside;
    // A target past the data of a short block is no error here: 100 bytes held and inside 150 give
    // -50, stored as 0, and the next read meets the end.
    ib.in_count = count < 0 ? 0 : static_cast<int32_t>(count);
    return RC_OK;
}

int seek_archive(int64_t offset) {
    const int64_t target = offset + extra_bytes;
    if (target < 0) {
        std::fprintf(stderr, "error [%s]:  attempt to seek before beginning of zipfile\n%s", archive_name,
                     transfer_hint);
        return RC_BADERR;
    }
    return seek_file_position(target);
}

// input_file_offset already includes extra_bytes, so going through seek_archive would add them
// twice.
static int skip_bytes(uint32_t n) { return seek_file_position(input_file_offset() + n); }

// Shows one chunk of comment text: carriage returns removed, escape bytes
// shown as "^[", written in pieces through decode_window.
static void display_chunk(uint8_t *text, size_t length) {
    // The caller's buffer needs room for length + 1 bytes.
    text[length] = '\0';
    size_t kept = 0;
    for (size_t i = 0; i < length && text[i] != '\0'; ++i)
        if (text[i] != '\r') text[kept++] = text[i];
    text[kept] = '\0';
    char *window = reinterpret_cast<char *>(decode_window);
    size_t fill = 0;
    for (size_t i = 0; i < kept; ++i) {
        if (text[i] == 27) {
            window[fill++] = '^';
            window[fill++] = '[';
        } else {
            window[fill++] = static_cast<char>(text[i]);
        }
        // An escape adds two characters, so fill can go from 32765 to 32767; the terminator then
        // needs index 32767, and the window at least 32768 bytes.
        if (fill > 32765) {
            window[fill] = '\0';
            std::fputs(window, stdout);
            fill = 0;
        }
    }
    window[fill] = '\0';
    std::fputs(window, stdout);
}

static int display_field(uint32_t length) {
    uint8_t *chunk = output_sink.conversion_buffer;
    uint32_t left = length;
    while (left > 0) {
        // A NUL ends only its own chunk; text in a later chunk is still shown.
        uint32_t want = left < 65536 ? left : 65536;
        int64_t got = read_bytes(chunk, want);
        if (got <= 0) return RC_EOF;
        display_chunk(chunk, static_cast<size_t>(got));
        if (static_cast<uint32_t>(got) < want) {
            // The rest of the field is missing: the next chunk yields nothing.
            return RC_EOF;
        }
        left -= want;
    }
    std::fputs("\n", stdout);
    return RC_OK;
}

static int read_filename_field(uint32_t length) {
    int result = RC_OK;
    uint32_t excess = 0;
    uint32_t keep = length;
    if (length > NAME_LIMIT) {
        std::fprintf(stderr, "warning:  filename too long--truncating.\n");
        keep = NAME_LIMIT;
        excess = length - NAME_LIMIT;
        result = RC_WARN;
    }
    int64_t got = read_bytes(reinterpret_cast<uint8_t *>(member_name), keep);
    if (got <= 0) {
        member_name[0] = '\0';
        return RC_EOF;
    }
    member_name[got] = '\0';
    const EntryInfo *entry = current_entry;
    if (entry != nullptr && entry->lowercase_name) {
        for (char *p = member_name; *p; ++p) {
            int c = static_cast<unsigned char>(*p);
            if (cp_not_lower(c)) *p = static_cast<char>(cp_to_lower(c));
        }
    }
    // The dot between an 8-character name and its extension is dropped: "ABCDEFGH.IJK" becomes
    // "ABCDEFGHIJK". Testing got keeps a shorter name from being judged by a byte left from an
    // earlier one.
    if (entry != nullptr && entry->is_volume_label && got > 8 && member_name[8] == '.')
        std::memmove(member_name + 8, member_name + 9, std::strlen(member_name + 9) + 1);
    if (excess) {
        std::fprintf(stderr, "[ %s ]\n", member_name);
        // The rest of a long name must be consumed, or the next field would start inside it.
        if (skip_bytes(excess) != RC_OK) return RC_EOF;
    }
    return result;
}

static int read_extra_field(uint32_t length) {
    release_extra_field();
    extra_field = static_cast<uint8_t *>(std::malloc(length));
    if (extra_field != nullptr) {
        int64_t got = read_bytes(extra_field, length);
        if (got <= 0) {
            release_extra_field();
            return RC_EOF;
        }
        // A short field keeps only the bytes that were there.
        extra_field_length = static_cast<uint32_t>(got);
        return RC_OK;
    }
    std::fprintf(stderr, "warning:  extra field too long (%d).  Ignoring...\n", static_cast<int>(length));
    // Without memory the field is passed over, so the fields after it can still be read.
    return skip_bytes(length);
}

int read_field(uint32_t length, int mode) {
    if (mode == FIELD_FILENAME && length == 0) {
        // An empty name is an empty name, not the previous member's.
        member_name[0] = '\0';
        return RC_OK;
    }
    if (mode == FIELD_EXTRA && length == 0) {
        release_extra_field();
        return RC_OK;
    }
    if (length == 0) return RC_OK;
    switch (mode) {
    case FIELD_SKIP: return skip_bytes(length);
    case FIELD_DISPLAY: return display_field(length);
    case FIELD_FILENAME: return read_filename_field(length);
    case FIELD_EXTRA: return read_extra_field(length);
    default: return RC_OK;
    }
}

}  // namespace corvix
