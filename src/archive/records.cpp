// The ZIP records: signatures, the central and local headers decoded into
// their in-memory forms, the per-member rules derived from a central header,
// and the blocks of extra fields.
#include <algorithm>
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
// A WinZip AES block: vendor version (2), vendor "AE" (2), strength (1),
// the real method (2).
constexpr uint32_t AES_FIELD_LEN = 7;

}  // namespace

bool is_signature(const uint8_t *bytes, Signature which) {
    const uint8_t *tail = signature_tails[static_cast<int>(which)];
    return bytes[0] == signature_lead && std::memcmp(bytes + 1, tail, 3) == 0;
}

EndCentralRecord decode_end_record(const uint8_t *fields) {
    FieldCursor f(fields, END_FIELDS_LEN);
    EndCentralRecord e;
    e.this_disk = f.u16();
    e.cd_start_disk = f.u16();
    e.entries_this_disk = f.u16();
    e.total_entries = f.u16();
    e.cd_size = f.u32();
    e.cd_offset = f.u32();
    e.comment_length = f.u16();
    e.zip64 = false;
    e.directory_end = 0;
    return e;
}

uint64_t decode_zip64_locator(const uint8_t *fields) {
    FieldCursor f(fields, ZIP64_LOCATOR_FIELDS_LEN);
    f.skip(4);  // the disk the Zip64 end record is on
    return f.u64();
}

void apply_zip64_end_record(EndCentralRecord &e, const uint8_t *fields, uint64_t bound) {
    FieldCursor f(fields, ZIP64_END_FIELDS_LEN);
    f.skip(8 + 2 + 2);  // the record's size, version made by, version needed
    const uint32_t this_disk = f.u32();
    const uint32_t cd_start_disk = f.u32();
    const uint64_t entries_this_disk = f.u64();
    const uint64_t total_entries = f.u64();
    const uint64_t cd_size = f.u64();
    const uint64_t cd_offset = f.u64();
    if (e.this_disk == ZIP64_MARK16) e.this_disk = this_disk;
    if (e.cd_start_disk == ZIP64_MARK16) e.cd_start_disk = cd_start_disk;
    if (e.entries_this_disk == ZIP64_MARK16) e.entries_this_disk = entries_this_disk;
    if (e.total_entries == ZIP64_MARK16) e.total_entries = total_entries;
    if (e.cd_size == ZIP64_MARK32) e.cd_size = std::min(cd_size, bound);
    if (e.cd_offset == ZIP64_MARK32) e.cd_offset = std::min(cd_offset, bound);
}

namespace {

// The fields a central header shares with the local header, in the same
// order: from the version needed to the extra field's length.
template <typename Header>
void decode_shared_fields(FieldCursor &f, Header &h) {
    h.needed_version = f.u8();
    h.needed_host = f.u8();
    h.gp_flags = f.u16();
    h.method = f.u16();
    h.mod_time = f.u16();
    h.mod_date = f.u16();
    h.crc = f.u32();
    h.csize = f.u32();
    h.ucsize = f.u32();
    h.name_length = f.u16();
    h.extra_length = f.u16();
}

}  // namespace

CentralHeader decode_central_header(const uint8_t *fields) {
    FieldCursor f(fields, CENTRAL_FIELDS_LEN);
    CentralHeader h;
    h.made_by_version = f.u8();
    h.made_by_host = f.u8();
    decode_shared_fields(f, h);
    h.comment_length = f.u16();
    h.disk_start = f.u16();
    h.internal_attributes = f.u16();
    h.external_attributes = f.u32();
    h.local_header_offset = f.u32();
    return h;
}

LocalHeader decode_local_header(const uint8_t *fields) {
    FieldCursor f(fields, LOCAL_FIELDS_LEN);
    LocalHeader h;
    decode_shared_fields(f, h);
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
// header's own value is all ones and the block still has them; once it
// has not, no later field is taken either.
void take_zip64(uint64_t &field, uint32_t width, FieldCursor &block) {
    const uint64_t mark = width == 8 ? ZIP64_MARK32 : ZIP64_MARK16;
    if (field != mark) return;
    if (block.left() < width) {
        block.skip(block.left());
        return;
    }
    field = width == 8 ? block.u64() : block.u32();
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
    FieldCursor values(block.data, block.size);
    take_zip64(h.ucsize, 8, values);
    take_zip64(h.csize, 8, values);
    take_zip64(h.local_header_offset, 8, values);
    uint64_t disk = h.disk_start;
    take_zip64(disk, 4, values);
    h.disk_start = static_cast<uint32_t>(disk);
}

void apply_zip64(LocalHeader &h, const uint8_t *extra, uint32_t length) {
    ExtraBlock block;
    if (!find_zip64_block(extra, length, &block)) return;
    FieldCursor values(block.data, block.size);
    take_zip64(h.ucsize, 8, values);
    take_zip64(h.csize, 8, values);
}

namespace {

constexpr uint16_t NTFS_BLOCK_ID = 0x000a;
constexpr uint16_t TIMESTAMP_BLOCK_ID = 0x5455;
constexpr uint16_t OLD_UNIX_BLOCK_ID = 0x5855;  // access, modification time; in a local header uid, gid
constexpr uint32_t NTFS_RESERVED_LEN = 4;     // then tagged attributes
constexpr uint32_t NTFS_TAG_HEADER_LEN = 4;   // tag, size; the attribute follows
constexpr uint16_t NTFS_TIMES_TAG = 0x0001;   // modification, access, creation time
constexpr uint32_t NTFS_TIMES_SIZE = 24;
constexpr uint32_t TIMESTAMP_MTIME_LEN = 5;   // flags, then the modification time when flag bit 0 says so
constexpr uint32_t OLD_UNIX_TIMES_LEN = 8;    // access, modification time
// 100-ns steps from 1601-01-01 to 1970-01-01.
constexpr uint64_t FILETIME_UNIX_EPOCH = 116444736000000000ull;

// The modification time of an NTFS block: the first time of its tag 1.
// A zero time is a writer's blank, not 1601.
bool ntfs_time(const ExtraBlock &block, MemberTime &time) {
    FieldCursor rest(block.data, block.size);
    if (rest.left() < NTFS_RESERVED_LEN) return false;
    rest.skip(NTFS_RESERVED_LEN);
    while (rest.left() >= NTFS_TAG_HEADER_LEN) {
        const uint16_t tag = rest.u16();
        const uint16_t size = rest.u16();
        if (size > rest.left()) return false;
        FieldCursor attribute = rest.sub(size);
        if (tag == NTFS_TIMES_TAG && size >= NTFS_TIMES_SIZE) {
            const uint64_t filetime = attribute.u64();  // then the access and creation times
            if (filetime == 0) return false;
            const int64_t since_epoch = static_cast<int64_t>(filetime - FILETIME_UNIX_EPOCH);
            // Floor division: times before 1970 keep positive nanoseconds.
            int64_t seconds = since_epoch / 10000000;
            int64_t rest_steps = since_epoch % 10000000;
            if (rest_steps < 0) {
                rest_steps += 10000000;
                --seconds;
            }
            time.utc = true;
            time.seconds = seconds;
            time.nanoseconds = static_cast<uint32_t>(rest_steps * 100);
            return true;
        }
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
    FieldCursor f(block.data, block.size);
    if (f.left() < TIMESTAMP_MTIME_LEN || (f.u8() & 1) == 0) return false;
    set_unix_time(time, f.u32());
    return true;
}

// The modification time of an old Unix block, when it has one.
bool old_unix_time(const ExtraBlock &block, MemberTime &time) {
    FieldCursor f(block.data, block.size);
    if (f.left() < OLD_UNIX_TIMES_LEN) return false;
    f.skip(4);  // the access time
    set_unix_time(time, f.u32());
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
    FieldCursor f(next_, left_);
    block->id = f.u16();
    block->declared_size = f.u16();
    block->data = f.data();
    block->size = block->declared_size > f.left() ? f.left() : block->declared_size;
    f.skip(block->size);
    // A clipped block leaves nothing after it.
    next_ = f.data();
    left_ = f.left();
    return true;
}

bool find_aes_field(const uint8_t *extra, uint32_t length, AesField *field) {
    ExtraBlocks blocks(extra, length);
    ExtraBlock block;
    while (blocks.next(&block)) {
        if (block.id != AES_BLOCK_ID) continue;
        if (block.size < AES_FIELD_LEN) return false;
        FieldCursor f(block.data, block.size);
        const uint16_t version = f.u16();
        const uint8_t vendor_a = f.u8(), vendor_e = f.u8();
        const unsigned strength = f.u8();
        const uint16_t method = f.u16();
        if ((version != 1 && version != 2) || vendor_a != 'A' || vendor_e != 'E' || strength < 1 || strength > 3)
            return false;
        *field = AesField{version, strength, method};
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
    FieldCursor f(field, length);
    f.skip(EXTRA_BLOCK_HEADER);
    return f.u32();
}

}  // namespace corvix
