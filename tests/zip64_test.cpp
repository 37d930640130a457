// Archives past the classic records' limits: Zip64 end records and extra
// fields, offsets beyond 4 GiB, and member counts that wrapped at 65,536.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "harness.h"
#include "zip_builder.h"

namespace corvix_test {
namespace {

// Members with every size and offset in Zip64 fields, behind a Zip64 end
// record, as Python's zipfile and 7-Zip write them for large members.
ZipBuilder zip64_archive() {
    ZipBuilder zb;
    zb.zip64 = true;
    ZipMember &a = zb.add("alpha.txt", std::string(5000, 'a'), 8);
    a.zip64 = true;
    // Version 45 (4.5) is the one the ZIP format assigns to Zip64; the last member keeps the
    // classic fields, so both forms meet in one central directory.
    a.needed_version = 45;
    ZipMember &b = zb.add("beta.txt", "stored beta\n");
    b.zip64 = true;
    b.needed_version = 45;
    zb.add("plain.txt", "no zip64 fields here\n");
    return zb;
}

struct Zip64Row {
    const char *label;
    ZipBuilder archive;
};

TEST(Zip64, RecordsAndFieldsAreReadForEveryMode) {
    ZipBuilder prefixed = zip64_archive();
    prefixed.prefix = std::string(100, 'x');  // a self-extractor's stub in front
    ZipBuilder end_only;                      // only the end record is Zip64
    end_only.zip64 = true;
    end_only.add("alpha.txt", std::string(5000, 'a'), 8);
    end_only.add("beta.txt", "stored beta\n");
    end_only.add("plain.txt", "no zip64 fields here\n");
    const Zip64Row rows[] = {
        {"fields and end record", zip64_archive()},
        {"stub in front", prefixed},
        {"end record only", end_only},
    };
    for (const Zip64Row &row : rows) {
        SCOPED_TRACE(row.label);
        TempDir dir;
        const std::string zip = row.archive.write(dir.file("z.zip"));
        RunResult t = run_corvix({"-tqq", zip});
        // An archive with a stub in front is still read in full, but the stub counts as a warning:
        // status 1 instead of 0.
        EXPECT_EQ(t.status, row.archive.prefix.empty() ? 0 : 1) << t.err;
        RunResult p = run_corvix({"-p", zip, "alpha.txt", "beta.txt", "plain.txt"});
        EXPECT_TRUE(p.out == std::string(5000, 'a') + "stored beta\nno zip64 fields here\n");
        RunResult l = run_corvix({"-lqq", zip});
        // With -qq the heading and the totals are left out, so the whole output is these three
        // rows; 12 and 21 are the byte counts of the two short texts, newline included.
        EXPECT_EQ(l.out,
                  "   5000  03-07-95  12:30   alpha.txt\n"
                  "     12  03-07-95  12:30   beta.txt\n"
                  "     21  03-07-95  12:30   plain.txt\n");
        EXPECT_EQ(l.status, row.archive.prefix.empty() ? 0 : 1);
        RunResult x = run_corvix({"-qq", zip, "-d", dir.file("out")});
        EXPECT_TRUE(read_file(dir.file("out/alpha.txt")) == std::string(5000, 'a'));
        EXPECT_EQ(read_file(dir.file("out/beta.txt")), "stored beta\n");
        EXPECT_EQ(read_file(dir.file("out/plain.txt")), "no zip64 fields here\n");
    }
}

TEST(Zip64, ListingShowsSizesPastFourGiB) {
    TempDir dir;
    ZipBuilder zb;
    ZipMember &big = zb.add("huge.bin", "", 8);
    // A complete, empty deflate stream: one final fixed-Huffman block of 3 header bits and a 7-bit
    // end code, 10 bits in 2 bytes. The length is passed because the second byte is null, which
    // would end a C string.
    big.compressed = std::string("\x03\x00", 2);
    big.zip64 = true;
    big.needed_version = 45;
    // This needs 33 bits, so a 32-bit size field cannot hold it; cut to 32 bits it would read
    // 1073741824.
    big.zip64_ucsize = 5368709120ull;  // 5 GiB
    big.zip64_csize = 2;
    zb.add("small", "12345");
    const std::string zip = zb.write(dir.file("big.zip"));
    RunResult l = run_corvix({"-l", zip});
    // The ten-digit size widens its row instead of being cut, and the total is summed past 32
    // bits: 5368709120 + 5 = 5368709125.
    EXPECT_EQ(l.out, "Archive:  " + zip +
                         "\n Length    Date    Time    Name\n ------    ----    ----    ----\n"
                         "5368709120  03-07-95  12:30   huge.bin\n"
                         "      5  03-07-95  12:30   small\n"
                         " ------                    -------\n"
                         "5368709125                    2      \n");
    EXPECT_EQ(l.status, 0);
    RunResult v = run_corvix({"-vqq", zip, "huge.bin"});
    EXPECT_NE(v.out.find("5368709120  Defl:N       2  100%"), std::string::npos) << v.out;
    // The declared size is not there: the member fails, nothing says OK.
    RunResult t = run_corvix({"-tqq", zip});
    EXPECT_NE(t.status, 0);
    EXPECT_NE(t.err.find("huge.bin"), std::string::npos) << t.err;
}

// An archive whose members really stand past 4 GiB: the hole in front of
// them takes no room on a file system with sparse files.
TEST(Zip64, OffsetsPastFourGiB) {
    TempDir dir;
    ZipBuilder zb;
    zb.zip64 = true;
    // Just past 4 GiB, so the member's offset does not fit 32 bits; cut to them, 4294968296 would
    // become 1000 and point into the hole.
    zb.virtual_prefix = 4294967296ull + 1000;
    ZipMember &m = zb.add("far.txt", "far away\n", 8);
    m.zip64 = true;
    m.needed_version = 45;
    // Only the writing is inside the try: a file system that cannot hold the file skips the test,
    // while a failure of corvix still fails it.
    try {
        zb.write(dir.file("far.zip"));
    } catch (const std::exception &e) {
        GTEST_SKIP() << "no sparse 4 GiB file here: " << e.what();
    }
    RunResult t = run_corvix({"-tqq", dir.file("far.zip")});
    // Unlike the stub in the first test, the hole brings no warning: status 0.
    EXPECT_EQ(t.status, 0) << t.err;
    RunResult p = run_corvix({"-p", dir.file("far.zip")});
    EXPECT_EQ(p.out, "far away\n");
    EXPECT_EQ(p.err, "");
}

// The 16-bit count of the end record wrapped: 70,000 members, 4,464 counted.
TEST(Zip64, WrappedMemberCountReadsEveryEntry) {
    TempDir dir;
    ZipBuilder zb;
    // Every thousandth member holds one byte, from m0 to m69000: 70 bytes in all, the total the
    // listing must show. A reader that stopped at the wrapped count would miss m69999 and get both
    // totals wrong.
    for (int i = 0; i < 70000; ++i) zb.add("m" + std::to_string(i), i % 1000 == 0 ? "x" : "");
    const std::string zip = zb.write(dir.file("many.zip"));
    RunResult l = run_corvix({"-l", zip});
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(l.err, "");
    EXPECT_NE(l.out.find("      0  03-07-95  12:30   m69999\n"), std::string::npos);
    EXPECT_NE(l.out.find(" ------                    -------\n     70                    70000  \n"),
              std::string::npos);
    // The ? stands for exactly one character, so m6999? takes m69990 to m69999; with m69000 that
    // makes the 11 files of the summary line.
    RunResult t = run_corvix({"-t", zip, "m6999?", "m69000"});
    EXPECT_EQ(t.err, "");
    EXPECT_NE(t.out.find("    testing: m69000                   OK\n"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("No errors detected in " + zip + " for the 11 files tested.\n"), std::string::npos);
    EXPECT_EQ(t.status, 0);
}

bool have_python() { return std::system("python3 -c 'import zipfile' >/dev/null 2>&1") == 0; }

// Python's zipfile writes Zip64 records past 65,535 members and for
// members forced to them: an independent maker of both.
TEST(Zip64, ArchivesMadeByPython) {
    if (!have_python()) GTEST_SKIP() << "python3 is not installed";
    TempDir dir;
    // The 66,000 empty members alone pass 65,535, and force_zip64 gives the small last member
    // Zip64 fields. Compression is switched on after the loop, so only that last one is deflated.
    const std::string script =
        "import io, zipfile, sys\n"
        "b = io.BytesIO()\n"
        "with zipfile.ZipFile(b, 'w') as z:\n"
        "    for i in range(66000):\n"
        "        z.writestr('d/f%05d' % i, '')\n"
        "    z.compression = zipfile.ZIP_DEFLATED\n"
        "    with z.open('forced.txt', 'w', force_zip64=True) as f:\n"
        "        f.write(b'forced zip64 data\\n' * 100)\n"
        "open(sys.argv[1], 'wb').write(b.getvalue())\n";
    write_file(dir.file("make.py"), script);
    ASSERT_EQ(std::system(("python3 " + dir.file("make.py") + " " + dir.file("py.zip")).c_str()), 0);
    // forced.txt is 18 bytes x 100 = 1800. d/f65999 stands beyond the 16-bit range, so a reader
    // holding to 65,535 entries would miss it.
    RunResult l = run_corvix({"-lqq", dir.file("py.zip"), "forced.txt", "d/f65999"});
    EXPECT_NE(l.out.find("   1800  "), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("d/f65999\n"), std::string::npos) << l.out;
    RunResult t = run_corvix({"-tqq", dir.file("py.zip")});
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.err, "");
    RunResult p = run_corvix({"-p", dir.file("py.zip"), "forced.txt"});
    std::string expected;
    for (int i = 0; i < 100; ++i) expected += "forced zip64 data\n";
    EXPECT_EQ(p.out, expected);
}

}  // namespace
}  // namespace corvix_test
