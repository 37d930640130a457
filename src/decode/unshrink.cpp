// Stub: replaced by unshrink and the shared bit reader.
#include "decode/decode.h"
namespace corvix {
BitReader bit_reader;
uint32_t read_bits(int) { return 0; }
int unshrink() { return RC_MEM3; }
}  // namespace corvix
