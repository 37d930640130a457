// Fuzz target. bunzip2 on a member's data: 1 option byte (bit 0: two threads), the data.
#include <cstdio>
#include <cstdlib>

#include "fuzz_bodies.h"
#include "fuzz_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string problem = corvix_fuzz::bunzip2_one(data, size);
    if (!problem.empty()) {
        std::fprintf(stderr, "fuzz_bunzip2: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
