// Damaged and hostile archives through the command line: whatever the
// damage, the command ends in time, by itself, with a documented result
// code, says why on standard error, keeps its output bounded and writes
// nothing outside the extraction directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"
#include "zip_builder.h"

namespace {

using corvix_test::RunResult;
using corvix_test::ZipBuilder;
using corvix_test::ZipLayout;

enum Mode { TEST, LIST, EXTRACT };

// Words that open every kind of message the command gives about an archive.
const char *const kMessageClasses[] = {"error",       "warning",   "caution", "skipping", "bad ",
                                       "can't",       "unknown",   "not found", "mismatch", "unsupported",
                                       "invalid",     "attempt",   "missing", "expected", "too long",
                                       "skipped",     "note:"};

std::string base_archive(ZipLayout *layout) {
    ZipBuilder b;
    b.add("stored.txt", "stored member\n");
    std::string text;
    for (int i = 0; i < 40; ++i) text += "line " + std::to_string(i) + " of a deflated member\n";
    b.add("dir/deflated.txt", text, 8);
    b.add("empty.txt", "");
    b.add("bin.dat", std::string(300, '\x07') + "tail", 8);
    b.comment = "archive comment";
    return b.build(layout);
}

void put16(std::string &s, size_t at, uint16_t v) {
    if (at + 2 > s.size()) return;
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string &s, size_t at, uint32_t v) {
    put16(s, at, static_cast<uint16_t>(v));
    put16(s, at + 2, static_cast<uint16_t>(v >> 16));
}

// Runs one mode on the archive bytes in a fresh directory and checks every
// property; `what` names the damage in failure messages.
void check_run(const std::string &archive, Mode mode, const std::string &what) {
    corvix_test::TempDir t;
    // The archive, the working directory and the extraction directory sit
    // two levels down, so that a name climbing out lands where it is seen.
    const std::string work = t.path() + "/w/x";
    const std::string path = work + "/damaged.zip";
    std::vector<std::string> args;
    if (mode == TEST) args = {"-t", path};
    if (mode == LIST) args = {"-l", "-v", path};
    if (mode == EXTRACT) args = {"-o", path, "-d", work + "/out"};
    corvix_test::RunOptions options;
    options.cwd = work + "/cwd";
    options.timeout_seconds = 30;
    std::filesystem::create_directories(work + "/cwd");
    std::filesystem::create_directories(work + "/out");
    corvix_test::write_file(path, archive);
    const RunResult r = corvix_test::run_corvix(args, options);

    SCOPED_TRACE(what + " mode " + std::to_string(mode));
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.signal, 0);
    const int allowed[] = {0, 1, 2, 3, 9, 11, 50, 51};
    EXPECT_TRUE(std::find(std::begin(allowed), std::end(allowed), r.status) != std::end(allowed))
        << "result " << r.status << "\n" << r.err;
    // A central directory that ends early ends the pass without a word
    // (RC_EOF alone); every other failure says why.
    if (r.status != 0 && r.status != 51) {
        bool classed = false;
        for (const char *c : kMessageClasses) classed = classed || r.err.find(c) != std::string::npos;
        EXPECT_TRUE(classed) << "result " << r.status << " without a message on stderr:\n" << r.err;
    }
    EXPECT_LT(r.out.size() + r.err.size(), 4u << 20);
    for (const auto &entry : corvix_test::list_tree(t.path())) {
        const bool inside = entry == "w/" || entry == "w/x/" || entry == "w/x/cwd/" ||
                            entry == "w/x/damaged.zip" || entry.rfind("w/x/out/", 0) == 0;
        EXPECT_TRUE(inside) << "written outside the extraction directory: " << entry;
    }
    if (mode == EXTRACT)
        for (const auto &entry : corvix_test::list_tree(work + "/out")) {
            if (entry.back() != '/') {
                EXPECT_LT(corvix_test::read_file(work + "/out/" + entry).size(), 1u << 20) << entry;
            }
        }
}

struct Damage {
    const char *kind;
    std::vector<Mode> modes;
    // Appends the damaged archives (with a label each) made from the base.
    std::function<void(const std::string &, const ZipLayout &, std::vector<std::pair<std::string, std::string>> &)>
        make;
};

// The table of damage kinds; each kind is one test, so that the kinds run
// in parallel and each has its own time budget.
std::vector<Damage> damage_table() {
    ZipLayout layout;
    base_archive(&layout);
    using Out = std::vector<std::pair<std::string, std::string>>;

    // Offsets of every header's fixed fields: local (30 bytes), central (46),
    // end record (22).
    std::vector<size_t> field_offsets;
    for (size_t at : layout.local_offsets)
        for (size_t i = 4; i < 30; ++i) field_offsets.push_back(at + i);
    for (size_t at : layout.central_offsets)
        for (size_t i = 4; i < 46; ++i) field_offsets.push_back(at + i);
    for (size_t i = 4; i < 22; ++i) field_offsets.push_back(layout.end_offset + i);

    const size_t end = layout.end_offset;
    const uint32_t cd_size = static_cast<uint32_t>(end - layout.cd_offset);

    return {
        {"cut", {TEST},
         [=](const std::string &a, const ZipLayout &, Out &out) {
             for (size_t n = 0; n < a.size(); ++n) out.push_back({"cut at " + std::to_string(n), a.substr(0, n)});
         }},
        // Each header field byte inverted (extracted) and with its top bit
        // flipped (listed).
        {"flip", {EXTRACT},
         [=](const std::string &a, const ZipLayout &, Out &out) {
             for (size_t at : field_offsets) {
                 std::string d = a;
                 d[at] = static_cast<char>(d[at] ^ 0xFF);
                 out.push_back({"inverted byte at " + std::to_string(at), d});
             }
         }},
        {"top bit", {LIST},
         [=](const std::string &a, const ZipLayout &, Out &out) {
             for (size_t at : field_offsets) {
                 std::string d = a;
                 d[at] = static_cast<char>(d[at] ^ 0x80);
                 out.push_back({"top bit flipped at " + std::to_string(at), d});
             }
         }},
        // End record: directory size at +12, directory offset at +16.
        {"directory offset", {TEST},
         [=](const std::string &a, const ZipLayout &, Out &out) {
             // Every offset into the directory and the end record; a sample
             // of the members' data.
             for (size_t off = 0; off <= a.size(); off += off + 5 < layout.cd_offset ? 5 : 1) {
                 std::string d = a;
                 put32(d, end + 16, static_cast<uint32_t>(off));
                 out.push_back({"cd offset " + std::to_string(off), d});
             }
             std::string d = a;
             put32(d, end + 16, 0xFFFFFFFF);
             out.push_back({"cd offset 0xFFFFFFFF", d});
         }},
        {"directory size", {TEST, LIST},
         [=](const std::string &a, const ZipLayout &, Out &out) {
             for (uint32_t size : {0u, 1u, 45u, 46u, cd_size - 1, cd_size + 1, cd_size + 22,
                                   static_cast<uint32_t>(a.size()), 0x7FFFFFFFu, 0xFFFFFFFFu}) {
                 std::string d = a;
                 put32(d, end + 12, size);
                 out.push_back({"cd size " + std::to_string(size), d});
                 // The directory placed at the end record itself, and at
                 // its own middle.
                 put32(d, end + 16, static_cast<uint32_t>(end));
                 out.push_back({"cd at end record, size " + std::to_string(size), d});
                 put32(d, end + 16, static_cast<uint32_t>(layout.cd_offset + cd_size / 2));
                 out.push_back({"cd at its middle, size " + std::to_string(size), d});
             }
         }},
        // Entry counts at +8 (this disk) and +10 (total).
        {"entry count", {TEST, LIST, EXTRACT},
         [=](const std::string &a, const ZipLayout &, Out &out) {
             for (uint16_t n : {5, 100, 65535}) {
                 std::string d = a;
                 put16(d, end + 8, n);
                 put16(d, end + 10, n);
                 out.push_back({"entries " + std::to_string(n), d});
             }
         }},
        // Lengths that run past the end: central name +28, extra +30,
        // comment +32; local name +26, extra +28; archive comment +20.
        {"lengths", {LIST, EXTRACT},
         [=](const std::string &a, const ZipLayout &lay, Out &out) {
             for (uint16_t v : {static_cast<uint16_t>(0xFFFF), static_cast<uint16_t>(a.size())}) {
                 for (size_t c : lay.central_offsets)
                     for (size_t field : {28, 30, 32}) {
                         std::string d = a;
                         put16(d, c + field, v);
                         out.push_back({"central +" + std::to_string(field) + " at " + std::to_string(c), d});
                     }
                 for (size_t l : lay.local_offsets)
                     for (size_t field : {26, 28}) {
                         std::string d = a;
                         put16(d, l + field, v);
                         out.push_back({"local +" + std::to_string(field) + " at " + std::to_string(l), d});
                     }
                 std::string d = a;
                 put16(d, end + 20, v);
                 out.push_back({"archive comment length", d});
             }
         }},
        // Central entries that all name the first local header.
        {"shared local header", {TEST, EXTRACT},
         [=](const std::string &, const ZipLayout &, Out &out) {
             ZipBuilder b;
             for (const char *name : {"one.txt", "two.txt", "../three.txt", "sub/four.txt"})
                 b.add(name, "the same data\n").local_offset = 0;
             b.members[0].local_offset.reset();
             out.push_back({"four entries, one local header", b.build()});
         }},
        // Declared sizes near 4 GiB on a few bytes of data, for every method.
        {"huge sizes", {TEST, EXTRACT},
         [=](const std::string &, const ZipLayout &, Out &out) {
             const std::string few = "\x01\x02\x03\x04\x05\x06\x07\x08";
             for (uint16_t method : {0, 1, 2, 5, 6, 8}) {
                 ZipBuilder b;
                 auto &m = b.add("huge.bin", "", method);
                 m.compressed = method == 8 ? corvix_test::deflate_raw("abc") : few;
                 m.ucsize = 0xFFFFFFF0u;
                 if (method == 0) m.csize = 0xFFFFFFF0u;
                 out.push_back({"method " + std::to_string(method) + " declaring 4 GiB", b.build()});
                 m.flags = 0x0006;
                 out.push_back({"method " + std::to_string(method) + " flags 6 declaring 4 GiB", b.build()});
             }
         }},
    };

}

class DamagedArchive : public ::testing::TestWithParam<size_t> {};

TEST_P(DamagedArchive, EndsPromptlyWithADocumentedResult) {
    ZipLayout layout;
    const std::string base = base_archive(&layout);
    const Damage row = damage_table()[GetParam()];
    std::vector<std::pair<std::string, std::string>> archives;
    row.make(base, layout, archives);
    for (const auto &[label, bytes] : archives)
        for (Mode mode : row.modes) {
            check_run(bytes, mode, std::string(row.kind) + ": " + label);
            if (HasFatalFailure()) return;
        }
}

INSTANTIATE_TEST_SUITE_P(Kinds, DamagedArchive, ::testing::Range(size_t{0}, damage_table().size()),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                             std::string name = damage_table()[info.param].kind;
                             for (char &c : name)
                                 if (c == ' ') c = '_';
                             return name;
                         });

TEST(DamagedArchiveLarge, SixtyFiveThousandMembersAreTestedAndListed) {
    // Built directly: 65535 stored empty members named 00000..65534.
    std::string locals, central;
    std::vector<uint32_t> offsets;
    auto u16 = [](std::string &s, uint32_t v) { s.push_back(char(v & 0xFF)), s.push_back(char(v >> 8 & 0xFF)); };
    auto u32 = [&](std::string &s, uint32_t v) { u16(s, v & 0xFFFF), u16(s, v >> 16); };
    for (uint32_t i = 0; i < 65535; ++i) {
        char name[6];
        std::snprintf(name, sizeof name, "%05u", i);
        const uint32_t at = static_cast<uint32_t>(locals.size());
        locals += "PK\x03\x04";
        u16(locals, 10), u16(locals, 0), u16(locals, 0), u16(locals, 0), u16(locals, 0x2100);
        u32(locals, 0), u32(locals, 0), u32(locals, 0), u16(locals, 5), u16(locals, 0);
        locals += name;
        central += "PK\x01\x02";
        u16(central, 20), u16(central, 10), u16(central, 0), u16(central, 0), u16(central, 0), u16(central, 0x2100);
        u32(central, 0), u32(central, 0), u32(central, 0), u16(central, 5), u16(central, 0), u16(central, 0);
        u16(central, 0), u16(central, 0), u32(central, 0), u32(central, at);
        central += name;
    }
    std::string archive = locals + central + "PK\x05\x06";
    u16(archive, 0), u16(archive, 0), u16(archive, 65535), u16(archive, 65535);
    u32(archive, static_cast<uint32_t>(central.size())), u32(archive, static_cast<uint32_t>(locals.size()));
    u16(archive, 0);

    corvix_test::TempDir t;
    corvix_test::write_file(t.file("many.zip"), archive);
    const RunResult tested = corvix_test::run_corvix({"-tq", t.file("many.zip")});
    ASSERT_FALSE(tested.timed_out);
    EXPECT_EQ(tested.status, 0) << tested.err;
    const RunResult listed = corvix_test::run_corvix({"-l", t.file("many.zip")});
    ASSERT_FALSE(listed.timed_out);
    EXPECT_EQ(listed.status, 0) << listed.err;
    // The last member, then the total line counting all of them.
    EXPECT_NE(listed.out.find("65534\n"), std::string::npos);
    const std::string total = listed.out.substr(listed.out.find_last_of('\n', listed.out.size() - 2) + 1);
    EXPECT_NE(total.find("65535"), std::string::npos) << total;
}

}  // namespace
