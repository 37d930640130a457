// Fuzz target. Deflate64 on a raw stream: 4 bytes expected size, 1 option byte (unused), the stream.
#include <cstdio>
#include <cstdlib>

#include "fuzz_bodies.h"
#include "fuzz_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string problem = corvix_fuzz::inflate64_one(data, size);
    if (!problem.empty()) {
        std::fprintf(stderr, "fuzz_inflate64: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
