// Fuzz target. LZMA, XZ and Zstandard through their libraries: 1 method byte, 4 bytes expected size, the data.
#include <cstdio>
#include <cstdlib>

#include "fuzz_bodies.h"
#include "fuzz_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string problem = corvix_fuzz::library_one(data, size);
    if (!problem.empty()) {
        std::fprintf(stderr, "fuzz_library: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
