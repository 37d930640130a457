// The listing's ratio text: space saved in per mille, rounded to per cent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "listing/listing.h"

namespace corvix {
namespace {

struct RatioRow {
    uint64_t u, c;
    const char *text;
};

TEST(ListingRatio, TableOfSizes) {
    const std::vector<RatioRow> rows = {
        {0, 0, " 0%"},
        {0, 50, " 0%"},             // nothing to compare with
        {1000, 425, " 58%"},        // 575 per mille rounds up
        {1000, 424, " 58%"},
        {1000, 426, " 57%"},        // 574
        {1000, 1000, " 0%"},
        {1000, 0, " 100%"},
        {1000, 1002, "-0%"},        // -2 per mille
        {1000, 1005, "-1%"},        // -5: halves round away from zero
        {1000, 1010, "-1%"},
        {1000, 3000, "-200%"},
        {3, 2, " 33%"},             // (1000 + 1) / 3 = 333
        {2, 1, " 50%"},
        {2000000, 1000000, " 50%"},
        {2000001, 1000000, " 50%"}, // the large-size branch
        {3000000, 1000000, " 67%"}, // (3000000 + 1500 - 1000000) / 3000 = 667
        {3000000, 3000500, " 0%"},  // rounds to 0 per mille: no sign
        {3000000, 3003000, "-0%"},  // -1 per mille
        {3000000, 3030000, "-1%"},
        {4294967295u, 0, " 100%"},
        {4294967295u, 4294967295u, " 0%"},
        {UINT64_MAX, 0, " 100%"},
        {UINT64_MAX, UINT64_MAX / 2, " 50%"},
        {1, UINT64_MAX, "-18446744073709551615%"},  // clamped to the largest 64-bit count
        {5000000000ull, 10000000000ull, "-100%"},
    };
    for (const RatioRow &row : rows) {
        char text[RATIO_TEXT];
        format_ratio(row.u, row.c, text);
        EXPECT_STREQ(text, row.text) << row.u << " " << row.c;
    }
}

}  // namespace
}  // namespace corvix
