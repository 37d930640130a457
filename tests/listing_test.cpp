// The listing, byte for byte: both formats, ratios, method names, dates,
// the -L header and mark, control characters in names, file comments,
// quietness, extended-attribute totals, and the listing's results.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "zip_builder.h"

using namespace corvix_test;

namespace {

// Text that follows the missing-signature error on standard error. It is kept apart from the
// message so that a test can append it to the line naming the file number.
const std::string hint =
    "  (please check that you have transferred or created the zipfile in the\n"
    "  appropriate BINARY mode and that you have compiled corvix properly)\n";

// A member whose header claims the given sizes; the listing never reads
// the data, so the data itself stays one byte.
ZipMember &claim(ZipBuilder &zb, const std::string &name, uint16_t method, uint16_t flags, uint32_t u, uint32_t c,
                 uint32_t crc) {
    // The method passed here reaches the header, while the fields set below replace what add()
    // derived from the text. The reference lets a caller change further fields, such as the date.
    // The tests here finish with it before adding the next member.
    ZipMember &m = zb.add(name, "x", method);
    m.compressed = std::string("x");
    m.flags = flags;
    m.ucsize = u;
    m.csize = c;
    m.crc = crc;
    return m;
}

// An extra field that begins with an extended-attribute block whose list
// is `size` bytes uncompressed.
std::string ea_block(uint32_t size, size_t field_length = 10) {
    // Four header bytes come first: the block ID 9 and the length of what follows, both low byte
    // first. The default field of 10 bytes gives a length of 6. The length's high byte is fixed at
    // 0, so field_length must stay below 260.
    std::string s = {9, 0, static_cast<char>(field_length - 4), 0};
    // Appends the size low byte first: 300 is 0x12C, giving the bytes 2C 01 00 00.
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
    // Filler stands where the attribute data would be. Header and size take 8 bytes, so a
    // field_length of 8 adds no filler and a smaller one would cut into the size.
    s.resize(field_length, 'e');
    return s;
}

// Fixture for the tests that share one 17-member archive. Its members, the two blocks of expected
// lines and the totals describe the same data in the same order, so a member added or changed here
// must be changed there too.
class Listing : public ::testing::Test {
protected:
    void SetUp() override {
        ZipBuilder zb;
        // Saves 575 of 1000 bytes, which is 57.5%, so the expected 58% shows that ratios round
        // half up.
        claim(zb, "ratio58", 8, 0, 1000, 425, 0x1234abcd);
        claim(zb, "empty", 0, 0, 0, 0, 0);
        // Growth of 2 bytes in 1000 is -0.2%: it rounds to zero but must keep its sign, hence
        // "-0%". The next member grows by 10 in 1000 and shows "-1%".
        claim(zb, "minus0", 0, 0, 1000, 1002, 0xffffffff);
        claim(zb, "minus1", 0, 0, 1000, 1010, 0x00000001);
        // Flag values 2, 4 and 6 select the letter after "Defl:", giving X, F and S. The members
        // with flags 0 and 1 show N.
        claim(zb, "deflx", 8, 2, 10, 5, 0xa);
        claim(zb, "deflf", 8, 4, 10, 5, 0xb);
        claim(zb, "defls", 8, 6, 10, 5, 0xc);
        claim(zb, "unknown", 13, 0, 7, 7, 0xd);             // a method number the format reserves
        claim(zb, "secret", 8, 1, 200, 112, 0xe);           // encrypted: 12 bytes less
        // Control characters are listed as a caret and the character 0x40 higher: 0x01 becomes ^A
        // and 0x1F becomes ^_.
        claim(zb, std::string("ctl\x01\x1f" "x"), 0, 0, 1, 1, 0xf);
        claim(zb, "shrunk", 1, 0, 100, 60, 1);
        // Methods 2 and 5 are the ends of the Reduce range. The number shown is the method less
        // one, so they read Reduce1 and Reduce4.
        claim(zb, "reduce1", 2, 0, 100, 60, 2);
        claim(zb, "reduce4", 5, 0, 100, 60, 3);
        claim(zb, "implode", 6, 0, 100, 60, 4);
        claim(zb, "token", 7, 0, 100, 60, 5);
        ZipMember &y2k = claim(zb, "y2k", 0, 0, 5, 5, 6);
        // The listing shows two year digits and no seconds, so this member reads 12-31-00 23:59
        // and the 58 seconds leave no trace.
        y2k.mod_date = dos_date(2000, 12, 31);
        y2k.mod_time = dos_time(23, 59, 58);
        ZipMember &late = claim(zb, "y2107", 0, 0, 5, 5, 7);
        // 2107 is 1980 + 127, the last year that a seven-bit DOS year can hold. It is listed as
        // 07.
        late.mod_date = dos_date(2107, 1, 2);
        late.mod_time = dos_time(0, 0, 0);
        path = zb.write(dir.file("list.zip"));
    }
    TempDir dir;
    std::string path;
};

// One line for each fixture member, in archive order. The encrypted member shows 100 instead of
// the 112 in its header, and its ratio is worked out from the 100. This string must stay above
// verbose_listing, which copies it during static initialisation.
const std::string verbose_lines =
    "   1000  Defl:N     425  58%  03-07-95  12:30  1234abcd   ratio58\n"
    "      0  Stored       0   0%  03-07-95  12:30  00000000   empty\n"
    "   1000  Stored    1002  -0%  03-07-95  12:30  ffffffff   minus0\n"
    "   1000  Stored    1010  -1%  03-07-95  12:30  00000001   minus1\n"
    "     10  Defl:X       5  50%  03-07-95  12:30  0000000a   deflx\n"
    "     10  Defl:F       5  50%  03-07-95  12:30  0000000b   deflf\n"
    "     10  Defl:S       5  50%  03-07-95  12:30  0000000c   defls\n"
    "      7  Unk:013      7   0%  03-07-95  12:30  0000000d   unknown\n"
    "    200  Defl:N     100  50%  03-07-95  12:30  0000000e   secret\n"
    "      1  Stored       1   0%  03-07-95  12:30  0000000f   ctl^A^_x\n"
    "    100  Shrunk      60  40%  03-07-95  12:30  00000001   shrunk\n"
    "    100  Reduce1     60  40%  03-07-95  12:30  00000002   reduce1\n"
    "    100  Reduce4     60  40%  03-07-95  12:30  00000003   reduce4\n"
    "    100  Implode     60  40%  03-07-95  12:30  00000004   implode\n"
    "    100  Token       60  40%  03-07-95  12:30  00000005   token\n"
    "      5  Stored       5   0%  12-31-00  23:59  00000006   y2k\n"
    "      5  Stored       5   0%  01-02-07  00:00  00000007   y2107\n";

// The same members without method, size, ratio and CRC. It must be defined before short_listing,
// which is built from it.
const std::string short_lines =
    "   1000  03-07-95  12:30   ratio58\n"
    "      0  03-07-95  12:30   empty\n"
    "   1000  03-07-95  12:30   minus0\n"
    "   1000  03-07-95  12:30   minus1\n"
    "     10  03-07-95  12:30   deflx\n"
    "     10  03-07-95  12:30   deflf\n"
    "     10  03-07-95  12:30   defls\n"
    "      7  03-07-95  12:30   unknown\n"
    "    200  03-07-95  12:30   secret\n"
    "      1  03-07-95  12:30   ctl^A^_x\n"
    "    100  03-07-95  12:30   shrunk\n"
    "    100  03-07-95  12:30   reduce1\n"
    "    100  03-07-95  12:30   reduce4\n"
    "    100  03-07-95  12:30   implode\n"
    "    100  03-07-95  12:30   token\n"
    "      5  12-31-00  23:59   y2k\n"
    "      5  01-02-07  00:00   y2107\n";

// Totals: 1000+0+1000+1000+30+7+200+1+500+10 = 3748 bytes, compressed
// 425+0+1002+1010+15+7+100+1+300+10 = 2870; (878000 + 1874) / 3748 = 234.
const std::string verbose_listing =
    " Length  Method   Size  Ratio   Date    Time   CRC-32     Name\n"
    " ------  ------   ----  -----   ----    ----   ------     ----\n" +
    verbose_lines +
    " ------          ------  ---                              -------\n"
    "   3748            2870  23%                              17     \n";

// The totals are the 3748 bytes and 17 members of the verbose form. The two heading lines are 32
// bytes each, and a test below cuts them off by that length.
const std::string short_listing =
    " Length    Date    Time    Name\n"
    " ------    ----    ----    ----\n" +
    short_lines +
    " ------                    -------\n"
    "   3748                    17     \n";

// Compares the whole output, so a change of a single space fails. Standard error must be empty as
// well: the unknown method and the members that grew bring no warning.
TEST_F(Listing, VerboseFormatByteForByte) {
    RunResult r = run_corvix({"-v", path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Archive:  " + path + "\n" + verbose_listing);
    EXPECT_EQ(r.err, "");
}

TEST_F(Listing, ShortFormatByteForByte) {
    RunResult r = run_corvix({"-l", path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Archive:  " + path + "\n" + short_listing);
    EXPECT_EQ(r.err, "");
}

// One q drops the "Archive:" line but keeps headings and totals; a second q leaves the member
// lines alone.
TEST_F(Listing, QuietLevels) {
    RunResult r = run_corvix({"-vq", path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, verbose_listing);
    r = run_corvix({"-lqq", path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, short_lines);
    r = run_corvix({"-vqq", path, "y*"});
    EXPECT_EQ(r.status, 0);
    // The two members matching "y*" are the last in the archive, so the tail of the expected lines
    // from y2k onward is exactly the selection. A member added after them would break this.
    EXPECT_EQ(r.out, verbose_lines.substr(verbose_lines.find("      5  Stored       5   0%  12-31-00")));
}

// A selection that lists nothing: the header and zero totals, RC_FIND.
TEST_F(Listing, NothingListedIsFind) {
    RunResult r = run_corvix({"-l", path, "nosuch"});
    EXPECT_EQ(r.status, 11);
    // The first 64 characters are the two heading lines, 32 bytes each with their newlines.
    EXPECT_EQ(r.out, "Archive:  " + path + "\n" + short_listing.substr(0, 64) +
                         " ------                    -------\n      0                    0      \n");
    EXPECT_EQ(r.err, "");
    // Excluding every member gives the same result as naming one that does not exist. With -qq
    // nothing is printed, so the exit status alone tells the caller.
    r = run_corvix({"-vqq", path, "-x", "*"});
    EXPECT_EQ(r.status, 11);
    EXPECT_EQ(r.out, "");
    r = run_corvix({"-v", path, "nosuch"});
    EXPECT_EQ(r.status, 11);
    // With both totals at zero the ratio must come out as 0%, without a division by the zero
    // length.
    EXPECT_NE(r.out.find(" ------          ------  ---                              -------\n"
                         "      0               0   0%                              0      \n"),
              std::string::npos)
        << r.out;
}

// Under -L a name from host 0 is lowered and marked with a caret, while one from host 3 keeps its
// case and gets a blank in the mark's column. The headings change to explain the mark.
TEST(ListingMembers, LowercaseHeaderAndMark) {
    TempDir dir;
    ZipBuilder zb;
    zb.add("DOS/README.TXT", "abc").made_by_host = 0;
    zb.add("Unix/File.TXT", "abcd").made_by_host = 3;
    // The label is also listed without its dot: VOLUMENA.ME appears as VOLUMENAME.
    ZipMember &label = zb.add("VOLUMENA.ME", "");
    label.external_attributes = 0x08;  // a volume label: never lower-cased
    const std::string path = zb.write(dir.file("case.zip"));
    RunResult r = run_corvix({"-lL", path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Archive:  " + path + "\n"
                     " Length    Date    Time    Name (\"^\" ==> case\n"
                     " ------    ----    ----    ----   conversion)\n"
                     "      3  03-07-95  12:30  ^dos/readme.txt\n"
                     "      4  03-07-95  12:30   Unix/File.TXT\n"
                     "      0  03-07-95  12:30   VOLUMENAME\n"
                     " ------                    -------\n"
                     "      7                    3      \n");
    // The pattern is in lower case although the stored name is in capitals, so a selection under
    // -L has to accept the converted spelling. 352441c2 is the CRC-32 of "abc".
    r = run_corvix({"-vqL", path, "dos/*"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              " Length  Method   Size  Ratio   Date    Time   CRC-32     Name (\"^\" ==> case\n"
              " ------  ------   ----  -----   ----    ----   ------     ----   conversion)\n"
              "      3  Stored       3   0%  03-07-95  12:30  352441c2  ^dos/readme.txt\n"
              " ------          ------  ---                              -------\n"
              "      3               3   0%                              1      \n");
}

TEST(ListingMembers, FileCommentsShownUnlessQuiet) {
    TempDir dir;
    ZipBuilder zb;
    // The carriage return must vanish from the listing, and a comment without a final newline must
    // get one, or the next member's line would join it.
    zb.add("a", "1").comment = "first\r\ncomment";
    zb.add("b", "22");
    zb.add("c", "333").comment = "third";
    const std::string path = zb.write(dir.file("comments.zip"));
    RunResult r = run_corvix({"-l", path, "-x", "b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Archive:  " + path + "\n"
                     " Length    Date    Time    Name\n"
                     " ------    ----    ----    ----\n"
                     "      1  03-07-95  12:30   a\n"
                     "first\ncomment\n"
                     "      3  03-07-95  12:30   c\n"
                     "third\n"
                     " ------                    -------\n"
                     "      4                    2      \n");
    // Selects the same two members as the run above, so the missing comments are due to the added
    // q alone.
    r = run_corvix({"-lq", path, "[ac]"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, " Length    Date    Time    Name\n"
                     " ------    ----    ----    ----\n"
                     "      1  03-07-95  12:30   a\n"
                     "      3  03-07-95  12:30   c\n"
                     " ------                    -------\n"
                     "      4                    2      \n");
}

TEST(ListingMembers, ExtendedAttributeTotals) {
    TempDir dir;
    struct Row {
        std::vector<std::string> extras;  // central extra field of each member
        std::string line;                 // after the totals
    };
    // The rows cover the singular wording, a sum of 300 + 200 = 500 that counts two of three
    // members, and three cases without a line. The cut block keeps 3 of its 4 size bytes. The
    // block with the other ID also carries 300, and its explicit length of 8 is needed because the
    // bytes include zeros.
    const std::vector<Row> rows = {
        {{ea_block(300)}, "\n1 file has 300 bytes of EA's attached.\n"},
        {{ea_block(300), "", ea_block(200, 8)}, "\n2 files have a total of 500 bytes of EA's attached.\n"},
        {{ea_block(300).substr(0, 7)}, ""},                       // too short to hold a size
        {{std::string("\x0a\x00\x04\x00\x2c\x01\x00\x00", 8)}, ""},  // another block ID
        {{ea_block(0)}, ""},
    };
    for (const Row &row : rows) {
        ZipBuilder zb;
        for (size_t i = 0; i < row.extras.size(); ++i)
            zb.add("m" + std::to_string(i), "").central_extra = row.extras[i];
        const std::string path = zb.write(dir.file("ea.zip"));
        RunResult r = run_corvix({"-lq", path});
        // A damaged or foreign extra field is passed over: it neither fails the listing nor adds a
        // warning result.
        EXPECT_EQ(r.status, 0);
        const std::string totals = " ------                    -------\n      0                    " +
                                   std::to_string(row.extras.size()) + "      \n";
        // The members are empty, so the length total is 0 and only the count varies. Everything
        // after the totals is compared, so an empty expected line means that the output ends
        // there.
        const size_t at = r.out.find(totals);
        ASSERT_NE(at, std::string::npos) << r.out;
        EXPECT_EQ(r.out.substr(at + totals.size()), row.line);
    }
    // -qq drops the line together with the totals.
    ZipBuilder zb;
    zb.add("m", "").central_extra = ea_block(300);
    RunResult r = run_corvix({"-lqq", zb.write(dir.file("ea2.zip"))});
    EXPECT_EQ(r.out, "      0  03-07-95  12:30   m\n");
}

TEST(ListingMembers, DirectoryEndsEarlyOrLate) {
    TempDir dir;
    // The end record counts one member of two (as a count that wrapped
    // at 65,536 does): the headers that stand before the directory's end
    // are all listed, and the totals count them.
    ZipBuilder early;
    early.add("a", "1");
    early.add("b", "2");
    early.total_entries = 1;
    std::string path = early.write(dir.file("early.zip"));
    RunResult r = run_corvix({"-lq", path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, " Length    Date    Time    Name\n ------    ----    ----    ----\n"
                     "      1  03-07-95  12:30   a\n      1  03-07-95  12:30   b\n"
                     " ------                    -------\n      2                    2      \n");
    EXPECT_EQ(r.err, "");
    // A pattern without a match gives 11 here too: the wrong count does not turn into an error of
    // its own.
    r = run_corvix({"-lq", path, "zz"});
    EXPECT_EQ(r.status, 11);

    // The end record counts three: the third header is missing.
    ZipBuilder late;
    late.add("a", "1");
    late.add("b", "2");
    late.total_entries = 3;
    path = late.write(dir.file("late.zip"));
    r = run_corvix({"-lq", path});
    // The two members found are still listed, but the run stops before the totals and returns 3.
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, " Length    Date    Time    Name\n ------    ----    ----    ----\n"
                     "      1  03-07-95  12:30   a\n      1  03-07-95  12:30   b\n");
    // File numbers count from zero, so after members 0 and 1 the missing third header is #2.
    EXPECT_EQ(r.err, "error:  expected central file header signature not found (file #2).\n" + hint);
}

// Only the first 260 of 300 name bytes are kept. The other 40 must still be skipped, or the
// headers after it would be read from the wrong place; the correct lines for the next two members
// and the total of 1 + 2 + 3 = 6 show that they are. An empty name is listed as a line ending in
// blanks.
TEST(ListingMembers, LongAndEmptyNames) {
    TempDir dir;
    ZipBuilder zb;
    const std::string long_name(300, 'n');
    zb.add(long_name, "1");
    zb.add("", "22");
    zb.add("after", "333");
    const std::string path = zb.write(dir.file("names.zip"));
    RunResult r = run_corvix({"-lq", path});
    EXPECT_EQ(r.status, 1);  // the truncation warning
    EXPECT_EQ(r.out, " Length    Date    Time    Name\n ------    ----    ----    ----\n"
                     "      1  03-07-95  12:30   " + long_name.substr(0, 260) + "\n"
                     "      2  03-07-95  12:30   \n"
                     "      3  03-07-95  12:30   after\n"
                     " ------                    -------\n"
                     "      6                    3      \n");
    // There is one warning for the long name, repeating it as shortened, and none for the empty
    // one.
    EXPECT_EQ(r.err, "warning:  filename too long--truncating.\n[ " + long_name.substr(0, 260) + " ]\n");
}

}  // namespace
