// Extended attributes, file times, the age test of existing files and
// volume labels.  (Being filled in: only ea_block_size is in place.)
#include "archive/archive.h"
#include "extract/extract.h"
#include "os2/os2.h"
#include "os2/system.h"

namespace corvix {

uint32_t ea_block_size(const uint8_t *extra, uint32_t length) {
    // The header ID, the data size and the uncompressed size: 8 bytes.
    if (extra == nullptr || length < 8 || get_u16_le(extra) != EA_BLOCK_ID) return 0;
    return get_u32_le(extra + 4);
}

void restore_extended_attributes(const char *, const uint8_t *, uint32_t) {}
void write_long_name_ea(const char *, const char *) {}
int set_path_times(const char *, uint16_t, uint16_t, int) { return 0; }
void close_output_file() {
    close_fd(output_sink.out_fd);
    output_sink.out_fd = -1;
}
int existing_file_status(const char *) { return -1; }
bool label_allowed(int) { return false; }
int set_volume_label(int, const char *) { return PATH_ERROR; }

}  // namespace corvix
