// The listing's ratio text: space saved in per mille, rounded to per cent.
// The listing of whatever member source it is given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "listed_source.h"
#include "listing/listing.h"
#include "os2/os2.h"
#include "port/port.h"
#include "zip_builder.h"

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

// The listing shows the source's records, in its order, and nothing of a
// member the source leaves out: here a record of its own size, and no
// central directory behind them.
TEST(ListingSource, ListsTheRecordsTheSourceGives) {
    corvix_test::TempDir dir;
    corvix_test::ZipBuilder zb;
    zb.add("a.txt", "alpha\n");
    zb.add("b.txt", "bravo\n");
    zb.add("c.txt", std::string(1000, 'c'), 8);
    corvix_test::ZipLayout layout;
    const std::string bytes = zb.build(&layout);
    std::vector<corvix_test::Listed> records = corvix_test::central_records(bytes, layout, zb.members);
    records[0].header.ucsize = 12345;
    const std::string path = dir.file("archive.zip");
    corvix_test::write_file(path, bytes);
    corvix_test::CapturedStream out, err;
    ArchiveReader reader(err.get());
    ASSERT_TRUE(reader.allocate());
    reader.open(path.c_str(), open_read(path.c_str()), static_cast<int64_t>(bytes.size()));
    Settings settings;
    settings.io = Streams{out.get(), err.get(), stdin};
    settings.options.list_level = 2;
    settings.options.process_all = 1;
    locale_case_tables(settings.case_tables);
    NameDecoder names(settings.case_tables, nullptr);
    corvix_test::ListedSource source(reader, {records[2], records[0]});
    EXPECT_EQ(list_members(settings, source, names), RC_OK);
    reader.close();
    // The members' time, 1995-03-07 12:30, in the locale's date order.
    const DateOrder order = country_date_order();
    const char *const date = order == DateOrder::dmy ? "07-03-95" : order == DateOrder::ymd ? "95-03-07" : "03-07-95";
    const std::string c_data = zb.members[2].data;
    char expected[800];
    std::snprintf(expected, sizeof expected,
                  " Length  Method   Size  Ratio   Date    Time   CRC-32     Name\n"
                  " ------  ------   ----  -----   ----    ----   ------     ----\n"
                  "   1000  Defl:N %7zu  99%%  %s  12:30  %08x   c.txt\n"
                  "  12345  Stored       6  100%%  %s  12:30  %08x   a.txt\n"
                  " ------          ------  ---                              -------\n"
                  "  13345         %7zu  100%%                              2      \n",
                  corvix_test::deflate_raw(c_data).size(), date, corvix_test::crc32_of(c_data), date,
                  corvix_test::crc32_of("alpha\n"), corvix_test::deflate_raw(c_data).size() + 6);
    EXPECT_EQ(out.take(), expected);
    EXPECT_EQ(err.take(), "");
}

}  // namespace
}  // namespace corvix
