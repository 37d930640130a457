// Fuzz target. Name mapping under a -d root in a temporary directory: option byte, stored name.
#include <cstdio>
#include <cstdlib>

#include "fuzz_bodies.h"
#include "fuzz_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string problem = corvix_fuzz::mapname_one(data, size);
    if (!problem.empty()) {
        std::fprintf(stderr, "fuzz_mapname: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
