// Fuzz target. Prefix-code table builder: every code of the given lengths is looked up and checked, then the build released.
#include <cstdio>
#include <cstdlib>

#include "fuzz_bodies.h"
#include "fuzz_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string problem = corvix_fuzz::code_table_one(data, size);
    if (!problem.empty()) {
        std::fprintf(stderr, "fuzz_code_table: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
