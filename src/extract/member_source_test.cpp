// The extraction driver takes its members from whatever source it is
// given: a source of the tests' own hands it records from a list (a subset of
// an archive's members, in another order, or records that say otherwise
// than the archive's bytes), and testing, piping and extraction decode
// exactly what those records say, with the messages they always give.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "extract/extract.h"
#include "harness.h"
#include "listed_source.h"
#include "os2/os2.h"
#include "port/port.h"
#include "zip_builder.h"

namespace corvix {
namespace {

using corvix_test::CapturedStream;
using corvix_test::crc32_of;
using corvix_test::Listed;
using corvix_test::ListedSource;
using corvix_test::TempDir;
using corvix_test::tested_ok;
using corvix_test::ZipBuilder;
using corvix_test::ZipLayout;

// How the extraction is run.
enum class Mode { test, pipe, extract };

// What a run gave.
struct Outcome {
    Result result;
    std::string out, err;
    std::vector<std::string> tree;  // what the extraction left, relative names
};

class SourceDriven : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(reader.allocate());
        locale_case_tables(settings.case_tables);
    }
    void TearDown() override { reader.close(); }

    // Writes the archive and keeps its central headers as the list's records.
    void serve(const ZipBuilder &zb) {
        ZipLayout layout;
        const std::string bytes = zb.build(&layout);
        path = dir.file("archive.zip");
        corvix_test::write_file(path, bytes);
        const int fd = open_read(path.c_str());
        ASSERT_GE(fd, 0);
        reader.open(path.c_str(), fd, static_cast<int64_t>(bytes.size()));
        central = corvix_test::central_records(bytes, layout, zb.members);
    }
    // The records of the members at `indexes`, in that order.
    std::vector<Listed> records(const std::vector<size_t> &indexes) const {
        std::vector<Listed> r;
        for (const size_t i : indexes) r.push_back(central[i]);
        return r;
    }
    // Runs the extraction driver over `source` as the front would.
    Outcome run(MemberSource &source, Mode mode, unsigned threads = 1) {
        Settings settings_here = settings;
        settings_here.io = Streams{out.get(), err.get(), in.get()};
        settings_here.threads = threads;
        Options &o = settings_here.options;
        o.process_all = 1;
        o.test_only = mode == Mode::test;
        o.to_stdout = mode == Mode::pipe;
        o.quiet = mode == Mode::pipe ? 999 : 0;
        o.extracting = mode == Mode::extract;
        const std::string root = dir.file("out") + "/";
        std::vector<char> root_text(root.begin(), root.end());
        root_text.push_back('\0');
        OverwriteMode overwrite;
        PathBuilder paths;
        DecodeWorkspace work;
        Passwords passwords;
        NameDecoder names(settings_here.case_tables, nullptr);
        if (mode == Mode::extract) {
            EXPECT_EQ(paths.set_root(root_text.data(), true, settings_here), PathResult::ok);
        }
        ExtractContext context{settings_here, overwrite, reader, work, paths, names, passwords};
        Outcome outcome;
        outcome.result = extract_members(context, source);
        outcome.out = out.take();
        outcome.err = err.take();
        if (mode == Mode::extract) {
            for (const std::string &name : corvix_test::list_tree(dir.file("out")))
                outcome.tree.push_back(name + (name.back() == '/' ? "" : " " + read(name)));
        }
        return outcome;
    }
    std::string read(const std::string &name) const { return corvix_test::read_file(dir.file("out/" + name)); }
    std::string tested_all() const { return "No errors detected in compressed data of " + path + ".\n"; }

    TempDir dir;
    std::string path;
    CapturedStream out, err, in;
    ArchiveReader reader{err.get()};
    Settings settings;
    std::vector<Listed> central;  // the archive's own central headers
};

ZipBuilder three_members() {
    ZipBuilder zb;
    zb.add("a.txt", "alpha\n");
    zb.add("b.txt", "bravo bravo bravo bravo\n", 8);
    zb.add("c.txt", "charlie, deflated\n", 8);
    return zb;
}

TEST_F(SourceDriven, ASubsetInAnotherOrderIsWhatIsDecoded) {
    serve(three_members());
    {
        ListedSource source(reader, records({2, 0}));
        const Outcome o = run(source, Mode::test);
        EXPECT_EQ(o.out, tested_ok("c.txt") + tested_ok("a.txt") + tested_all());
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.result, RC_OK);
    }
    {
        ListedSource source(reader, records({2, 0}));
        const Outcome o = run(source, Mode::pipe);
        EXPECT_EQ(o.out, "charlie, deflated\nalpha\n");
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.result, RC_OK);
    }
    {
        ListedSource source(reader, records({2, 0}));
        const Outcome o = run(source, Mode::extract);
        EXPECT_EQ(o.tree, (std::vector<std::string>{"a.txt alpha\n", "c.txt charlie, deflated\n"}));
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.result, RC_OK);
    }
}

// The record is the member: a CRC or a name of its own is what is checked
// and written, and the local header that says otherwise is reported as
// disagreeing, as with a central directory.
TEST_F(SourceDriven, ARecordThatDiffersFromTheBytesIsWhatIsChecked) {
    const ZipBuilder zb = three_members();
    serve(zb);
    const uint32_t crc = crc32_of(zb.members[1].data);
    char text[160];

    std::vector<Listed> wrong_crc = records({1});
    wrong_crc[0].header.crc = crc ^ 1;
    std::snprintf(text, sizeof text,
                  "warning:  file #0:  local header of b.txt disagrees with the central directory (CRC %08x)\n"
                  " bad CRC %08x  (should be %08x)\n",
                  crc, crc, crc ^ 1);
    {
        ListedSource source(reader, wrong_crc);
        const Outcome o = run(source, Mode::test);
        const std::string progress = tested_ok("b.txt");  // its line, without the " OK"
        EXPECT_EQ(o.out,
                  progress.substr(0, progress.size() - 4) + "At least one error was detected in " + path + ".\n");
        EXPECT_EQ(o.err, text);
        EXPECT_EQ(o.result, RC_ERR);
    }

    std::vector<Listed> renamed = records({0});
    renamed[0].name = "renamed.txt";
    const std::string disagrees =
        "warning:  file #0:  local header of renamed.txt disagrees with the central directory (name a.txt)\n";
    {
        ListedSource source(reader, renamed);
        const Outcome o = run(source, Mode::test);
        EXPECT_EQ(o.out, tested_ok("renamed.txt") + "At least one warning-error was detected in " + path + ".\n");
        EXPECT_EQ(o.err, disagrees);
        EXPECT_EQ(o.result, RC_WARN);
    }
    {
        ListedSource source(reader, renamed);
        const Outcome o = run(source, Mode::extract);
        EXPECT_EQ(o.tree, std::vector<std::string>{"renamed.txt alpha\n"});
        EXPECT_EQ(o.err, disagrees);
        EXPECT_EQ(o.result, RC_WARN);
    }
}

// With workers, the next block's jobs come from what the source reads
// ahead: more than a block of members, taken backwards, test as on one
// thread.
TEST_F(SourceDriven, WorkersTakeTheJobsTheSourceReadsAhead) {
    ZipBuilder zb;
    for (int i = 0; i < 150; ++i) zb.add("m" + std::to_string(1000 + i), std::string(700, 'a' + i % 26), 8);
    serve(zb);
    std::vector<size_t> backwards;
    for (size_t i = zb.members.size(); i-- > 0;) backwards.push_back(i);
    std::string expected;
    for (const size_t i : backwards) expected += tested_ok(zb.members[i].name);
    expected += tested_all();
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        ListedSource source(reader, records(backwards));
        const Outcome o = run(source, Mode::test, threads);
        EXPECT_EQ(o.out, expected);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.result, RC_OK);
        // Ahead of the second and third blocks: 64 and 22 records.
        EXPECT_EQ(source.given_ahead, threads > 1 ? 86u : 0u);
    }
}

}  // namespace
}  // namespace corvix
