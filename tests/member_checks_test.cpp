// What a member must be to count as good, and what is printed of it: its
// declared size met exactly, written under its central name, and its names
// and comments shown with every control character visible.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "harness.h"
#include "zip_builder.h"
#include "zip_reader.h"

using namespace corvix_test;

namespace {

std::string sample(size_t n) {
    std::string s;
    while (s.size() < n) s += "line " + std::to_string(s.size()) + " of a member that tells the truth\n";
    s.resize(n);
    return s;
}

// A size lie: the member as stored, and what the test says of it.
struct Lie {
    const char *what;
    ZipBuilder zip;
    std::string message;  // on standard error, with any prefix
};

// Each member lies about its size, or is cut short, with a CRC that matches
// what a decoder makes of it: -t must not say OK, and no mode succeeds.
TEST(DeclaredSize, MembersOfAnotherLengthAreErrors) {
    const std::string data = sample(100000);
    const std::string half = data.substr(0, data.size() / 2);
    std::vector<Lie> lies;
    {
        Lie lie{"stored, declaring twice its size", {}, " bad length 100000  (should be 200000)\n"};
        ZipMember &m = lie.zip.add("m", data);
        m.ucsize = 200000;
        lies.push_back(std::move(lie));
    }
    {
        Lie lie{"deflated, declaring half its size", {}, " bad length "};
        ZipMember &m = lie.zip.add("m", data, 8);
        m.ucsize = 50000;
        m.crc = crc32_of(half);
        lies.push_back(std::move(lie));
    }
    {
        Lie lie{"deflated, declaring nothing", {}, " bad length "};
        ZipMember &m = lie.zip.add("m", data, 8);
        m.ucsize = 0;
        m.crc = 0;
        lies.push_back(std::move(lie));
    }
    {
        Lie lie{"deflated, declaring a byte more", {}, " bad length 100000  (should be 100001)\n"};
        lie.zip.add("m", data, 8).ucsize = 100001;
        lies.push_back(std::move(lie));
    }
    {
        // Half the data is there; the copy runs on into the directory.
        Lie lie{"stored, cut in half", {}, " bad length "};
        ZipMember &m = lie.zip.add("m", data);
        m.compressed = half;
        m.csize = 100000;
        m.crc = crc32_of(half);
        lies.push_back(std::move(lie));
    }
    {
        // Past the cut the decoder would read filler: the stream is invalid
        // however the filler decodes.
        Lie lie{"deflate stream cut at 50%", {}, "error:  invalid compressed data to inflate"};
        const std::string whole = deflate_raw(data);
        ZipMember &m = lie.zip.add("m", data, 8);
        m.compressed = whole.substr(0, whole.size() / 2);
        lies.push_back(std::move(lie));
    }
    for (Lie &lie : lies) {
        SCOPED_TRACE(lie.what);
        TempDir t;
        write_file(t.file("x.zip"), lie.zip.build());
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"-t", t.file("x.zip")}, {"-p", t.file("x.zip")},
              {"-o", t.file("x.zip"), "-d", t.file("out")}}) {
            SCOPED_TRACE(args[0]);
            RunResult r = run_corvix(args);
            EXPECT_GE(r.status, 2) << r.err;
            EXPECT_NE(r.err.find(lie.message), std::string::npos) << r.err;
            EXPECT_EQ(r.out.find(" OK\n"), std::string::npos) << r.out;
        }
    }
}

// The historic methods meet the same rule: an intact member of a real
// archive that declares twice its size fails, whatever its method.
TEST(DeclaredSize, HistoricMembersDeclaringTwiceTheirSize) {
    const std::string dir = corpus_dir();
    if (dir.empty()) GTEST_SKIP() << "the shared corpus is not here";
    struct Row {
        const char *archive;
        const char *message;  // %u: the declared size
    };
    // Unshrink and unreduce run out of data and fall short; explode finds
    // that the data does not take the compressed size it has.
    for (const Row &row : {Row{"small-shrink.zip", " bad length "}, Row{"small-reduce4.zip", " bad length "},
                           Row{"small-implode.zip", " bytes required to uncompress to %u bytes;"}}) {
        const char *const name = row.archive;
        SCOPED_TRACE(name);
        std::string archive = read_whole_file(dir + "/" + name);
        ASSERT_FALSE(archive.empty());
        const std::vector<ZipEntry> entries = zip_entries(archive);
        ASSERT_FALSE(entries.empty());
        // The first member's uncompressed size, in its central and local headers.
        const size_t central = archive.find(std::string("PK\x01\x02", 4));
        const size_t local = 0;
        ASSERT_EQ(archive.compare(local, 4, std::string("PK\x03\x04", 4)), 0);
        const uint32_t size = entries[0].usize;
        std::string doubled;
        put32(doubled, 2 * size);
        archive.replace(central + 24, 4, doubled);
        archive.replace(local + 22, 4, doubled);
        TempDir t;
        write_file(t.file("x.zip"), archive);
        RunResult r = run_corvix({"-t", t.file("x.zip"), entries[0].name});
        EXPECT_EQ(r.status, 2) << r.err;
        char message[100];
        std::snprintf(message, sizeof message, row.message, 2 * size);
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find(" OK\n"), std::string::npos) << r.out;
    }
}

// A member whose local header names another file than its central header
// is written under its central name: the listing, the selection and the
// file written agree, and the local name is named in a warning.
TEST(MemberNames, TheCentralNameIsTheNameWritten) {
    TempDir t;
    ZipBuilder zip;
    zip.add("README.txt", "echo owned\n").local_name = ".bashrc";
    zip.add("plain.txt", "plain");
    const std::string archive = zip.write(t.file("x.zip"));
    const std::string warned =
        "warning:  file #0:  local header of README.txt disagrees with the central directory (name .bashrc)\n";

    RunResult listed = run_corvix({"-l", archive});
    EXPECT_NE(listed.out.find("README.txt"), std::string::npos);
    EXPECT_EQ(listed.out.find(".bashrc"), std::string::npos);

    // The exclusion names the local name: it matches nothing.
    RunResult extracted = run_corvix({"-o", archive, "-x", ".bashrc", "-d", t.file("out")});
    EXPECT_EQ(extracted.status, 1);
    EXPECT_NE(extracted.err.find(warned), std::string::npos) << extracted.err;
    EXPECT_EQ(list_tree(t.file("out")), (std::vector<std::string>{"README.txt", "plain.txt"}));
    EXPECT_EQ(read_file(t.file("out/README.txt")), "echo owned\n");

    for (const char *mode : {"-t", "-p"}) {
        RunResult r = run_corvix({mode, archive});
        EXPECT_EQ(r.status, 1) << mode;
        EXPECT_NE(r.err.find(warned), std::string::npos) << mode << r.err;
    }
}

// The bytes a terminal may take as commands: C0 controls and DEL, the C1
// controls of the locale's characters, and bytes that are no character of
// the locale's (from 0x80 up in the C locale; in UTF-8, a byte outside a
// sequence of lead byte and continuation bytes).
bool holds_controls(const std::string &text, bool utf8, bool keep_cr) {
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || (keep_cr && c == '\r')) continue;
        if (c < 0x20 || c == 0x7F) return true;
        if (c < 0x80) continue;
        if (!utf8) return true;
        const size_t length = c > 0xF4 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        if (length == 0 || i + length > text.size()) return true;
        for (size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return true;
        if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
        i += length - 1;
    }
    return false;
}

// Names and comments from the archive are printed with every control
// character visible, in every mode and in every message.
TEST(TerminalText, ControlCharactersAreShownNeverSent) {
    TempDir t;
    const std::string esc_name = "title\x1b]0;owned\x07.txt";
    const std::string c1_name = "csi\x9b" "31m.txt";
    const std::string utf8_c1_name = "u\xc2\x9b.txt";
    ZipBuilder zip;
    zip.comment = "archive\x1b[2Jcomment";
    zip.add(esc_name, "x").comment = "member\x08\x7f comment";
    zip.add(c1_name, "y").crc = 1;  // a bad CRC line names it
    zip.add(utf8_c1_name, "z");
    zip.add("bad\x1bmethod", "w", 7);  // a skip message names it
    // Made on Unix: the names are shown as stored, not read as code page 437.
    for (ZipMember &m : zip.members) m.made_by_host = 3;
    const std::string archive = zip.write(t.file("x.zip"));
    struct Locale {
        const char *name;
        bool utf8;
        const char *c1;       // how the byte 0x9B alone is shown
        const char *utf8_c1;  // how the bytes of U+009B (C2 9B) are shown
    };
    // A lone 0x9B is no character of either locale; C2 9B is U+009B in
    // UTF-8 and two bytes that are none in ASCII.
    for (const Locale &locale :
         {Locale{"C", false, "\\233", "\\302\\233"}, Locale{"C.UTF-8", true, "\\233", "\\302\\233"}}) {
        SCOPED_TRACE(locale.name);
        RunOptions options;
        options.env.emplace_back("LC_ALL", locale.name);
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"-t", archive}, {"-tq", archive}, {"-l", archive}, {"-v", archive},
              {"-c", archive}, {"-z", archive}, {"-o", archive, "-d", t.file(locale.name)}}) {
            SCOPED_TRACE(args[0]);
            RunResult r = run_corvix(args, options);
            const bool piped = args[0] == "-c";
            // -c writes the members' data (no control bytes here) and ends
            // progress lines with CR LF.
            EXPECT_FALSE(holds_controls(r.out, locale.utf8, piped)) << r.out;
            EXPECT_FALSE(holds_controls(r.err, locale.utf8, false)) << r.err;
            const std::string all = r.out + r.err;
            if (args[0] == "-o") {
                // The file's name keeps its control characters.
                EXPECT_EQ(read_file(t.file(std::string(locale.name) + "/" + esc_name)), "x");
            }
            if (args[0] != "-z" && args[0] != "-tq") {
                EXPECT_NE(all.find("title^[]0;owned^G.txt"), std::string::npos) << all;
                EXPECT_NE(all.find(std::string("u") + locale.utf8_c1 + ".txt"), std::string::npos) << all;
            }
            if (args[0] == "-tq") {
                EXPECT_NE(r.err.find(std::string("csi") + locale.c1 + "31m.txt"), std::string::npos) << r.err;
            }
            if (args[0] == "-z" || args[0] == "-t" || args[0] == "-l") {
                EXPECT_NE(r.out.find("archive^[[2Jcomment"), std::string::npos) << r.out;
            }
            if (args[0] == "-l") {
                EXPECT_NE(r.out.find("member^H^? comment"), std::string::npos) << r.out;
            }
            if (args[0] == "-t" || args[0] == "-o") {
                EXPECT_NE(r.err.find("bad^[method"), std::string::npos) << r.err;
            }
        }
    }
}

// A byte that is no character of the locale's charset (here a lone 0x9B,
// sequences cut short, overlong, a surrogate, past U+10FFFF; in the C
// locale every byte from 0x80 up) is shown as a backslash and three octal
// digits, in the comment, the listing and the progress line alike.  The
// file keeps the name's bytes.
TEST(TerminalText, BytesThatAreNoCharacterAreShownInOctal) {
    TempDir t;
    const std::string name = "lone\x9b" "cut\xe2\x82" "over\xc0\xaf" "sur\xed\xa0\x80" "caf\xc3\xa9.txt";
    ZipBuilder zip;
    zip.comment = "lone\x9b" "1m cut\xe2\x82 over\xe0\x80\xaf high\xf4\x90\x80\x80 kept\xc3\xa9";
    zip.add(name, "x").made_by_host = 3;  // Unix: the name's bytes as stored
    const std::string archive = zip.write(t.file("x.zip"));
    struct Row {
        const char *locale;
        std::string name, comment;  // as shown
    };
    const std::string shown_name = "lone\\233cut\\342\\202over\\300\\257sur\\355\\240\\200caf";
    const std::string shown_comment = "lone\\2331m cut\\342\\202 over\\340\\200\\257 high\\364\\220\\200\\200 kept";
    const Row rows[] = {
        {"C.UTF-8", shown_name + "\xc3\xa9.txt", shown_comment + "\xc3\xa9"},
        {"C", shown_name + "\\303\\251.txt", shown_comment + "\\303\\251"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.locale);
        RunOptions options;
        options.env.emplace_back("LC_ALL", row.locale);
        const RunResult z = run_corvix({"-z", archive}, options);
        EXPECT_EQ(z.out, "Archive:  " + archive + "\n" + row.comment + "\n");
        const RunResult l = run_corvix({"-l", archive}, options);
        EXPECT_NE(l.out.find("\n" + row.comment + "\n"), std::string::npos) << l.out;
        EXPECT_NE(l.out.find("12:30   " + row.name + "\n"), std::string::npos) << l.out;
        const std::string out = t.file(row.locale);
        const RunResult x = run_corvix({archive, "-d", out}, options);
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_NE(x.out.find(" extracting: " + out + "/" + row.name), std::string::npos) << x.out;
        EXPECT_EQ(list_tree(out), std::vector<std::string>{name});
    }
}

}  // namespace
