// Code-page case tables and the country's date order.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include "os2/os2.h"

namespace corvix {
namespace {

// The upper-case mapping of a code page with no case outside A-Z.
void ascii_upper(unsigned char *upper) {
    for (int c = 0; c < 256; ++c) upper[c] = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c);
}

class CaseTables : public ::testing::Test {
protected:
    void TearDown() override { rebuild_case_tables(nullptr); }
};

TEST_F(CaseTables, IdentityMappingLowersOnlyAToZ) {
    unsigned char identity[256];
    for (int c = 0; c < 256; ++c) identity[c] = static_cast<unsigned char>(c);
    rebuild_case_tables(identity);
    for (int c = 0; c < 256; ++c) {
        EXPECT_TRUE(cp_not_lower(c)) << c;
        const int lowered = (c >= 'A' && c <= 'Z') ? c + 32 : c;
        EXPECT_EQ(cp_to_lower(c), lowered) << c;
    }
    char text[] = "README.TXT";
    cp_lower_string(text);
    EXPECT_STREQ(text, "readme.txt");
}

TEST_F(CaseTables, CodePageLettersBeyondAToZ) {
    unsigned char upper[256];
    ascii_upper(upper);
    upper[0x81] = 0x9A;
    rebuild_case_tables(upper);
    EXPECT_EQ(cp_to_lower(0x9A), 0x81);
    EXPECT_FALSE(cp_not_lower(0x81));
    EXPECT_TRUE(cp_not_lower(0x9A));
    EXPECT_FALSE(cp_not_lower('a'));
    EXPECT_TRUE(cp_not_lower('A'));
    EXPECT_TRUE(cp_not_lower('1'));
    char text[] = "\x9A" "BER.TXT";
    cp_lower_string(text);
    EXPECT_STREQ(text, "\x81" "ber.txt");
}

TEST_F(CaseTables, SmallestPreimageWinsButAToZKeepTheirLetters) {
    unsigned char upper[256];
    ascii_upper(upper);
    upper[0xA0] = 0xB5;  // two characters upper-case to 0xB5
    upper[0x90] = 0xB5;
    upper[0x95] = 'E';   // an accented e that upper-cases to plain E
    upper[0x82] = 'E';
    rebuild_case_tables(upper);
    EXPECT_EQ(cp_to_lower(0xB5), 0x90);
    EXPECT_EQ(cp_to_lower('E'), 'e');
    for (int i = 0; i < 26; ++i) EXPECT_EQ(cp_to_lower('A' + i), 'a' + i);
}

TEST_F(CaseTables, EntryZeroStaysZero) {
    unsigned char upper[256];
    ascii_upper(upper);
    rebuild_case_tables(upper);
    EXPECT_EQ(cp_to_lower(0), 0);
    EXPECT_TRUE(cp_not_lower(0));
    rebuild_case_tables(nullptr);
    EXPECT_EQ(cp_to_lower(0), 0);
    char empty[] = "";
    cp_lower_string(empty);
    EXPECT_EQ(empty[0], '\0');
}

// The C locale's own mapping: only A-Z have case.
TEST_F(CaseTables, TablesFromTheCLocale) {
    rebuild_case_tables(nullptr);
    EXPECT_EQ(cp_to_lower('Q'), 'q');
    EXPECT_FALSE(cp_not_lower('q'));
    EXPECT_TRUE(cp_not_lower(0xE9));
    EXPECT_EQ(cp_to_lower(0xC9), 0xC9);
}

struct DateFormatRow {
    const char *format;
    int order;
};

TEST(DateOrder, OrderOfDayMonthYearInTheFormat) {
    const std::vector<DateFormatRow> rows = {
        {"%m/%d/%y", DATE_MDY},   // C and en_US
        {"%d.%m.%Y", DATE_DMY},   // de_DE
        {"%d/%m/%y", DATE_DMY},   // en_GB
        {"%Y-%m-%d", DATE_YMD},   // sv_SE
        {"%Y年%m月%d日", DATE_YMD},  // ja_JP
        {"%F", DATE_YMD},
        {"%D", DATE_MDY},
        {"%e/%m/%y", DATE_DMY},
        {"%d %b %Y", DATE_DMY},
        {"%Ey/%Om/%Od", DATE_YMD},
        {"%-d.%-m.%Y", DATE_DMY},
        {"", DATE_MDY},           // nothing to go by
        {"%H:%M", DATE_MDY},
        {"%y/%d", DATE_MDY},      // a field missing
        {"%%d %m %y", DATE_MDY},  // "%%" is a literal percent sign
        {"%", DATE_MDY},
    };
    for (const DateFormatRow &row : rows)
        EXPECT_EQ(date_order_of_format(row.format), row.order) << row.format;
}

TEST(DateOrder, CLocaleIsMonthDayYear) {
    const char *saved = std::setlocale(LC_TIME, nullptr);
    std::string keep = saved ? saved : "C";
    std::setlocale(LC_TIME, "C");
    EXPECT_EQ(country_date_order(), DATE_MDY);
    std::setlocale(LC_TIME, keep.c_str());
}

}  // namespace
}  // namespace corvix
