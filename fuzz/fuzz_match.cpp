// Fuzz target. Name patterns: option byte, pattern, NUL, name.
#include <cstdio>
#include <cstdlib>

#include "fuzz_bodies.h"
#include "fuzz_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string problem = corvix_fuzz::match_one(data, size);
    if (!problem.empty()) {
        std::fprintf(stderr, "fuzz_match: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
