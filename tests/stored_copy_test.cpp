// Stored members large enough to be read straight from the file in whole
// input blocks: every size and start offset around the block boundaries
// comes out byte for byte, to files, to the pipe and under -t, also when the
// archive ends inside the member and when lines ends are converted.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "zip_builder.h"

namespace {

using namespace corvix_test;

std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

TEST(StoredCopy, LargeMembersAtEveryBlockPhase) {
    TempDir dir;
    ZipBuilder zb;
    std::string all;
    // Sizes around the input block (8192) and the direct read (262144);
    // names of different lengths move each member's start within a block.
    const size_t sizes[] = {8191, 8192, 8193, 16384 + 5, 262143, 262144, 262145, 600000, 3, 1 << 20};
    int k = 0;
    for (size_t n : sizes) {
        const std::string name = std::string(static_cast<size_t>(k % 7) + 1, 'n') + std::to_string(k);
        const std::string data = pattern(n, static_cast<unsigned>(k));
        zb.add(name, data);
        all += data;
        ++k;
    }
    const std::string zip = zb.write(dir.file("s.zip"));

    RunResult t = run_corvix({"-tqq", zip});
    EXPECT_EQ(t.status, 0) << t.err;

    RunResult p = run_corvix({"-p", zip});
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_TRUE(p.out == all) << "pipe output differs";

    const std::string out = dir.file("out");
    RunResult x = run_corvix({"-qq", zip, "-d", out});
    EXPECT_EQ(x.status, 0) << x.err;
    for (size_t i = 0; i < zb.members.size(); ++i)
        EXPECT_TRUE(read_file(out + "/" + zb.members[i].name) == zb.members[i].data) << zb.members[i].name;
}

TEST(StoredCopy, ArchiveEndingInsideALargeMember) {
    TempDir dir;
    // The last member claims more bytes than the file has: the copy runs on
    // through the central directory to the end of the file, whatever the
    // phase of the blocks there, and the member is then the wrong length.
    for (size_t n : {size_t{300000}, size_t{8192 * 20 + 100}}) {
        ZipBuilder zb;
        zb.add("head", "x");
        const std::string data = pattern(n, 3);
        ZipMember &big = zb.add("big", data);
        big.csize = static_cast<uint32_t>(n + 700000);
        big.ucsize = static_cast<uint32_t>(n + 700000);
        ZipLayout layout;
        const std::string archive = zb.build(&layout);
        const std::string zip = dir.file("long" + std::to_string(n) + ".zip");
        write_file(zip, archive);
        const size_t data_start = layout.local_offsets[1] + 30 + 3;
        RunResult r = run_corvix({"-p", zip, "big"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out.size(), archive.size() - data_start);
        EXPECT_TRUE(r.out == archive.substr(data_start)) << "pipe output differs for " << n;
        EXPECT_NE(r.err.find(" bad length " + std::to_string(archive.size() - data_start)), std::string::npos)
            << r.err;
        RunResult t = run_corvix({"-tqq", zip, "big"});
        EXPECT_NE(t.status, 0);
    }
}

TEST(StoredCopy, LineEndConversionOfALargeMember) {
    TempDir dir;
    std::string text;
    for (int i = 0; text.size() < 400000; ++i) text += "line " + std::to_string(i) + (i % 3 ? "\n" : "\r\n");
    ZipBuilder zb;
    zb.add("t.txt", text).internal_attributes = 1;
    const std::string zip = zb.write(dir.file("t.zip"));
    std::string expected;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') continue;
        if (text[i] == '\n') expected += '\r';
        expected += text[i];
    }
    RunResult p = run_corvix({"-p", "-a", zip});
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_TRUE(p.out == expected);
}

}  // namespace
