// The methods of today: Deflate64, LZMA, XZ and Zstandard members made by
// several encoders, damaged and cut streams of each, and dictionaries and
// windows past the limit.
#include <gtest/gtest.h>
#include <lzma.h>
#include <zstd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "method_streams.h"
#include "zip_builder.h"
#include "zip_reader.h"

namespace corvix_test {
namespace {

// The shell's exit status answers the probe: a program that is not installed gives 127 and so
// false. The program runs again at each call, since nothing is cached.
bool have_7zz() { return std::system("7zz i >/dev/null 2>&1") == 0; }
bool have_python() { return std::system("python3 -c 'import zipfile, lzma' >/dev/null 2>&1") == 0; }

// Text with repeats near and far, and a stretch of binary noise.
std::string sample_data(size_t n, uint32_t seed) {
    // The draw below takes an index modulo 10, so the count of words and that 10 must change
    // together.
    static const char *const words[] = {"archive ", "member ", "window ", "dictionary ", "frame ",
                                        "block\n",  "of ",     "the ",    "stream ",     "range "};
    // The standard fixes the output of mt19937, so a given n and seed yield the same data on each
    // run.
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) {
        // One draw in 50 adds 300 random bytes. The other 49 add about 6.5 bytes each, some 320
        // together, so about half the data is noise and half compresses well.
        if (rng() % 50 == 0)
            for (int i = 0; i < 300; ++i) s += static_cast<char>(rng());
        else
            s += words[rng() % 10];
    }
    // The last piece may overshoot n, by up to 299 bytes after noise; this cuts the data to the
    // exact length.
    s.resize(n);
    return s;
}

// Builds a one-member archive around a stream made elsewhere: the compressed bytes and flags are
// set after add(), so damaged or hand-made streams go in as given. The reference into the builder
// is used only before the builder is returned.
ZipBuilder one_member(const std::string &name, const std::string &data, uint16_t method,
                      const std::string &compressed, uint16_t flags = 0) {
    ZipBuilder zb;
    ZipMember &m = zb.add(name, data, method);
    m.compressed = compressed;
    m.flags = flags;
    m.needed_version = 63;
    m.made_by_version = 63;
    return zb;
}

// Runs a command in `dir`; true when it succeeded.
bool run_in(const std::string &dir, const std::string &command) {
    // The path stands in single quotes, so it must hold none itself. The command is passed to the
    // shell as it is, and && keeps it from running in the wrong directory when cd fails.
    return std::system(("cd '" + dir + "' && " + command + " >/dev/null 2>&1").c_str()) == 0;
}

// An LZMA stream without an end marker, as 7-Zip writes into its own
// archives: the packed stream of a one-file 7z archive with an unencoded
// header, behind a ZIP LZMA header.
std::string lzma_without_marker(const TempDir &dir, const std::string &file) {
    if (!run_in(dir.path(), "7zz a -t7z -m0=LZMA:d=1m -mhc=off nomark.7z " + file)) return "";
    const std::string archive = read_file(dir.file("nomark.7z"));
    uint64_t next_header = 0;
    // In the 7z signature header, bytes 12 to 19 give the next header's offset, counted from the
    // end of these first 32 bytes. With one packed stream and an unencoded header, that offset is
    // also the packed stream's length, which substr uses below. The copy takes a little-endian
    // host.
    std::memcpy(&next_header, archive.data() + 12, 8);
    // The last byte is the LZMA property byte: 0x5D = 93 = (2 * 5 + 0) * 9 + 3, that is pb 2, lp 0
    // and lc 3. The two bytes before it say that 5 property bytes follow, this one and the
    // dictionary size.
    std::string header = {16, 3, 5, 0, 0x5D};
    // Must agree with d=1m in the command above.
    put32(header, 1u << 20);
    return header + archive.substr(32, next_header);
}

// ---- Members made by several encoders --------------------------------------------------------
struct MadeBy {
    const char *label;
    uint16_t method;
    // Looked for in the -v listing with two spaces before it and one after.
    const char *list_name;
    // Writes the archive holding `data` as member "m.txt" into dir; returns
    // its path, or "" when the encoder is not installed.
    std::function<std::string(const TempDir &, const std::string &)> make;
};

// Has three results: the archive's path, "" when 7zz is not installed, which skips the row, and
// "?" when 7zz ran but failed, which fails the test.
std::string by_7zip(const TempDir &dir, const std::string &data, const char *method) {
    if (!have_7zz()) return "";
    write_file(dir.file("m.txt"), data);
    const std::string zip = dir.file(std::string("7z-") + method + ".zip");
    return run_in(dir.path(), std::string("7zz a -tzip -mx=9 -mm=") + method + " '" + zip + "' m.txt") ? zip : "?";
}

const std::vector<MadeBy> &encoders() {
    static const std::vector<MadeBy> list = {
        {"Deflate64 by 7-Zip", 9, "Def64",
         [](const TempDir &dir, const std::string &data) { return by_7zip(dir, data, "Deflate64"); }},
        {"LZMA by 7-Zip", 14, "LZMA",
         [](const TempDir &dir, const std::string &data) { return by_7zip(dir, data, "LZMA"); }},
        {"LZMA by Python's zipfile", 14, "LZMA",
         [](const TempDir &dir, const std::string &data) -> std::string {
             if (!have_python()) return "";
             write_file(dir.file("m.txt"), data);
             const std::string zip = dir.file("py.zip");
             return run_in(dir.path(), "python3 -c \"import zipfile; zipfile.ZipFile('py.zip', 'w', "
                                       "zipfile.ZIP_LZMA).write('m.txt')\"")
                        ? zip
                        : "?";
         }},
        {"LZMA by liblzma, end marker announced", 14, "LZMA",
         [](const TempDir &dir, const std::string &data) {
             // Flag value 2 is bit 1, by which a ZIP LZMA member announces an end marker;
             // zip_lzma_compress writes one.
             return one_member("m.txt", data, 14, zip_lzma_compress(data), 2).write(dir.file("lzma.zip"));
         }},
        {"LZMA without end marker (7-Zip's 7z stream)", 14, "LZMA",
         [](const TempDir &dir, const std::string &data) -> std::string {
             if (!have_7zz()) return "";
             write_file(dir.file("m.txt"), data);
             const std::string stream = lzma_without_marker(dir, "m.txt");
             // The flags stay 0, so no marker is announced and the decoder has to stop by the
             // member's size.
             return one_member("m.txt", data, 14, stream).write(dir.file("nomark.zip"));
         }},
        {"LZMA with a dictionary far larger than the member", 14, "LZMA",
         [](const TempDir &dir, const std::string &data) {
             std::string stream = zip_lzma_compress(data);
             // The dictionary size is at bytes 5 to 8, after version, properties size and property
             // byte. The row still expects success: the member needs only its own 600000 bytes, so
             // the declared size alone must not get it refused.
             std::memset(stream.data() + 5, 0xFF, 4);  // 4 GiB - 1
             return one_member("m.txt", data, 14, stream, 2).write(dir.file("bigdict.zip"));
         }},
        {"XZ by 7-Zip", 95, "XZ", [](const TempDir &dir, const std::string &data) { return by_7zip(dir, data, "XZ"); }},
        {"XZ by liblzma", 95, "XZ",
         [](const TempDir &dir, const std::string &data) {
             return one_member("m.txt", data, 95, xz_compress(data)).write(dir.file("xz.zip"));
         }},
        {"Zstandard by libzstd, three frames", 93, "Zstd",
         [](const TempDir &dir, const std::string &data) {
             const size_t third = data.size() / 3;
             const std::string frames =
                 zstd_frames({data.substr(0, third), data.substr(third, third), data.substr(2 * third)});
             // The frames lie end to end in one member, so a decoder that stopped after the first
             // would give only 200000 of the 600000 bytes.
             return one_member("m.txt", data, 93, frames).write(dir.file("zstd.zip"));
         }},
    };
    return list;
}

// Takes each encoder's archive through test, pipe, listing and extraction, and compares the piped
// and extracted bytes with the input. An encoder that is not installed is skipped with a message,
// so a pass may cover fewer rows than the table has.
TEST(Methods, MembersOfEveryEncoderAreTestedPipedAndExtracted) {
    const std::string data = sample_data(600000, 7);
    for (const MadeBy &e : encoders()) {
        SCOPED_TRACE(e.label);
        TempDir dir;
        const std::string zip = e.make(dir, data);
        if (zip.empty()) {
            std::printf("skipped: %s (encoder not installed)\n", e.label);
            continue;
        }
        ASSERT_NE(zip, "?") << "the encoder failed";
        const auto entries = zip_entries(read_file(zip));
        ASSERT_EQ(entries.size(), 1u);
        // Makes sure the encoder used the method asked for; otherwise the checks below could pass
        // on another decoder.
        ASSERT_EQ(entries[0].method, e.method);

        const RunResult t = run_corvix({"-t", zip});
        EXPECT_EQ(t.status, 0) << t.err;
        EXPECT_NE(t.out.find("    testing: m.txt                    OK\n"), std::string::npos) << t.out;
        const RunResult p = run_corvix({"-p", zip});
        EXPECT_EQ(p.status, 0) << p.err;
        // Compared inside EXPECT_TRUE so that a mismatch does not print 600000 bytes, half of them
        // binary.
        EXPECT_TRUE(p.out == data);
        const RunResult v = run_corvix({"-v", zip});
        EXPECT_NE(v.out.find(std::string("  ") + e.list_name + " "), std::string::npos) << v.out;
        const RunResult x = run_corvix({"-o", zip, "-d", dir.file("out")});
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_TRUE(read_file(dir.file("out/m.txt")) == data);
    }
}

// ---- Damaged and cut streams -----------------------------------------------------------------
struct Damage {
    const char *label;
    // The member's data after the damage.
    std::function<std::string(const std::string &)> apply;
    bool cut;  // the data ends early: the decoder itself must say so
};

// Crosses each stream with each damage: 18 archives, or 24 when 7zz supplies a Deflate64 stream.
// Each must end with status 2, both when tested and when extracted over an existing file.
TEST(Methods, DamagedAndCutStreamsFailAndReplaceNoFile) {
    const std::string data = sample_data(300000, 11);
    struct Stream {
        const char *label;
        uint16_t method;
        // The word that ends the message "invalid compressed data to ...".
        const char *decoder;
        std::string compressed;
        uint16_t flags;
    };
    std::vector<Stream> streams = {
        {"LZMA", 14, "unlzma", zip_lzma_compress(data), 2},
        {"XZ", 95, "unxz", xz_compress(data), 0},
        {"Zstandard", 93, "unzstd", zstd_frames({data.substr(0, 100000), data.substr(100000)}), 0},
    };
    if (have_7zz()) {
        TempDir dir;
        const auto entries = zip_entries(read_file(by_7zip(dir, data, "Deflate64")));
        // The entry's raw data is the compressed stream, which one_member later wraps again after
        // the damage.
        if (entries.size() == 1) streams.push_back({"Deflate64", 9, "inflate", entries[0].data, 0});
    }
    const std::vector<Damage> damages = {
        {"cut at a tenth", [](const std::string &s) { return s.substr(0, s.size() / 10); }, true},
        {"cut at half", [](const std::string &s) { return s.substr(0, s.size() / 2); }, true},
        {"cut before the last 3 bytes", [](const std::string &s) { return s.substr(0, s.size() - 3); }, true},
        {"only the first 5 bytes", [](const std::string &s) { return s.substr(0, 5); }, true},
        {"a byte flipped in the middle",
         [](const std::string &s) {
             std::string d = s;
             // XOR with a value other than zero changes the byte whatever it was.
             d[d.size() / 2] = static_cast<char>(d[d.size() / 2] ^ 0x5A);
             return d;
         },
         false},
        {"the middle overwritten with zeros",
         [](const std::string &s) {
             std::string d = s;
             std::memset(d.data() + d.size() / 3, 0, d.size() / 3);
             return d;
         },
         false},
    };
    for (const Stream &s : streams) {
        for (const Damage &d : damages) {
            SCOPED_TRACE(std::string(s.label) + ", " + d.label);
            TempDir dir;
            const std::string zip = one_member("m.txt", data, s.method, d.apply(s.compressed), s.flags)
                                        .write(dir.file("bad.zip"));
            const RunResult t = run_corvix({"-t", zip});
            EXPECT_EQ(t.status, 2) << t.out << t.err;
            const std::string invalid = std::string("invalid compressed data to ") + s.decoder;
            if (d.cut) {
                EXPECT_NE(t.err.find(invalid), std::string::npos) << t.err;
            } else {
                // Damage inside the data may also decode to other bytes.
                const std::string said = t.out + t.err;
                EXPECT_TRUE(said.find(invalid) != std::string::npos || said.find("bad CRC") != std::string::npos ||
                            said.find("bad length") != std::string::npos)
                    << said;
            }
            // A good file of the member's name is not replaced by the damaged one.
            std::filesystem::create_directory(dir.file("out"));
            write_file(dir.file("out/m.txt"), "good");
            // With -o no question is asked before replacing, so only the failed checks can keep
            // the old content.
            const RunResult x = run_corvix({"-o", zip, "-d", dir.file("out")});
            EXPECT_EQ(x.status, 2);
            EXPECT_EQ(read_file(dir.file("out/m.txt")), "good");
        }
    }
}

// ---- Dictionaries and windows past the limit ------------------------------------------------------
// An XZ stream whose LZMA2 filter asks for a 1 GiB dictionary: the
// property byte patched and the block header's CRC made right again.
std::string xz_with_large_dictionary(const std::string &data) {
    std::string s = xz_compress(data);
    const size_t block = 12;  // after the stream header
    // The first byte of a block header stores its size as size / 4 - 1: a 2 there means 12 bytes,
    // CRC included.
    const size_t header_size = (static_cast<uint8_t>(s[block]) + 1u) * 4;
    // Searches for the filter's ID (0x21, LZMA2) and property size (1), since optional size fields
    // may stand before them. The search starts past the size and flags bytes.
    const size_t filter = s.find("\x21\x01", block + 2);
    EXPECT_LT(filter, block + header_size);
    s[filter + 2] = 36;  // (2 | 0) << (36 / 2 + 11): 1 GiB
    std::string header = s.substr(block, header_size - 4);
    std::string crc;
    // The CRC covers the header without its own last 4 bytes. Left stale, it would make the
    // decoder report damage before the dictionary size mattered.
    put32(crc, crc32_of(header));
    s.replace(block + header_size - 4, 4, crc);
    return s;
}

TEST(Methods, DictionariesPastTheLimitAreRefusedNotAllocated) {
    const std::string data = sample_data(50000, 13);
    std::string lzma = zip_lzma_compress(data);
    std::memset(lzma.data() + 5, 0, 4);
    // The size is little-endian in bytes 5 to 8, so 0x40 in the highest one gives 0x40000000.
    lzma[8] = 0x40;  // a 1 GiB dictionary
    std::string zstd = zstd_frames({data});
    // The window descriptor follows the frame header descriptor (no single
    // segment, no dictionary ID): exponent 20, a 1 GiB window.
    ASSERT_EQ(static_cast<uint8_t>(zstd[4]) & 0x20, 0);
    // The exponent fills the upper five bits and counts from 10, so 20 gives 2 to the power 30;
    // the lower three bits, left 0, add nothing.
    zstd[5] = static_cast<char>(20 << 3);
    struct Row {
        const char *label;
        uint16_t method;
        std::string compressed;
        uint16_t flags;
        // At 0x7FFFFFFF the LZMA member claims nearly 2 GiB, so the cut leaves the 1 GiB
        // dictionary whole. With the true 50000 bytes it would shrink below the limit and not be
        // refused.
        uint32_t declared_size;  // the LZMA dictionary is cut to what the member needs
        const char *decoder;
    } rows[] = {
        {"LZMA", 14, lzma, 2, 0x7FFFFFFF, "unlzma"},
        {"XZ", 95, xz_with_large_dictionary(data), 0, static_cast<uint32_t>(data.size()), "unxz"},
        {"Zstandard", 93, zstd, 0, static_cast<uint32_t>(data.size()), "unzstd"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        TempDir dir;
        ZipBuilder zb = one_member("big.bin", data, row.method, row.compressed, row.flags);
        zb.members[0].ucsize = row.declared_size;
        const std::string zip = zb.write(dir.file("big.zip"));
        const RunResult t = run_corvix({"-t", zip});
        // A refusal has a status of its own, 6, apart from the 2 of damaged data.
        EXPECT_EQ(t.status, 6) << t.err;
        EXPECT_NE(t.err.find(std::string("error:  dictionary or window over 256 MiB refused; cannot ") + row.decoder),
                  std::string::npos)
            << t.err;
    }
}

}  // namespace
}  // namespace corvix_test
