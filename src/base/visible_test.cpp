// Text for the terminal: one table of bytes and how each charset's view
// shows them, and the views that ask the C library's locale.
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "base/base.h"
#include "port/port.h"

namespace corvix {
namespace {

// One input and its expected output under three charsets. The text is a std::string so that a row
// can hold a NUL byte: it is built with an explicit length, since a plain literal would end at the
// NUL.
struct VisibleRow {
    const char *label;
    std::string text;
    TextKind kind;
    std::string ascii;        // as PrintCharset::ascii shows it
    // Here each byte is judged alone, so a UTF-8 sequence can come out partly escaped: E2 82 AC
    // gives E2, \202, AC, because only 82 lies in the C1 range 80 to 9F.
    std::string single_byte;  // as PrintCharset::single_byte shows it
    std::string utf8;         // as PrintCharset::utf8 shows it
};

const TextKind name = TextKind::name;
const TextKind comment = TextKind::comment;

// A hex escape in a literal swallows every hex digit after it, so literals are split where the
// next character is one, as in "\x9b" "1m"; joined, \x9b1 would be read as a single escape.
// Expected octal is the byte in groups of 2, 3 and 3 bits: 0x9B is 10 011 011, hence \233.
const std::vector<VisibleRow> visible_rows = {
    {"plain ASCII", "dir/File 1.txt", name, "dir/File 1.txt", "dir/File 1.txt", "dir/File 1.txt"},
    {"C0 and DEL in a name", "a\x01" "b\x1b[c\x7f\n\t\r", name, "a^Ab^[[c^?^J^I^M", "a^Ab^[[c^?^J^I^M",
     "a^Ab^[[c^?^J^I^M"},
    {"C0 and DEL in a comment", "a\x01" "b\x1b[c\x7f\n\t\r", comment, "a^Ab^[[c^?\n\t", "a^Ab^[[c^?\n\t",
     "a^Ab^[[c^?\n\t"},
    {"NUL", std::string("a\0b", 3), name, "a^@b", "a^@b", "a^@b"},
    {"a lone 0x9B", "x\x9b" "1m", name, "x\\2331m", "x\\2331m", "x\\2331m"},
    {"a lone 0x9B in a comment", "line\x9b\r\nend", comment, "line\\233\nend", "line\\233\nend",
     "line\\233\nend"},
    {"lone continuation bytes", "\x80\xbf", name, "\\200\\277", "\\200\xbf", "\\200\\277"},
    {"a lone lead byte at the end", "ab\xc3", name, "ab\\303", "ab\xc3", "ab\\303"},
    {"a lead byte before ASCII", "\xc3(", name, "\\303(", "\xc3(", "\\303("},
    {"a three-byte sequence cut short", "\xe2\x82" "A", name, "\\342\\202A", "\xe2\\202A", "\\342\\202A"},
    {"a four-byte sequence cut short at the end", "\xf0\x9f\x98", name, "\\360\\237\\230",
     "\xf0\\237\\230", "\\360\\237\\230"},
    {"overlong two bytes (/)", "\xc0\xaf", name, "\\300\\257", "\xc0\xaf", "\\300\\257"},
    {"overlong two bytes (U+007F)", "\xc1\xbf", name, "\\301\\277", "\xc1\xbf", "\\301\\277"},
    {"overlong three bytes", "\xe0\x9f\xbf", name, "\\340\\237\\277", "\xe0\\237\xbf", "\\340\\237\\277"},
    {"overlong four bytes", "\xf0\x8f\xbf\xbf", name, "\\360\\217\\277\\277", "\xf0\\217\xbf\xbf",
     "\\360\\217\\277\\277"},
    {"a surrogate", "\xed\xa0\x80", name, "\\355\\240\\200", "\xed\xa0\\200", "\\355\\240\\200"},
    {"the last surrogate", "\xed\xbf\xbf", name, "\\355\\277\\277", "\xed\xbf\xbf", "\\355\\277\\277"},
    {"above U+10FFFF", "\xf4\x90\x80\x80", name, "\\364\\220\\200\\200", "\xf4\\220\\200\\200",
     "\\364\\220\\200\\200"},
    {"lead bytes that start nothing", "\xf5\xff", name, "\\365\\377", "\xf5\xff", "\\365\\377"},
    {"four bytes from F5, past U+10FFFF", "\xf5\x80\x80\x80", name, "\\365\\200\\200\\200",
     "\xf5\\200\\200\\200", "\\365\\200\\200\\200"},
    {"two bytes: U+00E9 kept", "caf\xc3\xa9", name, "caf\\303\\251", "caf\xc3\xa9", "caf\xc3\xa9"},
    {"two bytes: U+00A0 kept", "\xc2\xa0", name, "\\302\\240", "\xc2\xa0", "\xc2\xa0"},
    {"three bytes: U+20AC kept", "\xe2\x82\xac", name, "\\342\\202\\254", "\xe2\\202\xac", "\xe2\x82\xac"},
    {"three bytes: U+0800 kept", "\xe0\xa0\x80", name, "\\340\\240\\200", "\xe0\xa0\\200", "\xe0\xa0\x80"},
    {"three bytes: U+D7FF and U+E000 kept", "\xed\x9f\xbf\xee\x80\x80", name,
     "\\355\\237\\277\\356\\200\\200", "\xed\\237\xbf\xee\\200\\200", "\xed\x9f\xbf\xee\x80\x80"},
    {"four bytes: U+10000 kept", "\xf0\x90\x80\x80", name, "\\360\\220\\200\\200", "\xf0\\220\\200\\200",
     "\xf0\x90\x80\x80"},
    {"four bytes: U+1F600 and U+10FFFF kept", "\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf", name,
     "\\360\\237\\230\\200\\364\\217\\277\\277", "\xf0\\237\\230\\200\xf4\\217\xbf\xbf",
     "\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},
    {"C1: U+0080, U+009B, U+009F", "\xc2\x80\xc2\x9b\xc2\x9f", name, "\\302\\200\\302\\233\\302\\237",
     "\xc2\\200\xc2\\233\xc2\\237", "\\302\\200\\302\\233\\302\\237"},
    {"an invalid byte leaves the next character", "\x9b\xc3\xa9", name, "\\233\\303\\251", "\\233\xc3\xa9",
     "\\233\xc3\xa9"},
};

TEST(Visible, EachCharsetShowsTheTable) {
    for (const VisibleRow &row : visible_rows) {
        // The three checks below do not stop the loop on failure, so the label is what tells which
        // row a failure belongs to.
        SCOPED_TRACE(row.label);
        EXPECT_EQ(visible(row.text.data(), row.text.size(), PrintCharset::ascii, row.kind), row.ascii);
        EXPECT_EQ(visible(row.text.data(), row.text.size(), PrintCharset::single_byte, row.kind), row.single_byte);
        EXPECT_EQ(visible(row.text.data(), row.text.size(), PrintCharset::utf8, row.kind), row.utf8);
    }
}

// The length given is what is shown: the bytes after it are not read, a
// sequence cut by it is no character.
TEST(Visible, TheLengthEndsTheText) {
    // Two characters of two bytes each. A length of 3 leaves one byte at the second C3, fewer than
    // the 2 its lead byte asks for, so C3 is escaped as \303 although its continuation byte does
    // follow in memory.
    const char text[] = "\xc3\xa9\xc3\xa9";
    EXPECT_EQ(visible(text, 3, PrintCharset::utf8), "\xc3\xa9\\303");
    EXPECT_EQ(visible(text, 0, PrintCharset::utf8), "");
    EXPECT_EQ(visible("a\x9b", PrintCharset::utf8), "a\\233");
}

// Sets LC_CTYPE for one test and puts the one before back.
class CtypeLocale {
public:
    explicit CtypeLocale(const char *locale) {
        // A null locale only queries the current setting. The string returned belongs to the C
        // library and a later setlocale may overwrite it, so it is copied into saved_ before the
        // locale is changed.
        const char *current = std::setlocale(LC_CTYPE, nullptr);
        saved_ = current != nullptr ? current : "C";
        // When the request fails, setlocale returns null and leaves the locale as it was; the
        // destructor then just sets the same one again.
        set_ = std::setlocale(LC_CTYPE, locale) != nullptr;
    }
    ~CtypeLocale() { std::setlocale(LC_CTYPE, saved_.c_str()); }
    // Check this before relying on the locale: after a failed switch the test would run under the
    // previous one.
    bool set() const { return set_; }

private:
    std::string saved_;
    bool set_;
};

// A single expected output is enough, as the charset is fixed to PrintCharset::other and the
// expectation varies with the locale of the enclosing case. No row holds LF, tab or CR, so the
// text kind makes no difference.
struct LocaleRow {
    std::string text;
    std::string shown;
};

// PrintCharset::other takes what a character is from the C library's
// current locale, and still shows the C1 controls.
TEST(Visible, OtherCharsetsAskTheLocale) {
    struct Case {
        const char *locale;
        std::vector<LocaleRow> rows;
    };
    // The same bytes appear under both locales to show that the locale decides: C3 A9 is escaped
    // in "C" and kept in "C.UTF-8". The broken sequences also exercise the reset of the conversion
    // state: after E2 fails, 82 must be read afresh and the A after it must survive.
    const Case cases[] = {
        {"C",
         {{"plain \x1b", "plain ^["},
          {"x\x9by", "x\\233y"},
          {"caf\xc3\xa9", "caf\\303\\251"},
          {"\xc2\x9b", "\\302\\233"}}},
        {"C.UTF-8",
         {{"plain \x1b", "plain ^["},
          {"x\x9by", "x\\233y"},
          {"caf\xc3\xa9", "caf\xc3\xa9"},
          {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
          {"\xc2\x9b", "\\302\\233"},  // a C1 control, found by its wide character
          {"\xe2\x82" "A", "\\342\\202A"},
          {"ab\xc3", "ab\\303"},
          {"\xed\xa0\x80", "\\355\\240\\200"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.locale);
        // Lives for one pass of the loop, so the earlier locale is back before the next case
        // starts, also when the pass ends by continue.
        CtypeLocale locale(c.locale);
        // A missing locale counts as a failure rather than a silent skip, and the remaining cases
        // still run.
        if (!locale.set()) {
            ADD_FAILURE() << "locale " << c.locale << " is not installed";
            continue;
        }
        for (const LocaleRow &row : c.rows)
            EXPECT_EQ(visible(row.text.data(), row.text.size(), PrintCharset::other), row.shown) << row.text;
    }
}

TEST(Visible, TheLocaleGivesTheCharset) {
    const struct {
        const char *locale;
        PrintCharset charset;
    } rows[] = {{"C", PrintCharset::ascii}, {"POSIX", PrintCharset::ascii}, {"C.UTF-8", PrintCharset::utf8}};
    // The locale must be set before locale_print_charset is called, since the call takes no
    // argument and its answer is expected to follow the current locale.
    for (const auto &row : rows) {
        CtypeLocale locale(row.locale);
        // Unlike the test above, a missing locale ends this test at once; ASSERT_TRUE returns from
        // the function, so the destructor still restores the locale.
        ASSERT_TRUE(locale.set()) << row.locale;
        EXPECT_EQ(locale_print_charset(), row.charset) << row.locale;
    }
}

}  // namespace
}  // namespace corvix
