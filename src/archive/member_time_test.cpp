// The arithmetic of DOS dates: what a stored date and time name, and the
// stamp of a local time in the DOS form.
#include <gtest/gtest.h>

#include <vector>

#include "archive/archive.h"
#include "zip_builder.h"

namespace corvix {
namespace {

using corvix_test::dos_date;
using corvix_test::dos_time;

// A date that names no real day is taken as the first moment DOS dates
// know, never carried over into a neighbouring month or year.
TEST(DosTime, ImpossibleDatesAreTheFirstOf1980) {
    struct Row {
        uint16_t date;
        const char *what;
        bool possible;
    };
    const std::vector<Row> rows = {
        {0, "date field 0", false},
        {static_cast<uint16_t>((20 << 9) | (0 << 5) | 10), "month 0", false},
        {static_cast<uint16_t>((20 << 9) | (13 << 5) | 10), "month 13", false},
        {static_cast<uint16_t>((20 << 9) | (15 << 5) | 1), "month 15", false},
        {static_cast<uint16_t>((20 << 9) | (6 << 5) | 0), "day 0", false},
        {dos_date(2001, 2, 29), "29 February of a common year", false},
        {dos_date(2001, 4, 31), "31 April", false},
        {dos_date(2004, 2, 29), "29 February of a leap year", true},
        {dos_date(2000, 2, 29), "29 February 2000", true},
        {dos_date(1980, 1, 1), "the first day", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const LocalTime t = dos_local_time(row.date, dos_time(13, 14, 16));
        if (row.possible) {
            EXPECT_EQ(t.year, 1980 + (row.date >> 9));
            EXPECT_EQ(t.month, (row.date >> 5) & 15);
            EXPECT_EQ(t.day, row.date & 31);
            EXPECT_EQ(t.hour, 13);
            EXPECT_EQ(t.second, 16);
        } else {
            EXPECT_EQ(t.year, 1980);
            EXPECT_EQ(t.month, 1);
            EXPECT_EQ(t.day, 1);
            EXPECT_EQ(t.hour, 0);
            EXPECT_EQ(t.minute, 0);
            EXPECT_EQ(t.second, 0);
        }
    }
}

// A local time outside the years DOS dates hold is stamped as the nearest
// moment they hold, so that an older file still compares as older.
TEST(DosTime, StampsHoldTheLocalTimeInDosForm) {
    struct Row {
        LocalTime local;
        uint16_t date, time;
    };
    const std::vector<Row> rows = {
        {{2000, 6, 15, 10, 20, 31}, dos_date(2000, 6, 15), dos_time(10, 20, 30)},
        {{1980, 1, 1, 0, 0, 0}, dos_date(1980, 1, 1), dos_time(0, 0, 0)},
        {{1975, 7, 4, 12, 0, 0}, dos_date(1980, 1, 1), dos_time(0, 0, 0)},
        {{2107, 12, 31, 23, 59, 59}, dos_date(2107, 12, 31), dos_time(23, 59, 58)},
        {{2200, 1, 1, 0, 0, 0}, dos_date(2107, 12, 31), dos_time(23, 59, 58)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.local.year);
        MemberTime member;
        member.dos_date = row.date;
        member.dos_time = row.time;
        EXPECT_EQ(dos_stamp(row.local), dos_stamp(member));
    }
}

}  // namespace
}  // namespace corvix
