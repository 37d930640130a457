// Fuzz target. The whole call on the input as an archive: -t, -l -v, and extraction into a temporary directory (verbose, and quiet).
#include <cstdio>
#include <cstdlib>

#include "fuzz_bodies.h"
#include "fuzz_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string problem = corvix_fuzz::archive_one(data, size);
    if (!problem.empty()) {
        std::fprintf(stderr, "fuzz_archive: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
