// The central directory is the member's record: its name, method, sizes,
// CRC and flags are what is listed, tested and written, whatever the local
// header says.  A local header that disagrees is named in a warning; data
// that the central entry cannot read is read as the local header describes
// it only when it then has the central size and CRC.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "zip_builder.h"

using namespace corvix_test;

namespace {

std::string sample(size_t n, const char *word) {
    std::string s;
    while (s.size() < n) s += std::string(word) + " " + std::to_string(s.size()) + "\n";
    s.resize(n);
    return s;
}

const std::string DATA = sample(1000, "member");
const std::string OTHER = sample(300, "neighbour");

struct Row {
    const char *what;
    void (*damage)(ZipMember &m);  // to the member "m.txt", holding DATA, deflated
    const char *warning;           // on standard error: the warning's parenthesis, or "" for none
    bool intact;                   // -t says OK for it and extraction writes DATA
    const char *also;              // a further line on standard error, or null
};

void local_method_stored(ZipMember &m) { m.local_method = 0; }
void local_csize_smaller(ZipMember &m) { m.local_csize = 7; }
void local_size(ZipMember &m) { m.local_ucsize = 999; }
void local_crc(ZipMember &m) { m.local_crc = 0x12345678; }
void local_name(ZipMember &m) { m.local_name = ".bashrc"; }
void local_encrypted(ZipMember &m) { m.local_flags = 1; }
void local_zip64(ZipMember &m) {
    m.local_csize = 0xFFFFFFFF;
    m.local_ucsize = 0xFFFFFFFF;
    m.local_extra = zip64_field({5, 3});
}
void local_all_ones(ZipMember &m) {
    m.local_csize = 0xFFFFFFFF;
    m.local_ucsize = 0xFFFFFFFF;
}
void local_descriptor(ZipMember &m) { m.data_descriptor = true; }
// A writer that streamed the member: bit 3 and zero sizes in the local
// header only.
void local_bit3_only(ZipMember &m) {
    m.local_flags = 8;
    m.local_crc = 0;
    m.local_csize = 0;
    m.local_ucsize = 0;
}
// The local name is a placeholder whose Unicode Path field gives the
// central name.
void local_placeholder(ZipMember &m) {
    m.local_name = "placeholder";
    m.local_extra = unicode_path_field(m.name, "placeholder");
}
// The same with the field's CRC over the central name instead.
void local_placeholder_crc_of_central(ZipMember &m) {
    m.local_name = "placeholder";
    m.local_extra = unicode_path_field(m.name, m.name);
}
// Eleven stored bytes, and a local header that describes just them, in
// front of the deflated data the central entry lists.
void hidden_stored(ZipMember &m) {
    const std::string hidden = "owned bytes";
    m.compressed = hidden + deflate_raw(m.data);
    m.local_method = 0;
    m.local_csize = static_cast<uint32_t>(hidden.size());
    m.local_ucsize = static_cast<uint32_t>(hidden.size());
    m.local_crc = crc32_of(hidden);
}
// The same, the central CRC the eleven bytes' own: their reading has the
// central CRC, not the central size.
void hidden_stored_central_crc(ZipMember &m) {
    hidden_stored(m);
    m.crc = crc32_of("owned bytes");
}
// The central entry says deflated, but the data is stored, with the
// central size and CRC: only the local header's reading works.
void central_method_wrong(ZipMember &m) {
    m.compressed = m.data;
    m.local_method = 0;
}
// The local header's reading works but gives other bytes than the
// central CRC names.
void central_wrong_local_other_bytes(ZipMember &m) {
    central_method_wrong(m);
    m.crc = crc32_of(m.data) ^ 1;
    m.local_crc = crc32_of(m.data);
}

const Row ROWS[] = {
    {"local method stored", local_method_stored, "method 0", true, nullptr},
    {"local compressed size smaller", local_csize_smaller, "compressed size 7", true, nullptr},
    {"local size", local_size, "size 999", true, nullptr},
    {"local CRC", local_crc, "CRC 12345678", true, nullptr},
    {"local name", local_name, "name .bashrc", true, nullptr},
    {"local encryption flag", local_encrypted, "flags 0001", true, nullptr},
    {"local Zip64 sizes", local_zip64, "compressed size 3, size 5", true, nullptr},
    {"local sizes all ones without Zip64", local_all_ones, "", true, nullptr},
    {"data descriptor", local_descriptor, "", true, nullptr},
    {"bit 3 and zero sizes in the local header only", local_bit3_only, "", true, nullptr},
    {"local placeholder name with a Unicode Path field", local_placeholder, "", true, nullptr},
    {"the same, its CRC the central name's", local_placeholder_crc_of_central, "", true, nullptr},
    {"eleven stored bytes in front", hidden_stored, "method 0, compressed size 11, size 11, CRC ", false,
     "invalid compressed data to inflate"},
    {"the same with the central CRC theirs", hidden_stored_central_crc, "method 0, compressed size 11, size 11", false,
     "invalid compressed data to inflate"},
    {"central method wrong", central_method_wrong, "method 0", true,
     "warning:  file #1:  m.txt read as its local header describes it\n"},
    {"central CRC names neither reading", central_wrong_local_other_bytes, "method 0, CRC ", false,
     "invalid compressed data to inflate"},
};

// Each row's member stands between two intact ones, so that a reading that
// strays shows in its neighbours too.
ZipBuilder archive_of(const Row &row) {
    ZipBuilder zip;
    zip.add("before.txt", OTHER, 8);
    ZipMember &m = zip.add("m.txt", DATA, 8);
    row.damage(m);
    zip.add("after.txt", OTHER, 8);
    return zip;
}

TEST(CentralRecord, LocalHeadersThatDisagreeAreNamedAndTheCentralEntryRules) {
    for (const Row &row : ROWS) {
        SCOPED_TRACE(row.what);
        TempDir t;
        const std::string archive = archive_of(row).write(t.file("x.zip"));
        const std::string warning = std::string("warning:  file #1:  local header of m.txt disagrees with the "
                                                "central directory (") + row.warning;
        const int status = row.intact ? (*row.warning != '\0' || row.also != nullptr ? 1 : 0) : 2;

        // The listing shows the central entry.
        RunResult listed = run_corvix({"-v", archive});
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_NE(listed.out.find("   1000  Defl:N"), std::string::npos) << listed.out;
        EXPECT_NE(listed.out.find("m.txt"), std::string::npos) << listed.out;

        for (const char *threads : {"1", "4"}) {
            SCOPED_TRACE(threads);
            const RunOptions options = on_threads(threads);
            RunResult tested = run_corvix({"-t", archive}, options);
            EXPECT_EQ(tested.status, status) << tested.err;
            EXPECT_EQ(tested.out.find(tested_ok("m.txt")) != std::string::npos, row.intact) << tested.out;
            EXPECT_NE(tested.out.find(tested_ok("before.txt")), std::string::npos) << tested.out;
            EXPECT_NE(tested.out.find(tested_ok("after.txt")), std::string::npos) << tested.out;
            EXPECT_EQ(tested.err.find(warning) != std::string::npos, *row.warning != '\0') << tested.err;
            if (row.also != nullptr) {
                EXPECT_NE(tested.err.find(row.also), std::string::npos) << tested.err;
            }

            // An existing good file is replaced only by an intact member.
            const std::string out = t.file(std::string("out") + threads);
            std::filesystem::create_directory(out);
            write_file(out + "/m.txt", "the good file\n");
            RunResult extracted = run_corvix({"-o", archive, "-d", out}, options);
            EXPECT_EQ(extracted.status, status) << extracted.err;
            EXPECT_EQ(read_file(out + "/m.txt"), row.intact ? DATA : "the good file\n");
            EXPECT_EQ(read_file(out + "/before.txt"), OTHER);
            EXPECT_EQ(read_file(out + "/after.txt"), OTHER);
            EXPECT_EQ(list_tree(out), (std::vector<std::string>{"after.txt", "before.txt", "m.txt"}));

            RunResult piped = run_corvix({"-p", archive, "m.txt"}, options);
            if (row.intact) {
                EXPECT_EQ(piped.out, DATA);
            }
            EXPECT_EQ(piped.status, status) << piped.err;
        }
    }
}

// A writer that put a placeholder in the local name field and the real
// name, in UTF-8, in the local Unicode Path field and in the central name
// field (without the UTF-8 flag, on a host whose names are in a code page,
// as which the central name is then read): one member, named as the
// central directory names it.
TEST(CentralRecord, AUnicodePathFieldMayGiveTheCentralName) {
    TempDir t;
    const std::string name = "na\xc3\xafve.txt";
    ZipBuilder zip;
    ZipMember &m = zip.add(name, DATA, 8);
    m.local_name = "placeholder";
    m.local_extra = unicode_path_field(name, "placeholder");
    const std::string archive = zip.write(t.file("x.zip"));
    RunOptions utf8;
    utf8.env.emplace_back("LC_ALL", "C.UTF-8");
    RunResult r = run_corvix({"-o", archive, "-d", t.file("out")}, utf8);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> written = list_tree(t.file("out"));
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(read_file(t.file("out/" + written[0])), DATA);
    RunResult listed = run_corvix({"-l", archive}, utf8);
    EXPECT_NE(listed.out.find(written[0]), std::string::npos) << listed.out;
}

// The local header's reading counts for the overlap rule as any other: a
// member whose central entry lists only its own bytes, but whose local
// header would read on through the member processed before it (its header
// and data), is refused, even though that reading has the central size and
// CRC (the central entry's fails).
TEST(CentralRecord, ALocalReadingThatOverlapsAnEarlierMemberIsRefused) {
    const std::string own = "\xff" + sample(99, "own");  // 0xFF: no deflate stream starts so
    ZipBuilder zip;
    zip.add("evil.bin", own, 8);
    zip.add("good.txt", DATA, 8);
    ZipMember &evil = zip.members[0];
    evil.compressed = own;
    evil.local_method = 0;
    ZipLayout layout;
    std::string bytes = zip.build(&layout);
    // What the local header's stored reading takes: its own bytes, then
    // good.txt's header and data, up to the central directory.
    const std::string through = bytes.substr(layout.local_offsets[0] + 30 + 8, layout.cd_offset - layout.local_offsets[0] - 38);
    ASSERT_EQ(through.substr(0, own.size()), own);
    evil.data = through;  // its CRC and size, in both headers
    evil.csize = static_cast<uint32_t>(own.size());
    evil.local_csize = static_cast<uint32_t>(through.size());
    bytes = zip.build(&layout);
    // good.txt's central record first, so that it is processed first.
    const size_t first = layout.central_offsets[0], second = layout.central_offsets[1];
    const std::string cd = bytes.substr(second, layout.end_offset - second) + bytes.substr(first, second - first);
    bytes.replace(first, layout.end_offset - first, cd);
    TempDir t;
    write_file(t.file("x.zip"), bytes);
    for (const char *threads : {"1", "4"}) {
        SCOPED_TRACE(threads);
        TempDir out;
        RunResult r = run_corvix({"-o", t.file("x.zip"), "-d", out.path()}, on_threads(threads));
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("file #1:  evil.bin overlaps the data of an earlier member; skipped\n"), std::string::npos)
            << r.err;
        EXPECT_EQ(list_tree(out.path()), std::vector<std::string>{"good.txt"});
    }
}

}  // namespace
