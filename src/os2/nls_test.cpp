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
void ascii_upper(uint8_t *upper) {
    // The distance between the cases is 32: 'a' (97) becomes 'A' (65), and every other byte maps
    // to itself.
    for (int c = 0; c < 256; ++c) upper[c] = static_cast<uint8_t>(c >= 'a' && c <= 'z' ? c - 32 : c);
}

// With an identity table the inversion pass finds no pairs, so the lower-casing of A-Z seen here
// comes from the final loop of build_case_tables alone. Even 'a' is then expected to be not_lower,
// since it upper-cases to itself.
TEST(CaseTables, IdentityMappingLowersOnlyAToZ) {
    uint8_t identity[256];
    for (int c = 0; c < 256; ++c) identity[c] = static_cast<uint8_t>(c);
    CaseTables t;
    build_case_tables(t, identity);
    for (int c = 0; c < 256; ++c) {
        EXPECT_TRUE(t.not_lower(c)) << c;
        const int lowered = (c >= 'A' && c <= 'Z') ? c + 32 : c;
        EXPECT_EQ(t.to_lower(c), lowered) << c;
    }
    char text[] = "README.TXT";
    lower_string(t, text);
    EXPECT_STREQ(text, "readme.txt");
}

TEST(CaseTables, CodePageLettersBeyondAToZ) {
    uint8_t upper[256];
    ascii_upper(upper);
    // One pair above 0x7F, checked in both directions: 0x81 is the lower-case form and 0x9A the
    // upper-case one.
    upper[0x81] = 0x9A;
    CaseTables t;
    build_case_tables(t, upper);
    EXPECT_EQ(t.to_lower(0x9A), 0x81);
    EXPECT_FALSE(t.not_lower(0x81));
    EXPECT_TRUE(t.not_lower(0x9A));
    EXPECT_FALSE(t.not_lower('a'));
    EXPECT_TRUE(t.not_lower('A'));
    EXPECT_TRUE(t.not_lower('1'));
    // The literal is split because a hex escape takes every hex digit that follows: unsplit, the B
    // and E would join the \x9A.
    char text[] = "\x9A" "BER.TXT";
    lower_string(t, text);
    EXPECT_STREQ(text, "\x81" "ber.txt");
}

TEST(CaseTables, SmallestPreimageWinsButAToZKeepTheirLetters) {
    uint8_t upper[256];
    ascii_upper(upper);
    // The larger character is entered first to show that the result depends on character order,
    // not on the order of these assignments.
    upper[0xA0] = 0xB5;  // two characters upper-case to 0xB5
    upper[0x90] = 0xB5;
    upper[0x95] = 'E';   // an accented e that upper-cases to plain E
    // 'e' (0x65) lies below both 0x82 and 0x95, so it claims 'E' first, and the A-Z loop then
    // confirms it.
    upper[0x82] = 'E';
    CaseTables t;
    build_case_tables(t, upper);
    EXPECT_EQ(t.to_lower(0xB5), 0x90);
    EXPECT_EQ(t.to_lower('E'), 'e');
    for (int i = 0; i < 26; ++i) EXPECT_EQ(t.to_lower('A' + i), 'a' + i);
}

// Zero ends a string in lower_string, so its entry must stay zero, both in a hand-made table and
// in the one from the locale in force.
TEST(CaseTables, EntryZeroStaysZero) {
    uint8_t upper[256];
    ascii_upper(upper);
    CaseTables t;
    build_case_tables(t, upper);
    EXPECT_EQ(t.to_lower(0), 0);
    EXPECT_TRUE(t.not_lower(0));
    CaseTables from_locale;
    locale_case_tables(from_locale);
    EXPECT_EQ(from_locale.to_lower(0), 0);
    char empty[] = "";
    lower_string(from_locale, empty);
    EXPECT_EQ(empty[0], '\0');
}

// The C locale's own mapping: only A-Z have case.
TEST(CaseTables, TablesFromTheCLocale) {
    const char *saved = std::setlocale(LC_CTYPE, nullptr);
    // Copied before the switch, because a later setlocale call may overwrite the string that the
    // pointer refers to.
    const std::string keep = saved ? saved : "C";
    std::setlocale(LC_CTYPE, "C");
    CaseTables t;
    locale_case_tables(t);
    // The locale can go back before the checks, since the tables were filled by the call above and
    // are not read from the locale again.
    std::setlocale(LC_CTYPE, keep.c_str());
    EXPECT_EQ(t.to_lower('Q'), 'q');
    EXPECT_FALSE(t.not_lower('q'));
    EXPECT_TRUE(t.not_lower(0xE9));
    EXPECT_EQ(t.to_lower(0xC9), 0xC9);
}

// Each set of tables is its own: building one leaves another as it was.
TEST(CaseTables, TablesAreIndependentObjects) {
    uint8_t upper[256];
    ascii_upper(upper);
    CaseTables plain;
    build_case_tables(plain, upper);
    // The source array changes after `plain` was built from it, so `plain` passes only if it holds
    // its own copy of the mapping.
    upper[0x81] = 0x9A;
    CaseTables code_page;
    build_case_tables(code_page, upper);
    EXPECT_EQ(code_page.to_lower(0x9A), 0x81);
    EXPECT_EQ(plain.to_lower(0x9A), 0x9A);
    EXPECT_TRUE(plain.not_lower(0x81));
}

struct DateFormatRow {
    const char *format;
    DateOrder order;
};

TEST(DateOrder, OrderOfDayMonthYearInTheFormat) {
    // In "%%d %m %y" the scan consumes the second percent sign as a conversion letter, which
    // leaves the d as plain text. No day is found and the result is mdy; taking that d for a field
    // would have given dmy.
    const std::vector<DateFormatRow> rows = {
        {"%m/%d/%y", DateOrder::mdy},   // C and en_US
        {"%d.%m.%Y", DateOrder::dmy},   // de_DE
        {"%d/%m/%y", DateOrder::dmy},   // en_GB
        {"%Y-%m-%d", DateOrder::ymd},   // sv_SE
        {"%Y年%m月%d日", DateOrder::ymd},  // ja_JP
        {"%F", DateOrder::ymd},
        {"%D", DateOrder::mdy},
        {"%e/%m/%y", DateOrder::dmy},
        {"%d %b %Y", DateOrder::dmy},
        {"%Ey/%Om/%Od", DateOrder::ymd},
        {"%-d.%-m.%Y", DateOrder::dmy},
        {"", DateOrder::mdy},           // nothing to go by
        {"%H:%M", DateOrder::mdy},
        {"%y/%d", DateOrder::mdy},      // a field missing
        {"%%d %m %y", DateOrder::mdy},  // "%%" is a literal percent sign
        {"%", DateOrder::mdy},
    };
    for (const DateFormatRow &row : rows)
        EXPECT_EQ(date_order_of_format(row.format), row.order) << row.format;
}

TEST(DateOrder, CLocaleIsMonthDayYear) {
    const char *saved = std::setlocale(LC_TIME, nullptr);
    std::string keep = saved ? saved : "C";
    std::setlocale(LC_TIME, "C");
    EXPECT_EQ(country_date_order(), DateOrder::mdy);
    // Restored only after the check, because country_date_order reads the locale when it is
    // called. EXPECT_EQ does not leave the test on failure, so this line is still reached.
    std::setlocale(LC_TIME, keep.c_str());
}

}  // namespace
}  // namespace corvix
