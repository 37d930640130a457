// Stub: replaced by unreduce.
#include "decode/decode.h"
namespace corvix {
int unreduce() { return RC_OK; }
}  // namespace corvix
