// Shell-style name patterns: one table of pattern, name, case mode and the
// expected answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extract/extract.h"
#include "os2/os2.h"

namespace corvix {
namespace {

struct MatchRow {
    const char *pattern;
    std::string name;
    bool ignore_case;
    int expected;  // match_pattern's answer
};

const std::vector<MatchRow> match_rows = {
    // Stars.
    {"*", "", false, 1},
    {"*", "any/thing.txt", false, 1},
    {"abc*", "abc", false, 1},
    {"abc**", "abc", false, 0},  // the second star meets the end of the name
    {"*x", "", false, 0},
    {"*x", "x", false, 1},
    {"a*c", "abbbc", false, 1},
    {"a*c", "ac", false, 1},
    {"a*c", "abcd", false, 0},
    {"*.txt", "dir/sub/file.txt", false, 1},  // '*' crosses '/'
    {"*/b", "a/x/b", false, 1},
    {"a*b*c", "aXbYc", false, 1},
    {"a*b*c", "aXbY", false, 0},
    {"*a*a*a*a*a*b", std::string(40, 'a'), false, 0},
    {"*a*a*a*a*a*a", std::string(40, 'a'), false, 1},
    // Question marks.
    {"?", "", false, 0},
    {"?", "/", false, 1},
    {"a?c", "abc", false, 1},
    {"a?c", "ac", false, 0},
    {".*", ".hidden", false, 1},
    {"?hidden", ".hidden", false, 1},  // no special leading dot
    // Sets.
    {"[]x]", "]", false, 0},  // the set closes at once and is empty
    {"[]x]", "x", false, 0},
    {"[]x]", "]x]", false, 0},
    {"[!]", "q", false, 1},  // an empty negated set takes any byte
    {"[!]", "", false, 0},
    {"[^]", "]", false, 1},
    {"[a-]", "a", false, 0},  // 'a' only opened a range that never closes
    {"[a-]", "-", false, 0},
    {"[!a-]", "a", false, 1},
    {"[!a-]", "-", false, 1},
    {"[z-a]", "m", false, 0},  // an inverted range has no candidates
    {"[z-a]", "z", false, 0},
    {"[-a]", "-", false, 1},
    {"[-a]", "a", false, 1},
    {"[-a]", "b", false, 0},
    {"[\\]]", "]", false, 1},
    {"[\\]]", "\\", false, 0},
    {"[a-c]", "b", false, 1},
    {"[a-c]", "d", false, 0},
    {"[a-cx]", "x", false, 1},
    {"[!a-c]", "b", false, 0},
    {"[!a-c]", "d", false, 1},
    {"[^a-c]x", "dx", false, 1},
    {"[abc", "a", false, 0},  // no closing bracket
    {"[a]", "", false, 0},
    {"x[0-9][0-9].zip", "x42.zip", false, 1},
    {"x[0-9][0-9].zip", "x4a.zip", false, 0},
    {"[\\-]", "-", false, 1},
    {"[a\\-z]", "m", false, 0},  // the escaped '-' is a member, not a range
    {"[a\\-z]", "-", false, 1},
    {"[a\\-z]", "z", false, 1},
    // Escapes.
    {"a\\*", "a*", false, 1},
    {"a\\*", "ab", false, 0},
    {"\\?", "?", false, 1},
    {"abc\\", "abc", false, 0},  // a lone backslash at the end matches nothing
    {"abc\\", "abc\\", false, 0},
    // Case.
    {"ABC", "abc", false, 0},
    {"ABC", "abc", true, 1},
    {"abc", "ABC", true, 1},
    {"[A-C]", "b", true, 1},
    {"[A-C]", "B", true, 1},
    {"[A-C]", "b", false, 0},
    {"[a-C]", "b", true, 0},  // bounds compared as raw bytes: 0x61 > 0x43
    {"[a-C]", "B", true, 0},
    {"*.ZIP", "x.zip", true, 1},
    {"*.ZIP", "x.zip", false, 0},
    // Bytes above 0x7F are compared as unsigned values.
    {"[\x80-\xff]", "\xe9", false, 1},
    {"[!\x80-\xff]", "\xe9", false, 0},
    {"?", "\xff", false, 1},
};

TEST(MatchPattern, TableOfPatterns) {
    rebuild_case_tables(nullptr);
    for (const MatchRow &row : match_rows) {
        EXPECT_EQ(match_pattern(row.name.c_str(), row.pattern, row.ignore_case), row.expected)
            << "pattern '" << row.pattern << "' name '" << row.name << "' ignore_case " << row.ignore_case;
    }
}

// A star that runs out of name reports 2, which stops every enclosing star.
TEST(MatchPattern, InnerStarOutOfNameGivesTwo) {
    EXPECT_EQ(match_rest("abc**", "abc", false), 2);
    EXPECT_EQ(match_rest("*x", "", false), 2);
    EXPECT_EQ(match_rest("*b*c", "abab", false), 2);
    EXPECT_EQ(match_rest("abd", "abc", false), 0);
    EXPECT_EQ(match_rest("*", "", false), 1);
}

// Case-insensitive matching goes through the code page's lower-case map,
// not only A-Z.
TEST(MatchPattern, IgnoreCaseUsesCodePageTables) {
    unsigned char upper[256];
    for (int c = 0; c < 256; ++c) upper[c] = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    upper[0x81] = 0x9A;  // a code page's u-umlaut and its capital
    rebuild_case_tables(upper);
    EXPECT_EQ(match_pattern("\x81" "ber", "\x9A" "BER", true), 1);
    EXPECT_EQ(match_pattern("\x9A" "ber", "\x81" "BER", true), 1);
    EXPECT_EQ(match_pattern("\x81" "ber", "\x9A" "BER", false), 0);
    rebuild_case_tables(nullptr);
    EXPECT_EQ(match_pattern("\x81" "ber", "\x9A" "BER", true), 0);
}

}  // namespace
}  // namespace corvix
