// Names in every character set: the UTF-8 flag, the Unicode Path field,
// the OEM code pages of MS-DOS, OS/2 and Windows, raw Unix names, and the
// code page the user names; what lands on disk and what the listing shows.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "zip_builder.h"

namespace corvix_test {
namespace {

constexpr uint16_t UTF8_FLAG = 0x0800;

struct NameRow {
    const char *label;
    std::string stored;
    uint8_t host;
    uint16_t flags;
    std::string central_extra;
    std::string local_extra;
    std::vector<std::string> options;  // before the archive's name
    std::string expected;              // on disk and in the listing (UTF-8 locale)
    std::string listed = expected;     // in the listing, when it differs (bytes that are no UTF-8 in octal)
};

// An archive extracted (-qq) into DIR/out and listed (-lqq) in a UTF-8
// locale, with `options` before the archive's name.
std::pair<RunResult, RunResult> extract_and_list(const std::string &zip, const std::vector<std::string> &options,
                                                 const TempDir &dir) {
    RunOptions utf8;
    utf8.env = {{"LC_ALL", "C.UTF-8"}};
    std::vector<std::string> args = options;
    args.insert(args.end(), {"-qq", zip, "-d", dir.file("out")});
    RunResult extracted = run_corvix(args, utf8);
    args = options;
    args.insert(args.end(), {"-lqq", zip});
    return {extracted, run_corvix(args, utf8)};
}

const std::string OELFAESSER = "\xc3\x96lf\xc3\xa4sser.txt";  // Ölfässer.txt
const std::string OELFAESSER_437 = "\x99lf\x84sser.txt";

TEST(MemberNames, CharsetsTable) {
    const std::string placeholder = "_lf_sser.txt";
    const std::vector<NameRow> rows = {
        {"UTF-8 flag", OELFAESSER, 0, UTF8_FLAG, "", "", {}, OELFAESSER},
        {"UTF-8 flag from Unix", OELFAESSER, 3, UTF8_FLAG, "", "", {}, OELFAESSER},
        {"CP437 from MS-DOS", OELFAESSER_437, 0, 0, "", "", {}, OELFAESSER},
        {"CP437 from OS/2 HPFS", OELFAESSER_437, 6, 0, "", "", {}, OELFAESSER},
        {"CP437 from NTFS", OELFAESSER_437, 10, 0, "", "", {}, OELFAESSER},
        {"CP437 from VFAT", OELFAESSER_437, 14, 0, "", "", {}, OELFAESSER},
        {"Unix bytes stay", OELFAESSER_437, 3, 0, "", "", {}, OELFAESSER_437, "\\231lf\\204sser.txt"},
        {"Macintosh bytes stay", OELFAESSER_437, 19, 0, "", "", {}, OELFAESSER_437, "\\231lf\\204sser.txt"},
        {"Unicode Path field", placeholder, 0, 0, unicode_path_field(OELFAESSER, placeholder),
         unicode_path_field(OELFAESSER, placeholder), {}, OELFAESSER},
        {"Unicode Path only in the central header", placeholder, 0, 0, unicode_path_field(OELFAESSER, placeholder), "",
         {}, OELFAESSER},
        {"stale Unicode Path field", placeholder, 0, 0, unicode_path_field(OELFAESSER, "old name"),
         unicode_path_field(OELFAESSER, "old name"), {}, placeholder},
        {"code page 850 named", "\x9d.txt", 0, 0, "", "", {"-O", "850"}, "\xc3\x98.txt"},    // Ø
        {"code page 437 by default", "\x9d.txt", 0, 0, "", "", {}, "\xc2\xa5.txt"},         // ¥
        {"code page 866 named", "\x80\xa0.txt", 0, 0, "", "", {"-OCP866"}, "\xd0\x90\xd0\xb0.txt"},  // Аа
        {"named code page leaves Unix names", "\x9d.txt", 3, 0, "", "", {"-O", "850"}, "\x9d.txt", "\\235.txt"},
        {"-L lowers characters", "\x8eRGER.TXT", 0, 0, "", "", {"-L"}, "\xc3\xa4rger.txt"},  // ärger.txt
        {"-L on a UTF-8 name", "\xc3\x84RGER.TXT", 0, UTF8_FLAG, "", "", {"-L"}, "\xc3\xa4rger.txt"},
    };
    for (const NameRow &row : rows) {
        SCOPED_TRACE(row.label);
        TempDir dir;
        ZipBuilder zb;
        ZipMember &m = zb.add(row.stored, "content\n");
        m.made_by_host = row.host;
        m.flags = row.flags;
        m.central_extra = row.central_extra;
        m.local_extra = row.local_extra;
        const auto [x, l] = extract_and_list(zb.write(dir.file("n.zip")), row.options, dir);
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_EQ(list_tree(dir.file("out")), std::vector<std::string>{row.expected});
        const bool lowered = row.options == std::vector<std::string>{"-L"};
        std::string line = lowered ? "      8  03-07-95  12:30  ^" : "      8  03-07-95  12:30   ";
        line += row.listed;
        EXPECT_EQ(l.out, line + "\n");
    }
}

// In a locale without the characters (here ASCII), a byte that has none
// stays as it is.
TEST(MemberNames, BytesWithoutCharacterInTheLocaleStay) {
    TempDir dir;
    ZipBuilder zb;
    zb.add(OELFAESSER_437, "x");
    zb.add("utf8-\xc3\xa4.txt", "y").flags = UTF8_FLAG;
    const std::string zip = zb.write(dir.file("n.zip"));
    RunResult x = run_corvix({"-qq", zip, "-d", dir.file("out")});  // LC_ALL=C
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(list_tree(dir.file("out")), (std::vector<std::string>{"utf8-\xc3\xa4.txt", OELFAESSER_437}));
}

// Member lists match the converted names, character by character.
TEST(MemberNames, PatternsMatchCharacters) {
    TempDir dir;
    ZipBuilder zb;
    zb.add(OELFAESSER_437, "dos\n");
    zb.add("\xc3\xa9t\xc3\xa9.txt", "utf8\n").flags = UTF8_FLAG;  // été.txt
    const std::string zip = zb.write(dir.file("n.zip"));
    RunOptions utf8;
    utf8.env = {{"LC_ALL", "C.UTF-8"}};
    struct Row {
        std::vector<std::string> words;
        std::string out;
    };
    const std::vector<Row> rows = {
        {{"-p", zip, OELFAESSER}, "dos\n"},
        {{"-p", zip, "?lf?sser.txt"}, "dos\n"},                      // '?' is one character
        {{"-p", zip, "??lf??sser.txt"}, ""},
        {{"-pC", zip, "\xc3\xb6LF\xc3\x84SSER.TXT"}, "dos\n"},        // -C folds Ö and ä
        {{"-p", zip, "\xc3\xb6LF\xc3\x84SSER.TXT"}, ""},
        {{"-pC", zip, "[\xc3\x89]T\xc3\x89.TXT"}, "utf8\n"},          // a set under -C
        {{"-p", zip, "*", "-x", "[\xc3\x80-\xc3\xbf]*"}, ""},         // a range of characters
        {{"-p", zip, "*", "-x", "?t?.txt"}, "dos\n"},
    };
    for (const Row &row : rows) {
        RunResult r = run_corvix(row.words, utf8);
        EXPECT_EQ(r.out, row.out) << row.words.back();
    }
}

TEST(MemberNames, UnknownCodePageIsRefused) {
    TempDir dir;
    ZipBuilder zb;
    zb.add("a", "x");
    const std::string zip = zb.write(dir.file("a.zip"));
    RunResult r = run_corvix({"-O", "no-such-page", "-l", zip});
    EXPECT_EQ(r.err, "error:  unknown code page no-such-page for -O\n");
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(r.out, "");
}

// What a name's maker meant it to be: the folders of a name made on
// MS-DOS, OS/2 or Windows are separated by backslashes (characters, not
// bytes: in Shift-JIS 0x5C ends letters), and its folders may be marked by
// their attribute alone; a Linux name keeps every byte but '/' and NUL.
TEST(MemberNames, NamesAsTheirMakersMeantThem) {
    struct Member {
        std::string name;
        uint8_t host;
        uint32_t attributes;
        std::string data;
        std::string local_extra;
    };
    struct Row {
        const char *label;
        std::vector<Member> members;
        std::vector<std::string> options;
        std::vector<std::string> tree;  // on disk (UTF-8 locale)
        std::string listed;             // a name in the listing
        int status;
    };
    const std::string ae_ue = "\xc3\xa4\\\xc3\xbc.txt";  // ä\ü.txt
    const std::vector<Row> rows = {
        {"backslashes from MS-DOS", {{"dir\\sub\\f.txt", 0, 0, "x", ""}}, {},
         {"dir/", "dir/sub/", "dir/sub/f.txt"}, "dir/sub/f.txt", 0},
        {"backslashes from NTFS", {{"dir\\f.txt", 10, 0x20, "x", ""}}, {}, {"dir/", "dir/f.txt"}, "dir/f.txt", 0},
        {"backslashes in a CP437 name", {{"\x84\\\x81.txt", 0, 0, "x", ""}}, {},
         {"\xc3\xa4/", "\xc3\xa4/\xc3\xbc.txt"}, "\xc3\xa4/\xc3\xbc.txt", 0},
        {"backslashes in a Unicode Path field",
         {{"a\\u.txt", 0, 0, "x", unicode_path_field(ae_ue, "a\\u.txt")}}, {},
         {"\xc3\xa4/", "\xc3\xa4/\xc3\xbc.txt"}, "\xc3\xa4/\xc3\xbc.txt", 0},
        {"a backslash from Unix is a character", {{"a\\b", 3, 0100644u << 16, "x", ""}}, {}, {"a\\b"}, "a\\b", 0},
        // 0x95 0x5C is one letter in Shift-JIS.
        {"the byte 0x5C inside a letter", {{"\x95\x5c.txt", 0, 0, "x", ""}}, {"-O", "CP932"},
         {"\xe8\xa1\xa8.txt"}, "\xe8\xa1\xa8.txt", 0},
        {"a folder by its attribute", {{"def", 0, 0x10, "", ""}, {"def/foo", 0, 0x20, "x", ""}}, {},
         {"def/", "def/foo"}, "def", 0},
        {"an attribute on data is no folder", {{"def", 0, 0x10, "data", ""}}, {}, {"def"}, "def", 0},
        {"an attribute from Unix is no folder", {{"def", 3, (0100644u << 16) | 0x10, "", ""}}, {}, {"def"}, "def", 0},
        {"control characters stay",
         {{std::string("PK\x06\x06"), 3, 0, "a", ""}, {std::string("PK\x06\x07"), 3, 0, "b", ""},
          {std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10"), 3, 0, "c", ""}},
         {},
         {std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10"),
          std::string("PK\x06\x06"), std::string("PK\x06\x07")},
         "PK^F^F", 0},
        {"a NUL ends the name", {{std::string("ab\0cd", 5), 3, 0, "x", ""}}, {}, {"ab"}, "ab", 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        TempDir dir;
        ZipBuilder zb;
        for (const Member &member : row.members) {
            ZipMember &m = zb.add(member.name, member.data);
            m.made_by_host = member.host;
            m.external_attributes = member.attributes;
            m.local_extra = m.central_extra = member.local_extra;
        }
        const auto [x, l] = extract_and_list(zb.write(dir.file("n.zip")), row.options, dir);
        EXPECT_EQ(x.status, row.status) << x.err;
        EXPECT_EQ(list_tree(dir.file("out")), row.tree);
        EXPECT_NE(l.out.find("   " + row.listed + "\n"), std::string::npos) << l.out;
    }
}

// A NUL in a stored name ends it, and a warning says so.
TEST(MemberNames, ANulEndsTheNameWithAWarning) {
    TempDir dir;
    ZipBuilder zb;
    zb.add(std::string("ab\0cd", 5), "x").made_by_host = 3;
    const std::string zip = zb.write(dir.file("n.zip"));
    for (const char *mode : {"-t", "-p"}) {
        RunResult r = run_corvix({mode, zip});
        EXPECT_EQ(r.status, 1) << mode;
        EXPECT_EQ(r.err, "warning:  file #0:  name ab is cut at a NUL byte\n") << mode;
    }
}

// Two members whose names map to one path: the second meets the first's
// file, and the overwrite rules decide: in the extraction directory, in a
// new folder there (hidden until the run ends), and in a new folder inside
// one that existed (where files are made unnamed, and the run knows what
// it made).
TEST(MemberNames, NamesThatMapToOnePathMeetTheOverwriteRules) {
    struct Row {
        std::vector<std::string> options;
        std::string content;
        int status;
        bool asked;
    };
    const std::vector<Row> rows = {
        {{}, "first\n", 1, true},
        {{"-n"}, "first\n", 0, false},
        {{"-o"}, "second\n", 0, false},
    };
    for (const std::string folder : {"", "new/", "old/new/"}) {
        SCOPED_TRACE(folder);
        TempDir dir;
        ZipBuilder zb;
        zb.add(folder + "a:b", "first\n").made_by_host = 3;
        zb.add(folder + "a_b", "second\n").made_by_host = 3;
        const std::string zip = zb.write(dir.file("n.zip"));
        for (const Row &row : rows) {
            SCOPED_TRACE(row.options.empty() ? "asked" : row.options[0]);
            TempDir out;
            if (folder == "old/new/") {
                ASSERT_EQ(mkdir(out.file("old").c_str(), 0777), 0);
            }
            std::vector<std::string> args = row.options;
            args.insert(args.end(), {"-qq", zip, "-d", out.path()});
            RunResult r = run_corvix(args);
            EXPECT_EQ(r.status, row.status) << r.err;
            EXPECT_EQ(read_file(out.file(folder + "a_b")), row.content);
            EXPECT_FALSE(file_exists(out.file(folder + "a:b")));
            const std::string question = "replace " + out.file(folder + "a_b") +
                                         "? [y]es, [n]o, [A]ll, [N]one, [r]ename:  NULL\n(assuming [N]one)\n";
            EXPECT_EQ(r.err, row.asked ? question : "");
        }
    }
}

}  // namespace
}  // namespace corvix_test
