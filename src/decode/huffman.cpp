// Stub: replaced by the prefix-code table builder.
#include "decode/decode.h"
namespace corvix {
const uint16_t bit_mask[17] = {0x0000, 0x0001, 0x0003, 0x0007, 0x000f, 0x001f, 0x003f, 0x007f, 0x00ff,
                               0x01ff, 0x03ff, 0x07ff, 0x0fff, 0x1fff, 0x3fff, 0x7fff, 0xffff};
int build_code_table(const uint32_t *, unsigned, unsigned, const uint16_t *, const uint16_t *, CodeEntry **, int *) { return 3; }
int release_code_table(CodeEntry *) { return 0; }
}  // namespace corvix
