// The ZIP records: signatures, the end records and the central and local
// headers decoded into their in-memory forms, and the per-member rules
// derived from a central header.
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

}  // namespace corvix
