// Shell-style name patterns: one table of pattern, name, case mode and the
// expected answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base.h"
#include "os2/os2.h"

namespace corvix {
namespace {

// The upper-case mapping of a code page with case only in A-Z (the C
// locale's).
void ascii_upper(uint8_t *upper) {
    for (int c = 0; c < 256; ++c) upper[c] = static_cast<uint8_t>(c >= 'a' && c <= 'z' ? c - 32 : c);
}

CaseTables ascii_tables() {
    uint8_t upper[256];
    ascii_upper(upper);
    CaseTables tables;
    build_case_tables(tables, upper);
    return tables;
}

struct MatchRow {
    const char *pattern;
    std::string name;
    bool ignore_case;
    bool expected;  // match_pattern's answer
};

const std::vector<MatchRow> match_rows = {
    // Stars.
    {"*", "", false, true},
    {"*", "any/thing.txt", false, true},
    {"abc*", "abc", false, true},
    {"abc**", "abc", false, false},  // the second star meets the end of the name
    {"*x", "", false, false},
    {"*x", "x", false, true},
    {"a*c", "abbbc", false, true},
    {"a*c", "ac", false, true},
    {"a*c", "abcd", false, false},
    {"*.txt", "dir/sub/file.txt", false, true},  // '*' crosses '/'
    {"*/b", "a/x/b", false, true},
    {"a*b*c", "aXbYc", false, true},
    {"a*b*c", "aXbY", false, false},
    {"*a*a*a*a*a*b", std::string(40, 'a'), false, false},
    {"*a*a*a*a*a*a", std::string(40, 'a'), false, true},
    // Question marks.
    {"?", "", false, false},
    {"?", "/", false, true},
    {"a?c", "abc", false, true},
    {"a?c", "ac", false, false},
    {".*", ".hidden", false, true},
    {"?hidden", ".hidden", false, true},  // no special leading dot
    // Sets.
    {"[]x]", "]", false, false},  // the set closes at once and is empty
    {"[]x]", "x", false, false},
    {"[]x]", "]x]", false, false},
    {"[!]", "q", false, true},  // an empty negated set takes any byte
    {"[!]", "", false, false},
    {"[^]", "]", false, true},
    {"[a-]", "a", false, false},  // 'a' only opened a range that never closes
    {"[a-]", "-", false, false},
    {"[!a-]", "a", false, true},
    {"[!a-]", "-", false, true},
    {"[z-a]", "m", false, false},  // an inverted range has no candidates
    {"[z-a]", "z", false, false},
    {"[-a]", "-", false, true},
    {"[-a]", "a", false, true},
    {"[-a]", "b", false, false},
    {"[\\]]", "]", false, true},
    {"[\\]]", "\\", false, false},
    {"[a-c]", "b", false, true},
    {"[a-c]", "d", false, false},
    {"[a-cx]", "x", false, true},
    {"[!a-c]", "b", false, false},
    {"[!a-c]", "d", false, true},
    {"[^a-c]x", "dx", false, true},
    {"[abc", "a", false, false},  // no closing bracket
    {"[a]", "", false, false},
    {"x[0-9][0-9].zip", "x42.zip", false, true},
    {"x[0-9][0-9].zip", "x4a.zip", false, false},
    {"[\\-]", "-", false, true},
    {"[a\\-z]", "m", false, false},  // the escaped '-' is a member, not a range
    {"[a\\-z]", "-", false, true},
    {"[a\\-z]", "z", false, true},
    // Escapes.
    {"a\\*", "a*", false, true},
    {"a\\*", "ab", false, false},
    {"\\?", "?", false, true},
    {"abc\\", "abc", false, false},  // a lone backslash at the end matches nothing
    {"abc\\", "abc\\", false, false},
    // Case.
    {"ABC", "abc", false, false},
    {"ABC", "abc", true, true},
    {"abc", "ABC", true, true},
    {"[A-C]", "b", true, true},
    {"[A-C]", "B", true, true},
    {"[A-C]", "b", false, false},
    {"[a-C]", "b", true, false},  // bounds compared as raw bytes: 0x61 > 0x43
    {"[a-C]", "B", true, false},
    {"*.ZIP", "x.zip", true, true},
    {"*.ZIP", "x.zip", false, false},
    // Bytes above 0x7F are compared as unsigned values.
    {"[\x80-\xff]", "\xe9", false, true},
    {"[!\x80-\xff]", "\xe9", false, false},
    {"?", "\xff", false, true},
};

TEST(MatchPattern, TableOfPatterns) {
    const CaseTables tables = ascii_tables();
    for (const MatchRow &row : match_rows) {
        EXPECT_EQ(match_pattern(row.name.c_str(), row.pattern, row.ignore_case ? &tables : nullptr),
                  row.expected)
            << "pattern '" << row.pattern << "' name '" << row.name << "' ignore_case " << row.ignore_case;
    }
}

// A star that runs out of name reports never, which stops every enclosing
// star.
TEST(MatchPattern, InnerStarOutOfNameGivesNever) {
    EXPECT_EQ(match_rest("abc**", "abc", nullptr), MatchRest::never);
    EXPECT_EQ(match_rest("*x", "", nullptr), MatchRest::never);
    EXPECT_EQ(match_rest("*b*c", "abab", nullptr), MatchRest::never);
    EXPECT_EQ(match_rest("abd", "abc", nullptr), MatchRest::no);
    EXPECT_EQ(match_rest("*", "", nullptr), MatchRest::yes);
}

// Case-insensitive matching goes through the code page's lower-case map,
// not only A-Z.
TEST(MatchPattern, IgnoreCaseUsesCodePageTables) {
    uint8_t upper[256];
    ascii_upper(upper);
    upper[0x81] = 0x9A;  // a code page's u-umlaut and its capital
    CaseTables code_page;
    build_case_tables(code_page, upper);
    EXPECT_TRUE(match_pattern("\x81" "ber", "\x9A" "BER", &code_page));
    EXPECT_TRUE(match_pattern("\x9A" "ber", "\x81" "BER", &code_page));
    EXPECT_FALSE(match_pattern("\x81" "ber", "\x9A" "BER", nullptr));
    // Tables without the pair do not fold it.
    const CaseTables ascii = ascii_tables();
    EXPECT_FALSE(match_pattern("\x81" "ber", "\x9A" "BER", &ascii));
}

}  // namespace
}  // namespace corvix
