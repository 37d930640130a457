// bzip2 members (method 12) through the whole program: data written by
// Python's zipfile and by 7-Zip is tested, printed, extracted and listed;
// damaged data is reported as damaged deflate data is.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"
#include "sample_data.h"
#include "zip_builder.h"
#include "zip_reader.h"

namespace corvix_test {
namespace {

bool have(const char *probe) { return std::system(probe) == 0; }

struct Source {
    const char *name;
    std::string data;
};

std::vector<Source> sources() {
    std::string runs;
    for (unsigned len = 1; len < 700; len += 3) runs.append(len, static_cast<char>('A' + len % 26));
    return {
        {"empty.txt", ""},
        {"small.txt", "a small member\n"},
        {"text.txt", text_data(700000, 1)},  // several blocks at level 1 or 2
        {"noise.bin", random_bytes(150000, 2)},
        {"runs.bin", runs + std::string(100000, '\0')},
    };
}

struct Maker {
    const char *label;
    const char *probe;    // a command that succeeds when the maker is here
    std::string command;  // run in the folder of the sources: makes ../made.zip
};

// The members' data as each maker wrote it, in an archive of the tests'
// own: the headers' other fields (the version needed among them) are not
// what these tests are about.
TEST(Bzip2Members, DataWrittenByPythonAnd7ZipDecodes) {
    std::string names;
    for (const Source &s : sources()) names += std::string(" ") + s.name;
    const Maker makers[] = {
        {"Python's zipfile, level 9", "python3 -c 'import zipfile, bz2' >/dev/null 2>&1",
         "python3 -c 'import sys, zipfile\n"
         "with zipfile.ZipFile(\"../made.zip\", \"w\", zipfile.ZIP_BZIP2, compresslevel=9) as z:\n"
         "    for n in sys.argv[1:]: z.write(n)' " + names},
        {"Python's zipfile, level 1", "python3 -c 'import zipfile, bz2' >/dev/null 2>&1",
         "python3 -c 'import sys, zipfile\n"
         "with zipfile.ZipFile(\"../made.zip\", \"w\", zipfile.ZIP_BZIP2, compresslevel=1) as z:\n"
         "    for n in sys.argv[1:]: z.write(n)' " + names},
        {"7-Zip", "7zz i >/dev/null 2>&1", "7zz a -tzip -mm=BZip2 ../made.zip" + names + " >/dev/null"},
        {"7-Zip, 100k blocks, two threads", "7zz i >/dev/null 2>&1",
         "7zz a -tzip -mm=BZip2 -mx=1 -mmt=2 ../made.zip" + names + " >/dev/null"},
    };
    int made = 0;
    for (const Maker &maker : makers) {
        SCOPED_TRACE(maker.label);
        if (!have(maker.probe)) continue;
        TempDir dir;
        ASSERT_EQ(std::system(("mkdir '" + dir.file("in") + "'").c_str()), 0);
        for (const Source &s : sources()) write_file(dir.file("in/") + s.name, s.data);
        ASSERT_EQ(std::system(("cd '" + dir.file("in") + "' && " + maker.command).c_str()), 0);
        ZipBuilder zb;
        int bzip2_members = 0;
        for (const ZipEntry &e : zip_entries(read_whole_file(dir.file("made.zip")))) {
            const std::string data = read_whole_file(dir.file("in/") + e.name);
            ZipMember &m = zb.add(e.name, data, e.method);
            m.compressed = e.data;
            bzip2_members += e.method == 12;
        }
        // 7-Zip stores what does not shrink.
        EXPECT_GE(bzip2_members, 2);
        const std::string zip = zb.write(dir.file("z.zip"));
        ++made;

        RunResult t = run_corvix({"-t", zip});
        EXPECT_EQ(t.status, 0) << t.out << t.err;
        EXPECT_NE(t.out.find("    testing: text.txt                 OK\n"), std::string::npos) << t.out;
        EXPECT_NE(t.out.find("No errors detected"), std::string::npos);
        RunResult x = run_corvix({zip, "-d", dir.file("out")});
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_NE(x.out.find("\n bunzipping: " + dir.file("out/text.txt") + "  \n"), std::string::npos) << x.out;
        for (const Source &s : sources()) {
            SCOPED_TRACE(s.name);
            EXPECT_TRUE(read_file(dir.file("out/") + s.name) == s.data);
            RunResult p = run_corvix({"-p", zip, s.name});
            EXPECT_TRUE(p.out == s.data);
        }
        RunResult v = run_corvix({"-v", zip, "text.txt"});
        EXPECT_NE(v.out.find("\n 700000  BZip2  "), std::string::npos) << v.out;
    }
    if (made == 0) GTEST_SKIP() << "neither python3 nor 7zz is installed";
}

// Damaged bzip2 data gets the message and result of damaged deflate data;
// the members after it are still tested.
TEST(Bzip2Members, DamagedDataIsReportedAsForDeflate) {
    const std::string data = text_data(300000, 3);
    const std::string stream = bzip2_stream(data, 1);
    struct Damage {
        const char *label;
        std::string stream;
    };
    std::string flipped = stream;
    flipped[stream.size() / 2] = static_cast<char>(flipped[stream.size() / 2] ^ 0x10);
    std::string crc = stream;
    crc[10] = static_cast<char>(crc[10] ^ 1);  // the first block's CRC
    const Damage damages[] = {
        {"a flipped bit", flipped},
        {"a block CRC", crc},
        {"cut at 50%", stream.substr(0, stream.size() / 2)},
        {"cut before the stream CRC", stream.substr(0, stream.size() - 3)},
        {"no stream at all", "BZh"},
    };
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.label);
        TempDir dir;
        ZipBuilder zb;
        zb.add("bad.txt", data, 12).compressed = d.stream;
        zb.add("good.txt", data, 12).compressed = stream;
        zb.add("deflated.txt", data, 8);
        const std::string zip = zb.write(dir.file("z.zip"));
        RunResult t = run_corvix({"-t", zip});
        EXPECT_EQ(t.status, 2);
        // The progress line stays open: the message on standard error ends it.
        EXPECT_NE(t.out.find("    testing: bad.txt                     testing: good.txt "), std::string::npos)
            << t.out;
        EXPECT_NE(t.err.find("  error:  invalid compressed data to bunzip2\n"), std::string::npos) << t.err;
        EXPECT_NE(t.out.find("    testing: good.txt                 OK\n"), std::string::npos) << t.out;
        EXPECT_NE(t.out.find("    testing: deflated.txt             OK\n"), std::string::npos) << t.out;
        RunResult q = run_corvix({"-tq", zip});
        EXPECT_EQ(q.status, 2);
        EXPECT_NE(q.err.find("  error:  invalid compressed data to bunzip2 bad.txt\n"), std::string::npos) << q.err;
        RunResult x = run_corvix({"-o", zip, "-d", dir.file("out")});
        EXPECT_EQ(x.status, 2);
        EXPECT_TRUE(read_file(dir.file("out/good.txt")) == data);
    }
}

}  // namespace
}  // namespace corvix_test
