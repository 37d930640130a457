// The ZIP records: signatures, the central and local headers decoded into
// their in-memory forms, the per-member rules derived from a central header,
// and the blocks of extra fields.
#include <cstring>

#include "archive/archive.h"

namespace corvix {

namespace {

// The first signature byte is kept apart from the other three, and read
// through a volatile, so that no four-byte signature stands in the image.
const volatile uint8_t signature_lead = 'P';
const uint8_t signature_tails[6][3] = {{'K', 3, 4}, {'K', 1, 2}, {'K', 5, 6},
                                       {'K', 6, 6}, {'K', 6, 7}, {'K', 6, 8}};

// The 4-byte header of an extra-field block: ID and data size.
constexpr uint32_t EXTRA_BLOCK_HEADER = 4;
// An extended-attribute block's data begins with the list's uncompressed size.
constexpr uint32_t EA_SIZE_FIELD = 4;

}  // namespace

bool is_signature(const uint8_t *bytes, Signature which) {
    const uint8_t *tail = signature_tails[static_cast<int>(which)];
    return bytes[0] == signature_lead && std::memcmp(bytes + 1, tail, 3) == 0;
}

CentralHeader decode_central_header(const uint8_t *b) {
    // Offsets are those of the record less the 4 signature bytes.
    CentralHeader h;
    h.made_by_version = b[0];
    h.made_by_host = b[1];
    h.needed_version = b[2];
    h.needed_host = b[3];
    h.gp_flags = get_u16_le(b + 4);
    h.method = get_u16_le(b + 6);
    h.mod_time = get_u16_le(b + 8);
    h.mod_date = get_u16_le(b + 10);
    h.crc = get_u32_le(b + 12);
    h.csize = get_u32_le(b + 16);
    h.ucsize = get_u32_le(b + 20);
    h.name_length = get_u16_le(b + 24);
    h.extra_length = get_u16_le(b + 26);
    h.comment_length = get_u16_le(b + 28);
    h.disk_start = get_u16_le(b + 30);
    h.internal_attributes = get_u16_le(b + 32);
    h.external_attributes = get_u32_le(b + 34);
    h.local_header_offset = get_u32_le(b + 38);
    return h;
}

LocalHeader decode_local_header(const uint8_t *b) {
    LocalHeader h;
    h.needed_version = b[0];
    h.needed_host = b[1];
    h.gp_flags = get_u16_le(b + 2);
    h.method = get_u16_le(b + 4);
    h.mod_time = get_u16_le(b + 6);
    h.mod_date = get_u16_le(b + 8);
    h.crc = get_u32_le(b + 10);
    h.csize = get_u32_le(b + 14);
    h.ucsize = get_u32_le(b + 18);
    h.name_length = get_u16_le(b + 22);
    h.extra_length = get_u16_le(b + 24);
    return h;
}

Result read_central_header(ArchiveReader &reader, CentralHeader *header) {
    uint8_t b[CENTRAL_FIELDS_LEN];
    if (reader.read_bytes(b, CENTRAL_FIELDS_LEN) < CENTRAL_FIELDS_LEN) return RC_EOF;
    *header = decode_central_header(b);
    return RC_OK;
}

Result read_local_header(ArchiveReader &reader, LocalHeader *header) {
    uint8_t b[LOCAL_FIELDS_LEN];
    if (reader.read_bytes(b, LOCAL_FIELDS_LEN) < LOCAL_FIELDS_LEN) return RC_EOF;
    *header = decode_local_header(b);
    return RC_OK;
}

EntryInfo entry_of(const CentralHeader &h, bool lowercase_option) {
    EntryInfo e{};
    const uint32_t host = h.made_by_host;
    e.host_system = host >= HOST_OTHER ? HOST_OTHER : host;
    e.made_by_host = h.made_by_host;
    e.external_attributes = h.external_attributes;
    e.time.dos_date = h.mod_date;
    e.time.dos_time = h.mod_time;

    // Hosts whose file systems store names in upper case get -L.
    if (lowercase_option) {
        switch (e.host_system) {
            case 0:
            case 2:
            case 4:
            case 5:
            case 9:
            case 10: e.lowercase_name = true; break;
            default: break;
        }
    }
    // The MS-DOS volume-label attribute counts only on hosts that have it.
    const bool label_bit = (h.external_attributes & 0x08) != 0;
    const uint32_t s = e.host_system;
    if (label_bit && (s == 0 || s == 5 || s == 6 || s == 11)) {
        e.is_volume_label = true;
        e.lowercase_name = false;
    }
    return e;
}

void complete_entry(EntryInfo &e, const CentralHeader &h, int auto_convert) {
    e.method = h.method;
    e.gp_flags = h.gp_flags;
    e.encrypted = (h.gp_flags & GPF_ENCRYPTED) != 0;
    e.has_data_descriptor = (h.gp_flags & GPF_DATA_DESCRIPTOR) != 0;
    e.is_text = (h.internal_attributes & 1) != 0;
    e.crc32 = h.crc;
    e.compressed_size = h.csize;
    e.uncompressed_size = h.ucsize;
    e.convert_text = auto_convert == 0 ? false : auto_convert == 1 ? e.is_text : true;
    e.file_attributes = (h.external_attributes & 0xFF) | 0x20;
    e.local_offset = h.local_header_offset;
}

bool is_symbolic_link(const EntryInfo &e) {
    constexpr uint32_t TYPE_BITS = 0170000, LINK_TYPE = 0120000;
    return e.host_system == HOST_UNIX && ((e.external_attributes >> 16) & TYPE_BITS) == LINK_TYPE;
}

namespace {

// Takes the next 8 or 4 bytes of a Zip64 block into `field` when the
// header's own value is all ones and the block still has them.
void take_zip64(uint64_t &field, uint32_t width, const ExtraBlock &block, uint32_t &at) {
    const uint64_t mark = width == 8 ? ZIP64_MARK32 : ZIP64_MARK16;
    if (field != mark) return;
    if (block.size - at < width) {
        at = block.size;
        return;
    }
    field = width == 8 ? get_u64_le(block.data + at) : get_u32_le(block.data + at);
    at += width;
}

bool find_zip64_block(const uint8_t *extra, uint32_t length, ExtraBlock *block) {
    ExtraBlocks blocks(extra, length);
    while (blocks.next(block))
        if (block->id == ZIP64_BLOCK_ID) return true;
    return false;
}

}  // namespace

void apply_zip64(CentralHeader &h, const uint8_t *extra, uint32_t length) {
    ExtraBlock block;
    if (!find_zip64_block(extra, length, &block)) return;
    uint32_t at = 0;
    take_zip64(h.ucsize, 8, block, at);
    take_zip64(h.csize, 8, block, at);
    take_zip64(h.local_header_offset, 8, block, at);
    uint64_t disk = h.disk_start;
    take_zip64(disk, 4, block, at);
    h.disk_start = static_cast<uint32_t>(disk);
}

void apply_zip64(LocalHeader &h, const uint8_t *extra, uint32_t length) {
    ExtraBlock block;
    if (!find_zip64_block(extra, length, &block)) return;
    uint32_t at = 0;
    take_zip64(h.ucsize, 8, block, at);
    take_zip64(h.csize, 8, block, at);
}

namespace {

constexpr uint16_t NTFS_BLOCK_ID = 0x000a;
constexpr uint16_t TIMESTAMP_BLOCK_ID = 0x5455;
constexpr uint16_t OLD_UNIX_BLOCK_ID = 0x5855;  // access, modification time; in a local header uid, gid
constexpr uint16_t NTFS_TIMES_TAG = 0x0001;
constexpr uint32_t NTFS_TIMES_SIZE = 24;
constexpr uint32_t OLD_UNIX_MTIME_AT = 4;  // after the access time
// 100-ns steps from 1601-01-01 to 1970-01-01.
constexpr uint64_t FILETIME_UNIX_EPOCH = 116444736000000000ull;

// The modification time of an NTFS block: the first time of its tag 1.
// A zero time is a writer's blank, not 1601.
bool ntfs_time(const ExtraBlock &block, MemberTime &time) {
    uint32_t at = 4;  // reserved
    while (at <= block.size && block.size - at >= 4) {
        const uint16_t tag = get_u16_le(block.data + at);
        const uint16_t size = get_u16_le(block.data + at + 2);
        at += 4;
        if (size > block.size - at) return false;
        if (tag == NTFS_TIMES_TAG && size >= NTFS_TIMES_SIZE) {
            const uint64_t filetime = get_u64_le(block.data + at);
            if (filetime == 0) return false;
            const int64_t since_epoch = static_cast<int64_t>(filetime - FILETIME_UNIX_EPOCH);
            // Floor division: times before 1970 keep positive nanoseconds.
            int64_t seconds = since_epoch / 10000000;
            int64_t rest = since_epoch % 10000000;
            if (rest < 0) {
                rest += 10000000;
                --seconds;
            }
            time.utc = true;
            time.seconds = seconds;
            time.nanoseconds = static_cast<uint32_t>(rest * 100);
            return true;
        }
        at += size;
    }
    return false;
}

// A 32-bit Unix time is signed by its definition, but writers store times
// past 2038 as unsigned values, and a value with the high bit set read
// signed would be a time before 1970, which no member's DOS date (1980 on)
// can stand beside: it is read unsigned.
void set_unix_time(MemberTime &time, uint32_t stored) {
    time.seconds = stored;
    time.nanoseconds = 0;
    time.utc = true;
}

// The modification time of an extended-timestamp block, when its flags
// say it is there (it comes first).
bool timestamp_time(const ExtraBlock &block, MemberTime &time) {
    if (block.size < 5 || (block.data[0] & 1) == 0) return false;
    set_unix_time(time, get_u32_le(block.data + 1));
    return true;
}

// The modification time of an old Unix block, when it has one.
bool old_unix_time(const ExtraBlock &block, MemberTime &time) {
    if (block.size < OLD_UNIX_MTIME_AT + 4) return false;
    set_unix_time(time, get_u32_le(block.data + OLD_UNIX_MTIME_AT));
    return true;
}

}  // namespace

void apply_utc_time(MemberTime &time, const uint8_t *extra, uint32_t length) {
    ExtraBlocks blocks(extra, length);
    ExtraBlock block;
    // The finer kind wins wherever it stands: NTFS, then the extended
    // timestamp, then the old Unix field (the first block of each).
    bool have_timestamp = false, have_old_unix = false;
    ExtraBlock timestamp{}, old_unix{};
    while (blocks.next(&block)) {
        if (block.id == NTFS_BLOCK_ID && ntfs_time(block, time)) return;
        if (block.id == TIMESTAMP_BLOCK_ID && !have_timestamp) {
            have_timestamp = true;
            timestamp = block;
        }
        if (block.id == OLD_UNIX_BLOCK_ID && !have_old_unix) {
            have_old_unix = true;
            old_unix = block;
        }
    }
    if (have_timestamp && timestamp_time(timestamp, time)) return;
    if (have_old_unix) old_unix_time(old_unix, time);
}

bool ExtraBlocks::next(ExtraBlock *block) {
    if (left_ < EXTRA_BLOCK_HEADER) return false;
    block->id = get_u16_le(next_);
    block->declared_size = get_u16_le(next_ + 2);
    block->data = next_ + EXTRA_BLOCK_HEADER;
    const uint32_t present = left_ - EXTRA_BLOCK_HEADER;
    if (block->declared_size > present) {
        block->size = present;
        left_ = 0;
    } else {
        block->size = block->declared_size;
        next_ += EXTRA_BLOCK_HEADER + block->size;
        left_ -= EXTRA_BLOCK_HEADER + block->size;
    }
    return true;
}

bool find_aes_field(const uint8_t *extra, uint32_t length, AesField *field) {
    constexpr uint32_t AES_FIELD_LEN = 7;
    ExtraBlocks blocks(extra, length);
    ExtraBlock block;
    while (blocks.next(&block)) {
        if (block.id != AES_BLOCK_ID) continue;
        if (block.size < AES_FIELD_LEN) return false;
        const uint16_t version = get_u16_le(block.data);
        const unsigned strength = block.data[4];
        if ((version != 1 && version != 2) || block.data[2] != 'A' || block.data[3] != 'E' || strength < 1 ||
            strength > 3)
            return false;
        *field = AesField{version, strength, get_u16_le(block.data + 5)};
        return true;
    }
    return false;
}

bool first_ea_block(const uint8_t *field, uint32_t length, ExtraBlock *block) {
    ExtraBlocks blocks(field, length);
    return blocks.next(block) && block->id == EA_BLOCK_ID;
}

uint32_t ea_block_size(const uint8_t *field, uint32_t length) {
    ExtraBlock block;
    // The size is read from the field even when the block declares less.
    if (!first_ea_block(field, length, &block) || length < EXTRA_BLOCK_HEADER + EA_SIZE_FIELD) return 0;
    return get_u32_le(block.data);
}

}  // namespace corvix
