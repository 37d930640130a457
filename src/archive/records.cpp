// The ZIP records: decoding the central and local headers into their
// in-memory forms, and the per-member rules derived from them.
#include <cstring>

#include "archive/archive.h"

namespace corvix {

EndCentralRecord end_central_record;
CentralHeader central_header;
LocalHeader local_header;
EntryInfo *current_entry;
int64_t compressed_left;
uint32_t expected_size;

uint8_t local_signature[SIGNATURE_LEN];
uint8_t central_signature[SIGNATURE_LEN];
uint8_t end_signature[SIGNATURE_LEN];

namespace {
// The first signature byte is kept apart from the other three, and read
// through a volatile, so that no four-byte signature stands in the image
// (a program scanning its own file for an archive must not find one).
volatile uint8_t signature_lead = 'P';
const uint8_t local_tail[3] = {'K', 3, 4};
const uint8_t central_tail[3] = {'K', 1, 2};
const uint8_t end_tail[3] = {'K', 5, 6};
}  // namespace

void init_signatures() {
    const uint8_t lead = signature_lead;
    local_signature[0] = central_signature[0] = end_signature[0] = lead;
    std::memcpy(local_signature + 1, local_tail, 3);
    std::memcpy(central_signature + 1, central_tail, 3);
    std::memcpy(end_signature + 1, end_tail, 3);
}

bool is_signature(const uint8_t *bytes, const uint8_t *signature) {
    return std::memcmp(bytes, signature, SIGNATURE_LEN) == 0;
}

int read_central_header() {
    uint8_t b[CENTRAL_FIELDS_LEN];
    if (read_bytes(b, CENTRAL_FIELDS_LEN) < CENTRAL_FIELDS_LEN) return RC_EOF;
    CentralHeader &h = central_header;
    // Offsets are those of the record less the 4 signature bytes.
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
    return RC_OK;
}

int process_central_header() {
    int r = read_central_header();
    if (r != RC_OK) return r;
    EntryInfo &e = *current_entry;
    const uint32_t host = central_header.made_by_host;
    e.host_system = host >= HOST_OTHER ? HOST_OTHER : host;
    e.external_attributes = central_header.external_attributes;

    // Hosts whose file systems store names in upper case get -L.
    e.lowercase_name = false;
    if (option_settings.lowercase_names) {
        switch (e.host_system) {
        case 0: case 2: case 4: case 5: case 9: case 10: e.lowercase_name = true; break;
        default: break;
        }
    }
    // The MS-DOS volume-label attribute counts only on hosts that have it.
    const bool label_bit = (central_header.external_attributes & 0x08) != 0;
    const uint32_t h = e.host_system;
    if (label_bit && (h == 0 || h == 5 || h == 6 || h == 11)) {
        e.is_volume_label = true;
        e.lowercase_name = false;
    } else {
        e.is_volume_label = false;
    }
    return RC_OK;
}

int set_entry_attributes() {
    current_entry->file_attributes = (central_header.external_attributes & 0xFF) | 0x20;
    return RC_OK;
}

int read_local_header() {
    uint8_t b[LOCAL_FIELDS_LEN];
    if (read_bytes(b, LOCAL_FIELDS_LEN) < LOCAL_FIELDS_LEN) return RC_EOF;
    LocalHeader &h = local_header;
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
    compressed_left = h.csize;
    expected_size = h.ucsize;
    // With a data descriptor the local CRC and sizes may be zero: take the
    // central directory's.  The uncompressed size stays as given.
    if (h.gp_flags & GPF_DATA_DESCRIPTOR) {
        h.crc = current_entry->crc32;
        h.csize = current_entry->compressed_size;
        compressed_left = h.csize;
    }
    return RC_OK;
}

}  // namespace corvix
