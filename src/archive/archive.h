// archive: the ZIP records, the archive state and the one buffered reader
// through which every archive byte passes.  Includes only front/.
//
// Record layouts (all numbers little-endian, unsigned):
//   end of central directory: 22 bytes + comment
//   central file header:      46 bytes + name + extra field + comment
//   local file header:        30 bytes + name + extra field + data
// The signatures are not part of the fixed-length reads below: callers read
// and compare the 4 signature bytes themselves.
#pragma once

#include <cstddef>
#include <cstdint>

#include "front/front.h"

namespace corvix {

constexpr int END_RECORD_LEN = 22;            // + comment
constexpr int CENTRAL_HEADER_LEN = 46;        // + name + extra + comment
constexpr int CENTRAL_FIELDS_LEN = 42;        // the header less its signature
constexpr int LOCAL_HEADER_LEN = 30;          // + name + extra + data
constexpr int LOCAL_FIELDS_LEN = 26;          // the header less its signature
constexpr int SIGNATURE_LEN = 4;

// General-purpose flag bits.
constexpr uint16_t GPF_ENCRYPTED = 0x0001;
constexpr uint16_t GPF_DATA_DESCRIPTOR = 0x0008;

// Extra-field block carrying OS/2 extended attributes.
constexpr uint16_t EA_BLOCK_ID = 0x0009;

// Host systems of the version-made-by byte that the rules depend on.
constexpr uint32_t HOST_MSDOS = 0, HOST_VMS = 2, HOST_UNIX = 3, HOST_OS2 = 6;
constexpr uint32_t HOST_OTHER = 14;  // every host number above 13

// The member name as read from a header is cut to this many characters.
constexpr int NAME_LIMIT = 260;
// member_name also receives the output path, which under a -d root may be
// longer than a stored name: it has room for the longest path Linux takes.
constexpr int MEMBER_NAME_CAPACITY = 4096;

// Signatures, assembled at run time by init_signatures so that the
// library's image does not hold them as four consecutive bytes.
extern uint8_t local_signature[SIGNATURE_LEN];
extern uint8_t central_signature[SIGNATURE_LEN];
extern uint8_t end_signature[SIGNATURE_LEN];
void init_signatures();
bool is_signature(const uint8_t *bytes, const uint8_t *signature);

inline uint16_t get_u16_le(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t get_u32_le(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

struct EndCentralRecord {
    uint16_t this_disk;
    uint16_t cd_start_disk;
    uint16_t entries_this_disk;
    uint16_t total_entries;
    uint32_t cd_size;
    uint32_t cd_offset;
    uint16_t comment_length;
};

struct CentralHeader {
    uint8_t made_by_version;
    uint8_t made_by_host;
    uint8_t needed_version;
    uint8_t needed_host;
    uint16_t gp_flags;
    uint16_t method;
    uint16_t mod_time;
    uint16_t mod_date;
    uint32_t crc;
    uint32_t csize;
    uint32_t ucsize;
    uint16_t name_length;
    uint16_t extra_length;
    uint16_t comment_length;
    uint16_t disk_start;
    uint16_t internal_attributes;
    uint32_t external_attributes;
    uint32_t local_header_offset;
};

struct LocalHeader {
    uint8_t needed_version;
    uint8_t needed_host;
    uint16_t gp_flags;
    uint16_t method;
    uint16_t mod_time;
    uint16_t mod_date;
    uint32_t crc;
    uint32_t csize;
    uint32_t ucsize;
    uint16_t name_length;
    uint16_t extra_length;
};

// One member as taken from the central directory.
struct EntryInfo {
    uint32_t local_offset;
    uint32_t compressed_size;
    uint32_t crc32;
    uint32_t host_system;      // made_by_host, 14 for anything above 13
    uint32_t file_attributes;  // low byte of the external attributes | 0x20
    uint32_t external_attributes;  // whole word, for Unix permissions
    bool encrypted;
    bool has_data_descriptor;
    bool is_text;
    bool convert_text;
    bool lowercase_name;
    bool is_volume_label;
};

// Archive state, valid while one archive is processed.
extern const char *archive_name;
extern int archive_handle;        // file descriptor, -1 when none is open
extern int64_t archive_size;
extern int64_t extra_bytes;       // added to archive offsets to get file positions
extern EndCentralRecord end_central_record;
extern CentralHeader central_header;
extern LocalHeader local_header;
extern EntryInfo *current_entry;  // the entry the record readers work on

// Compressed bytes of the current member still to read; goes below 0 when
// bytes past the member's end are requested.
extern int64_t compressed_left;
// The local header's uncompressed size.
extern uint32_t expected_size;

// The current member's name as read, later replaced by its output path.
extern char member_name[MEMBER_NAME_CAPACITY + 1];

// The current header's extra field (heap block), or null.
extern uint8_t *extra_field;
extern uint32_t extra_field_length;

// ---- Input buffer -------------------------------------------------------
// in_buffer is filled from file offsets that are multiples of INPUT_BLOCK;
// the file's own position is just after the data held.  The file offset of
// the next unread byte is in_position + (in_ptr - in_buffer).
constexpr int INPUT_BLOCK = 8192;
constexpr int HOLD_AREA_LEN = 4;  // after in_buffer; end-record search only

struct InputBuffer {
    uint8_t *in_buffer;   // INPUT_BLOCK + HOLD_AREA_LEN bytes, or null
    uint8_t *hold_area;   // in_buffer + INPUT_BLOCK
    uint8_t *in_ptr;      // next unread byte
    int32_t in_count;     // unread bytes from in_ptr; never below 0
    int64_t in_position;  // file offset of in_buffer[0]
};
extern InputBuffer input_buffer;

// Set while an in-memory block is decompressed: in_ptr/in_count describe
// that block and the input reports end of data when it is used up.
extern bool memory_mode;

// The text of the hint that follows messages about damaged offsets.
extern const char *const transfer_hint;

// Read modes of read_field.
enum : int { FIELD_SKIP = 0, FIELD_DISPLAY = 1, FIELD_FILENAME = 2, FIELD_EXTRA = 3 };

// Allocates / releases the input buffer.  allocate returns false on failure.
bool allocate_input_buffer();
void release_input_buffer();

// Next byte (0-255) after refilling the buffer, or -1 at the end of data.
int refill_byte();

inline int next_byte() {
    if (input_buffer.in_count > 0) {
        --input_buffer.in_count;
        return *input_buffer.in_ptr++;
    }
    return refill_byte();
}

// The decoders' byte fetch: -1 once the member's compressed data is used up
// (compressed_left then goes below 0) or the archive ends.
inline int member_byte() {
    if (compressed_left <= 0) {
        --compressed_left;
        return -1;
    }
    --compressed_left;
    return next_byte();
}

// Copies n bytes; returns n, fewer at the end of the file, 0 after a read
// error (which prints "error:  zipfile read error").
int64_t read_bytes(uint8_t *destination, int64_t n);

// Positions the input at an archive offset (extra_bytes is added).
// RC_OK, RC_BADERR (before the file start, message printed) or RC_EOF.
int seek_archive(int64_t offset);

// Positions the input at a file position.  RC_OK or RC_EOF (nothing read).
int seek_file_position(int64_t target);

// File offset of the next unread byte.
int64_t input_file_offset();

// Reads, skips or shows a header field of `length` bytes.
// RC_OK, RC_WARN (name truncated), RC_BADERR or RC_EOF.
int read_field(uint32_t length, int mode);

// Releases extra_field.
void release_extra_field();

// ---- Records ------------------------------------------------------------
// Reads the 42 bytes after a central header's signature. RC_OK or RC_EOF.
int read_central_header();
// read_central_header plus the host, lower-case and volume-label rules.
int process_central_header();
// Sets current_entry->file_attributes from the central header.
int set_entry_attributes();
// Reads the 26 bytes after a local header's signature. RC_OK or RC_EOF.
int read_local_header();

}  // namespace corvix
