// Fuzz target. Explode on a raw stream: 4 bytes expected size, 2 bytes general-purpose flags (tree count, window), the stream.
#include <cstdio>
#include <cstdlib>

#include "fuzz_bodies.h"
#include "fuzz_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string problem = corvix_fuzz::explode_one(data, size);
    if (!problem.empty()) {
        std::fprintf(stderr, "fuzz_explode: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
