// Names in every character set: the UTF-8 flag, the Unicode Path field,
// the OEM code pages of MS-DOS, OS/2 and Windows, raw Unix names, and the
// code page the user names; what lands on disk and what the listing shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "zip_builder.h"

namespace corvix_test {
namespace {

constexpr uint16_t UTF8_FLAG = 0x0800;

// A Unicode Path field for the stored name `stored`, or with `crc_of`'s CRC.
std::string unicode_path(const std::string &utf8, const std::string &crc_of) {
    std::string f;
    put16(f, 0x7075);
    put16(f, static_cast<uint32_t>(5 + utf8.size()));
    f.push_back(1);
    put32(f, crc32_of(crc_of));
    return f + utf8;
}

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
        {"Unicode Path field", placeholder, 0, 0, unicode_path(OELFAESSER, placeholder),
         unicode_path(OELFAESSER, placeholder), {}, OELFAESSER},
        {"Unicode Path only in the central header", placeholder, 0, 0, unicode_path(OELFAESSER, placeholder), "",
         {}, OELFAESSER},
        {"stale Unicode Path field", placeholder, 0, 0, unicode_path(OELFAESSER, "old name"),
         unicode_path(OELFAESSER, "old name"), {}, placeholder},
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
        const std::string zip = zb.write(dir.file("n.zip"));
        RunOptions utf8;
        utf8.env = {{"LC_ALL", "C.UTF-8"}};
        std::vector<std::string> args = row.options;
        args.insert(args.end(), {"-qq", zip, "-d", dir.file("out")});
        RunResult x = run_corvix(args, utf8);
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_EQ(list_tree(dir.file("out")), std::vector<std::string>{row.expected});
        args = row.options;
        args.insert(args.end(), {"-lqq", zip});
        RunResult l = run_corvix(args, utf8);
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

}  // namespace
}  // namespace corvix_test
