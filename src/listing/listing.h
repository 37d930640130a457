// listing: the short (-l) and verbose (-v) archive directory listings.
#pragma once

#include "archive/archive.h"

namespace corvix {

// Lists the selected members of the current archive, whose input stands at
// the first central header.  Returns the archive's result code.
int list_members();

// The listing's ratio text ("%c%d%%") for uncompressed size u and
// compressed size c; `out` has room for 16 characters.
void format_ratio(uint32_t u, uint32_t c, char *out);

}  // namespace corvix
