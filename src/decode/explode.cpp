// Stub: replaced by explode.
#include "decode/decode.h"
namespace corvix {
int64_t explode_bytes_used;
int explode() { return 3; }
}  // namespace corvix
