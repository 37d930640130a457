// Stub: replaced by the compressed extra-field decompressor.
#include "extract/extract.h"
namespace corvix {
int decompress_extra_block(uint8_t *, uint32_t, const uint8_t *, uint32_t) { return RC_WARN; }
}  // namespace corvix
