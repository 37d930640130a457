// Stub: replaced by inflate.
#include "decode/decode.h"
namespace corvix {
int inflate() { return 3; }
void release_fixed_tables() {}
}  // namespace corvix
