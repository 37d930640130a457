// Libraries loaded when first needed: every symbol found, or nothing used.
#include <gtest/gtest.h>

#include <iterator>

#include "port/port.h"

namespace corvix {
namespace {

// Runs load_symbols against libzstd and an absent library, checking its result for each row and,
// where loading should succeed, that both slots were filled.
TEST(LoadSymbols, FindsEverySymbolOrFails) {
    struct Case {
        const char *label;
        const char *soname;
        const char *names[2];
        bool loaded;
    };
    const Case cases[] = {
        {"present", "libzstd.so.1", {"ZSTD_isError", "ZSTD_versionNumber"}, true},
        {"a symbol missing", "libzstd.so.1", {"ZSTD_isError", "ZSTD_no_such_function"}, false},
        {"no such library", "libcorvix-absent.so.0", {"ZSTD_isError", "ZSTD_versionNumber"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        void *slots[2] = {};
        EXPECT_EQ(load_symbols(c.soname, c.names, std::size(c.names), slots), c.loaded);
        // Slots are not checked after a failure: with the second symbol missing, slots[0] is
        // already filled when load_symbols returns false.
        if (c.loaded) {
            EXPECT_NE(slots[0], nullptr);
            EXPECT_NE(slots[1], nullptr);
        }
    }
}

}  // namespace
}  // namespace corvix
