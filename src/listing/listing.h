// listing: the short (-l) and verbose (-v) archive directory listings.
// Includes base/, os2/ (the date order), decode/ (the method table) and
// archive/.
#pragma once

#include <cstdint>

#include "archive/archive.h"
#include "base/base.h"

namespace corvix {

// Lists the selected members of the archive, as `source` gives them.
// Returns the archive's result code.
Result list_members(const Settings &settings, MemberSource &source, NameDecoder &names);

// The listing's ratio text ("%c%d%%") for uncompressed size u and
// compressed size c; `out` has room for RATIO_TEXT characters.
constexpr size_t RATIO_TEXT = 24;
void format_ratio(uint64_t u, uint64_t c, char *out);

}  // namespace corvix
