// Stub: replaced by the listing.
#include "listing/listing.h"
namespace corvix {
int list_members() { return RC_ERR; }
void format_ratio(uint32_t, uint32_t, char *out) { out[0] = 0; }
}  // namespace corvix
