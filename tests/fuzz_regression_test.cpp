// Inputs the fuzz targets found or that stand for their hardest cases, run
// through the same bodies as the fuzz targets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fuzz_bodies.h"
#include "sample_data.h"
#include "zip_builder.h"

namespace {

using Body = std::string (*)(const uint8_t *, size_t);

struct Row {
    const char *what;
    Body body;
    std::string input;
};

TEST(FuzzRegression, SavedInputsKeepEveryProperty) {
    using namespace std::string_literals;
    // An archive whose names climb out of the extraction directory.
    corvix_test::ZipBuilder climbing;
    climbing.add("../../up.txt", "up");
    climbing.add("/abs/./x.txt", "absolute");
    climbing.add("a/../../../b.txt", "dots", 8);
    std::string periodic;
    for (int i = 0; i < 30000; ++i) periodic += "abcab";
    const std::vector<Row> rows = {
        // mapname: a stored absolute name with a "." component, lower-cased
        // (found as a typed name, which may go anywhere; stored, it must
        // stay under the root).
        {"absolute stored name", corvix_fuzz::mapname_one, "\x20/asb/./x"s},
        {"climbing stored name", corvix_fuzz::mapname_one, "\x00../../../../x"s},
        {"junked climbing name", corvix_fuzz::mapname_one, "\x01../a/../../b/c"s},
        {"names climbing out of the archive", corvix_fuzz::archive_one, climbing.build()},
        // Decoders on data that ends at once, with sizes near the limits.
        {"inflate, dynamic block header cut", corvix_fuzz::inflate_one, "\xff\xff\xff\xff\x00\x05"s},
        {"explode, three trees, 8K, no data", corvix_fuzz::explode_one, "\xff\xff\x03\x00\x06\x00"s},
        {"unshrink, control code then end", corvix_fuzz::unshrink_one, "\x10\x00\x00\x00\x00\x00\x01\x01"s},
        {"unreduce, factor 4, full follower set", corvix_fuzz::unreduce_one,
         "\x00\x01\x00\x00\x03\xff\xff\xff\xff"s},
        {"bunzip2, two threads, a stream header alone", corvix_fuzz::bunzip2_one, "\x01" "BZh9"s},
        {"bunzip2, two threads, text of equal cycles", corvix_fuzz::bunzip2_one,
         "\x01"s + corvix_test::bzip2_stream(periodic, 1)},
        // Code tables: one 16-bit code, and lengths that over-subscribe.
        {"single 16-bit code", corvix_fuzz::code_table_one, "\x1f\x00\x00\x09\x10"s},
        {"over-subscribed", corvix_fuzz::code_table_one, "\x02\x00\x00\x07\x01\x01\x01"s},
        {"set that never closes", corvix_fuzz::match_one, "\x01[a-\\\x00" "abc"s},
    };
    for (const auto &row : rows) {
        const auto *data = reinterpret_cast<const uint8_t *>(row.input.data());
        EXPECT_EQ(row.body(data, row.input.size()), "") << row.what;
    }
}

}  // namespace
