// Stub: replaced by the extraction driver.
#include <cstdio>
#include "extract/extract.h"
namespace corvix {
int extract_members() {
    std::fprintf(stderr, "error:  testing and extraction are not available in this build\n");
    return RC_ERR;
}
}  // namespace corvix
