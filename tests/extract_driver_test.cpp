// The extraction driver through the command line: selection, skip
// messages, summaries, result codes, offsets, CRC checks, piping and text
// conversion.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "harness.h"
#include "zip_builder.h"

using namespace corvix_test;

namespace {

// A progress line as the driver prints it: the method word, the name, the
// text mark and the line end.
std::string progress(const char *word, const std::string &name, const char *mark = "", const char *end = "") {
    char line[400];
    std::snprintf(line, sizeof line, "%8sing: %-22s  %s%s", word, name.c_str(), mark, end);
    return line;
}
std::string progress_line(const std::string &name) { return progress("test", name); }

std::string numbered(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "m%03d", i);
    return name;
}

// Line ends as -a converts them, over the whole member at once.
std::string to_crlf(const std::string &data) {
    std::string out;
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '\r') {
            out += "\r\n";
            if (i + 1 < data.size() && data[i + 1] == '\n') ++i;
        } else if (data[i] == '\n') {
            out += "\r\n";
        } else {
            out += data[i];
        }
    }
    return out;
}

}  // namespace

TEST(ExtractDriver, BlocksOf64NumberMembersAcrossBlocks) {
    TempDir dir;
    ZipBuilder zb;
    for (int i = 0; i < 130; ++i) zb.add(numbered(i), "data " + numbered(i));
    ZipLayout layout;
    zb.build(&layout);
    // Member 70 points into member 3's data; member 129 points past the end.
    zb.members[70].local_offset = static_cast<uint32_t>(layout.local_offsets[3] + 30 + 4);
    zb.members[129].local_offset = 0x7FFFFF00u;
    const std::string zip = zb.write(dir.file("blocks.zip"), &layout);
    RunResult r = run_corvix({"-t", "-qq", zip});
    const std::string expected_err = "file #70:  bad zipfile offset (local header sig):  " +
                                     std::to_string(layout.local_offsets[3] + 34) + "\n" +
                                     "file #129:  bad zipfile offset (lseek):  " +
                                     std::to_string(0x7FFFFF00u - 0x7FFFFF00u % 8192) + "\n";
    EXPECT_EQ(r.err, expected_err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 3);  // the later outcome replaces the earlier RC_ERR

    // Every other member is tested: 128 OK lines across the three blocks.
    RunResult v = run_corvix({"-t", zip});
    size_t oks = 0;
    for (size_t p = v.out.find(" OK\n"); p != std::string::npos; p = v.out.find(" OK\n", p + 1)) ++oks;
    EXPECT_EQ(oks, 128u);
    EXPECT_NE(v.out.find(progress_line("m128") + " OK\n"), std::string::npos);
}

struct SkipRow {
    const char *label;
    uint16_t method;
    uint8_t needed_version;
    uint8_t needed_host;
    uint16_t flags;
    const char *message;
};

TEST(ExtractDriver, UnsupportedMembersAreSkippedWithTheirReason) {
    const SkipRow rows[] = {
        {"method", 98, 20, 0, 0, "   skipping: odd                     compression method 98\n"},
        {"method 7", 7, 20, 0, 0, "   skipping: odd                     compression method 7\n"},
        {"version", 0, 64, 0, 0, "   skipping: odd                     need PK compat. v6.4 (can do v6.3)\n"},
        {"vms version", 0, 43, 2, 0, "   skipping: odd                     need VMS compat. v4.3 (can do v4.2)\n"},
        // No password given, and no terminal to ask (the harness gives none).
        {"encrypted", 0, 20, 0, 1, "   skipping: odd                     encrypted (no password given)\n"},
        // PKWARE's strong encryption is refused before its version is looked at.
        {"strong encryption", 0, 62, 0, 0x41,
         "   skipping: odd                     strong encryption (not supported)\n"},
        // Without its AES field a method-99 member is of no method known here.
        {"AES field missing", 99, 20, 0, 1, "   skipping: odd                     compression method 99\n"},
    };
    for (const SkipRow &row : rows) {
        SCOPED_TRACE(row.label);
        TempDir dir;
        ZipBuilder zb;
        zb.add("good", "fine");
        ZipMember &m = zb.add("odd", "payload");
        m.method = row.method;
        m.compressed = "payload";
        m.needed_version = row.needed_version;
        m.needed_host = row.needed_host;
        m.flags = row.flags;
        const std::string zip = zb.write(dir.file("s.zip"));
        RunResult r = run_corvix({"-t", zip});
        EXPECT_EQ(r.err, row.message);
        EXPECT_EQ(r.out, "Archive:  " + zip + "\n" + progress_line("good") + " OK\n" +
                             "No errors detected in " + zip + " for the 1 file tested.\n" +
                             "1 file skipped because of unsupported compression or encoding.\n");
        EXPECT_EQ(r.status, 1);
        // -q drops the skip message but not the count.
        RunResult q = run_corvix({"-tq", zip});
        EXPECT_EQ(q.err, "");
        EXPECT_EQ(q.status, 1);
    }
}

TEST(ExtractDriver, VmsMembersAskBeforeExtraction) {
    TempDir dir;
    ZipBuilder zb;
    ZipMember &m = zb.add("vms.txt", "from vms");
    m.needed_host = 2;
    const std::string zip = zb.write(dir.file("v.zip"));
    struct Row {
        const char *reply;
        std::string out;
        int status;
    } rows[] = {{"y\n", "from vms", 0}, {"Y\n", "from vms", 0}, {"n\n", "", 11}, {"", "", 11}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.reply);
        RunOptions opt;
        opt.stdin_data = row.reply;
        RunResult r = run_corvix({"-p", zip}, opt);
        EXPECT_EQ(r.err, "\nvms.txt:  stored in VMS format.  Extract anyway? (y/n) ");
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.status, row.status);
    }
    // Testing never asks.
    RunResult t = run_corvix({"-tqq", zip});
    EXPECT_EQ(t.err, "");
    EXPECT_EQ(t.status, 0);
}

TEST(ExtractDriver, TestSummariesAndResults) {
    TempDir dir;
    ZipBuilder zb;
    zb.add("a.txt", "alpha");
    zb.add("b.txt", "beta");
    zb.add("c.bin", "gamma");
    const std::string zip = zb.write(dir.file("t.zip"));
    struct Row {
        std::vector<std::string> args;
        std::string summary;
        std::string err;
        int status;
    } rows[] = {
        {{"-t", zip}, "No errors detected in compressed data of " + zip + ".\n", "", 0},
        {{"-t", zip, "*.txt"}, "No errors detected in " + zip + " for the 2 files tested.\n", "", 0},
        {{"-t", zip, "a.txt"}, "No errors detected in " + zip + " for the 1 file tested.\n", "", 0},
        {{"-t", zip, "*.txt", "-x", "b*"}, "No errors detected in " + zip + " for the 1 file tested.\n", "", 0},
        {{"-t", zip, "nothing"}, "Caution:  zero files tested in " + zip + ".\n",
         "caution: filename not matched:  nothing\n", 11},
        {{"-t", zip, "a.txt", "x.txt", "-x", "q", "c*"}, "No errors detected in " + zip + " for the 1 file tested.\n",
         "caution: filename not matched:  x.txt\ncaution: excluded filename not matched:  q\n"
         "caution: excluded filename not matched:  c*\n",
         0},
        {{"-tqq", zip, "nothing"}, "", "caution: filename not matched:  nothing\n", 11},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.args[row.args.size() - 1]);
        RunResult r = run_corvix(row.args);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.err, row.err);
        const size_t at = r.out.size() >= row.summary.size() ? r.out.size() - row.summary.size() : 0;
        EXPECT_EQ(r.out.substr(at), row.summary);
    }
}

TEST(ExtractDriver, BadCrcIsReportedAndRaisesTheResult) {
    TempDir dir;
    ZipBuilder zb;
    zb.add("good.txt", "good data");
    zb.add("bad.txt", "bad data").crc = 0x12345678;
    const std::string zip = zb.write(dir.file("crc.zip"));
    const std::string actual = [] {
        char b[16];
        std::snprintf(b, sizeof b, "%08x", crc32_of("bad data"));
        return std::string(b);
    }();
    RunResult r = run_corvix({"-t", zip});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, " bad CRC " + actual + "  (should be 12345678)\n");
    EXPECT_EQ(r.out, "Archive:  " + zip + "\n" + progress_line("good.txt") + " OK\n" +
                         progress_line("bad.txt") + "At least one error was detected in " + zip + ".\n");
    RunResult q = run_corvix({"-tq", zip});
    EXPECT_EQ(q.err, "bad.txt                 bad CRC " + actual + "  (should be 12345678)\n");
    EXPECT_EQ(q.status, 2);
}

TEST(ExtractDriver, DataDescriptorMembersUseTheCentralCrcAndSize) {
    TempDir dir;
    ZipBuilder zb;
    zb.add("dd.txt", "described later").data_descriptor = true;
    zb.add("after.txt", "next member");
    const std::string zip = zb.write(dir.file("dd.zip"));
    RunResult r = run_corvix({"-p", zip});
    EXPECT_EQ(r.out, "described laternext member");
    EXPECT_EQ(r.status, 0);
    // A wrong central CRC is caught although the local one is zero.
    ZipBuilder bad = zb;
    bad.members[0].crc = 1;
    bad.members[0].local_crc = 0;
    RunResult b = run_corvix({"-tqq", bad.write(dir.file("dd-bad.zip"))});
    EXPECT_EQ(b.status, 2);
}

TEST(ExtractDriver, FirstMemberOffsetIsRecompensated) {
    TempDir dir;
    ZipBuilder zb;
    zb.prefix = std::string(1000, 'x');
    // The first member's data is long enough that the uncompensated offset
    // lands inside it rather than past the end of the file.
    zb.add("one.txt", std::string(3000, '1'));
    zb.add("two.txt", "second");
    ZipLayout layout;
    zb.build(&layout);
    // The local offsets already count the prefix; the directory's do not.
    for (size_t i = 0; i < zb.members.size(); ++i)
        zb.members[i].local_offset = static_cast<uint32_t>(layout.local_offsets[i]);
    const std::string zip = zb.write(dir.file("rc.zip"));
    RunResult r = run_corvix({"-p", zip});
    EXPECT_EQ(r.out, std::string(3000, '1') + "second");
    EXPECT_EQ(r.err, "warning [" + zip + "]:  extra 1000 bytes at beginning or within zipfile\n" +
                         "  (attempting to process anyway)\n" + "file #0:  bad zipfile offset (local header sig):  " +
                         std::to_string(layout.local_offsets[0] + 1000) + "\n  (attempting to re-compensate)\n");
    EXPECT_EQ(r.status, 2);
}

TEST(ExtractDriver, CentralDirectoryDamage) {
    TempDir dir;
    ZipBuilder zb;
    zb.add("a", "1");
    zb.add("b", "2");
    // The directory claims one member (a count that wrapped): the second
    // header still stands before the directory's end and is tested too.
    ZipBuilder short_count = zb;
    short_count.total_entries = 1;
    const std::string zip1 = short_count.write(dir.file("count.zip"));
    RunResult r1 = run_corvix({"-t", zip1});
    EXPECT_EQ(r1.err, "");
    EXPECT_NE(r1.out.find("    testing: b "), std::string::npos) << r1.out;
    EXPECT_NE(r1.out.find("No errors detected in compressed data of " + zip1 + ".\n"), std::string::npos);
    EXPECT_EQ(r1.status, 0);

    // The second central header's signature is damaged.
    ZipLayout layout;
    std::string bytes = zb.build(&layout);
    bytes[layout.central_offsets[1] + 2] = 9;
    write_file(dir.file("sig.zip"), bytes);
    RunResult r2 = run_corvix({"-tqq", dir.file("sig.zip")});
    const std::string hint =
        "  (please check that you have transferred or created the zipfile in the\n"
        "  appropriate BINARY mode and that you have compiled corvix properly)\n";
    // The walk stops; the end record is then not where the directory ends.
    EXPECT_EQ(r2.err, "error:  expected central file header signature not found (file #1).\n" + hint +
                          "\nnote:  didn't find end-of-central-dir signature at end of central dir.\n" + hint);
    EXPECT_EQ(r2.status, 3);

    // After the counted headers, other bytes (a digital-signature record,
    // counted in the directory's size) stand before its end: the walk ends
    // there, each member tested once.
    ZipBuilder signed_dir = zb;
    signed_dir.after_central = std::string("PK\x05\x05\0\0", 6);
    signed_dir.cd_size = static_cast<uint32_t>(layout.end_offset - layout.cd_offset + 6);
    const std::string zip3 = signed_dir.write(dir.file("signed.zip"));
    for (const char *threads : {"1", "4"}) {
        RunResult r3 = run_corvix({"-t", zip3}, on_threads(threads));
        EXPECT_EQ(r3.out, "Archive:  " + zip3 + "\n    testing: a                        OK\n" +
                              "    testing: b                        OK\nAt least one warning-error was detected in " + zip3 +
                              ".\n")
            << threads;
        EXPECT_EQ(r3.err, "\nnote:  didn't find end-of-central-dir signature at end of central dir.\n" + hint);
        EXPECT_EQ(r3.status, 1);
    }
}

TEST(ExtractDriver, PipeWritesMembersByteForByte) {
    TempDir dir;
    std::string binary;
    for (int i = 0; i < 100000; ++i) binary += static_cast<char>((i * 7919) >> 3);
    ZipBuilder zb;
    zb.add("bin", binary);
    zb.add("text", "line\r\nline\n");
    const std::string zip = zb.write(dir.file("p.zip"));
    RunResult p = run_corvix({"-p", zip});
    EXPECT_EQ(p.out, binary + "line\r\nline\n");
    EXPECT_EQ(p.err, "");
    // -c adds the progress lines, ended with CR LF, before each member.
    RunResult c = run_corvix({"-c", zip, "text"});
    EXPECT_EQ(c.out, "Archive:  " + zip + "\n" + progress("extract", "text", "", "\r\n") + "line\r\nline\n\n");
}

TEST(ExtractDriver, TextConversionAcrossChunkEdges) {
    TempDir dir;
    // A CR at the end of the first 32768-byte chunk and its LF at the start
    // of the next, then every mix of CR and LF.
    std::string data(32767, 'a');
    data += "\r\nb\r\r\nc\n\rd\re\n";
    data += std::string(40000, 'z') + "\r";
    ZipBuilder zb;
    zb.add("big.txt", data).internal_attributes = 1;
    zb.add("next.txt", "\nstarts with LF").internal_attributes = 1;
    zb.add("image.bin", "bin\r\n");
    const std::string zip = zb.write(dir.file("a.zip"));
    RunResult aa = run_corvix({"-p", "-aa", zip});
    EXPECT_EQ(aa.out, to_crlf(data) + to_crlf("\nstarts with LF") + "bin\r\n");
    // -a converts only members marked as text.
    RunResult a = run_corvix({"-p", "-a", zip, "image.bin"});
    EXPECT_EQ(a.out, "bin\r\n");
    RunResult marks = run_corvix({"-c", "-a", zip, "next.txt", "image.bin"});
    EXPECT_NE(marks.out.find(progress("extract", "next.txt", "[text]  ", "\r\n")), std::string::npos);
    EXPECT_NE(marks.out.find(progress("extract", "image.bin", "[binary]", "\r\n")), std::string::npos);
}

TEST(ExtractDriver, MembersSharingArchiveBytesAreNotExpandedAgain) {
    TempDir dir;
    // Two central entries for one local header.
    ZipBuilder twice;
    twice.add("once.txt", "shared bytes");
    twice.add("once.txt", "shared bytes").local_offset = 0;
    const std::string zip1 = twice.write(dir.file("twice.zip"));
    RunResult r1 = run_corvix({"-p", zip1});
    EXPECT_EQ(r1.out, "shared bytes");
    EXPECT_EQ(r1.err, "file #1:  once.txt overlaps the data of an earlier member; skipped\n");
    EXPECT_EQ(r1.status, 2);

    // The outer member's stored data holds the inner member's whole record,
    // as a quoted-overlap archive does.
    ZipBuilder inner;
    inner.add("inner.txt", "inside");
    ZipLayout inner_layout;
    const std::string inner_bytes = inner.build(&inner_layout);
    const std::string inner_record = inner_bytes.substr(0, inner_layout.cd_offset);
    ZipBuilder outer;
    outer.add("outer.bin", inner_record + "tail");
    outer.add("inner.txt", "inside").local_offset = 30 + 9;  // inside outer.bin's data
    const std::string zip2 = outer.write(dir.file("quoted.zip"));
    RunResult r2 = run_corvix({"-p", zip2});
    EXPECT_EQ(r2.out, inner_record + "tail");
    EXPECT_EQ(r2.err, "file #1:  inner.txt overlaps the data of an earlier member; skipped\n");
    EXPECT_EQ(r2.status, 2);

    // Members that only touch end to end are not overlapping.
    ZipBuilder plain;
    plain.add("a", "1");
    plain.add("b", "2");
    RunResult r3 = run_corvix({"-p", plain.write(dir.file("plain.zip"))});
    EXPECT_EQ(r3.out, "12");
    EXPECT_EQ(r3.status, 0);

    // Members that follow each other are remembered as one stretch of
    // bytes: entries pointing back to its first and last member, and to a
    // record quoted inside the middle one, are each still refused.
    ZipBuilder x;
    x.add("x", "in");
    ZipLayout x_layout;
    const std::string x_record = x.build(&x_layout).substr(0, x_layout.cd_offset);
    const std::string b_data = "head " + x_record + " tail";
    ZipBuilder run;
    run.add("a", "1");
    run.add("b", b_data);
    run.add("c", "3");
    constexpr uint32_t a_record = 30 + 1 + 1;  // a local header, a one-letter name, one byte
    const auto c_offset = static_cast<uint32_t>(a_record + 30 + 1 + b_data.size());
    run.add("c", "3").local_offset = c_offset;
    run.add("a", "1").local_offset = 0;
    run.add("x", "in").local_offset = a_record + 30 + 1 + 5;  // inside b's data
    RunResult r4 = run_corvix({"-p", run.write(dir.file("run.zip"))});
    EXPECT_EQ(r4.out, "1" + b_data + "3");
    EXPECT_EQ(r4.err,
              "file #3:  c overlaps the data of an earlier member; skipped\n"
              "file #4:  a overlaps the data of an earlier member; skipped\n"
              "file #5:  x overlaps the data of an earlier member; skipped\n");
    EXPECT_EQ(r4.status, 2);
}

// An extra field of one extended-attribute block whose list of `size`
// bytes is stored: ID 9, data size, list size, then the carrier (method 0,
// CRC, list).  The list's first bytes give its total length.
std::string stored_attribute_block(uint32_t size) {
    std::string list(size, '\0');
    list[0] = static_cast<char>(size);
    std::string block;
    put16(block, 9);
    put16(block, static_cast<uint32_t>(4 + 6 + list.size()));
    put32(block, static_cast<uint32_t>(list.size()));
    put16(block, 0);
    put32(block, crc32_of(list));
    return block + list;
}

// The size of a member's extended attributes ends the member's progress
// line.
TEST(ExtractDriver, AttributeNoteEndsItsMembersLine) {
    TempDir dir;
    ZipBuilder zb;
    zb.add("a.txt", "with attributes\n").local_extra = stored_attribute_block(29);
    zb.add("b.txt", "plain\n");
    const std::string zip = zb.write(dir.file("ea.zip"));
    RunResult r = run_corvix({"-o", zip, "-d", dir.file("out")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Archive:  " + zip + "\n" + progress("extract", dir.file("out/a.txt")) + " (29 bytes EA's)\n" +
                         progress("extract", dir.file("out/b.txt")) + "\n");
}

// An extended-attribute block in the local header is decompressed when the
// member's file is closed; that must not change what the member is recorded
// to have read.  Here the second member's whole record sits at the end of
// the first member's data, inside the last bytes the attribute list would
// have taken off if it were counted against the member.
TEST(ExtractDriver, AttributeBlockDoesNotHideAnOverlap) {
    TempDir dir;
    ZipBuilder inner;
    inner.add("b.txt", "B");
    ZipLayout inner_layout;
    const std::string inner_bytes = inner.build(&inner_layout);
    const std::string b_record = inner_bytes.substr(0, inner_layout.cd_offset);

    // A stored attribute list longer than b's record.
    const std::string block = stored_attribute_block(64);

    const std::string a_data = "first member's own bytes, then " + b_record;
    ZipBuilder zb;
    ZipMember &a = zb.add("a.txt", a_data);
    a.local_extra = block;
    const size_t a_data_start = 30 + 5 + block.size();
    zb.add("b.txt", "B").local_offset = static_cast<uint32_t>(a_data_start + a_data.size() - b_record.size());
    const std::string zip = zb.write(dir.file("hidden.zip"));
    const std::string refused = "file #1:  b.txt overlaps the data of an earlier member; skipped\n";

    struct Mode {
        std::vector<std::string> args;
        std::string out;  // the extraction directory, or "" when nothing is written
    };
    const std::vector<Mode> modes = {
        {{"-o", zip, "-d", dir.file("out")}, dir.file("out")},
        {{"-qq", "-o", zip, "-d", dir.file("quiet")}, dir.file("quiet")},
        {{"-t", zip}, ""},
        {{"-p", zip}, ""},
    };
    for (const Mode &mode : modes) {
        RunResult r = run_corvix(mode.args);
        SCOPED_TRACE(mode.args.front());
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(refused), std::string::npos) << r.err;
        if (!mode.out.empty()) {
            EXPECT_EQ(read_file(mode.out + "/a.txt"), a_data);
            EXPECT_FALSE(file_exists(mode.out + "/b.txt"));
        }
    }
}

// A deflated member hands on up to a few hundred kilobytes at once; text
// conversion must take them in pieces, whatever their size.
TEST(ExtractDriver, LargeDeflatedTextIsConvertedWhole) {
    TempDir dir;
    std::string data;
    for (int i = 0; data.size() < 600000; ++i) data += "line " + std::to_string(i) + (i % 3 ? "\n" : "\r\n");
    ZipBuilder zb;
    zb.add("big.txt", data, 8).internal_attributes = 1;
    const std::string zip = zb.write(dir.file("a.zip"));
    RunResult piped = run_corvix({"-p", "-a", zip});
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, to_crlf(data));
    RunResult extracted = run_corvix({"-qq", "-aa", "-o", zip, "-d", dir.file("out")});
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_EQ(read_file(dir.file("out/big.txt")), to_crlf(data));
}
