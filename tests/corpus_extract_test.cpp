// The real-world archives through the command: every one tests clean, the
// unsupported method is skipped, and the testdat archives extract to their
// originals byte for byte.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"

using namespace corvix_test;

// The archives are listed by name, so one added to the corpus is not tested here until it joins
// the list.
TEST(CorpusArchives, EveryArchiveTestsClean) {
    const std::string corpus = corpus_dir();
    if (corpus.empty()) GTEST_SKIP() << "no corpus";
    for (const char *name : {"implode-4k-2trees.zip", "implode-8k-3trees.zip", "implode-lorem.zip", "shrunk.zip",
                             "small-implode.zip", "small-reduce4.zip", "small-shrink.zip", "testdat-implode.zip",
                             "testdat-reduce4.zip", "testdat-shrink.zip"}) {
        SCOPED_TRACE(name);
        const std::string zip = corpus + "/" + name;
        RunResult r = run_corvix({"-t", zip});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // Only the end of the output is compared, as the lines before it depend on the members.
        // The size check must come first and be fatal: with shorter output the subtraction would
        // wrap and substr would throw.
        const std::string summary = "No errors detected in compressed data of " + zip + ".\n";
        ASSERT_GE(r.out.size(), summary.size());
        EXPECT_EQ(r.out.substr(r.out.size() - summary.size()), summary);
    }
}

TEST(CorpusArchives, UnsupportedMethodIsSkipped) {
    const std::string corpus = corpus_dir();
    if (corpus.empty()) GTEST_SKIP() << "no corpus";
    const std::string zip = corpus + "/method7-tokenize.zip";
    RunResult r = run_corvix({"-t", zip});
    // Both streams are compared whole: the skip notice belongs on standard error, the caution and
    // the count on standard output.
    EXPECT_EQ(r.err, "   skipping: README                  compression method 7\n");
    EXPECT_EQ(r.out, "Archive:  " + zip + "\nCaution:  zero files tested in " + zip +
                         ".\n1 file skipped because of unsupported compression or encoding.\n");
    EXPECT_EQ(r.status, 11);  // nothing was tested
}

TEST(CorpusArchives, TestdatArchivesExtractToTheOriginals) {
    const std::string corpus = corpus_dir();
    if (corpus.empty()) GTEST_SKIP() << "no corpus";
    for (const char *name : {"testdat-implode.zip", "testdat-reduce4.zip", "testdat-shrink.zip"}) {
        SCOPED_TRACE(name);
        TempDir out;
        RunResult r = run_corvix({"-qq", corpus + "/" + name, "-d", out.path()});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // The exact list also catches surplus files, which the byte comparison below would miss;
        // the fresh directory keeps one archive's files from standing in for another's.
        EXPECT_EQ(list_tree(out.path()), (std::vector<std::string>{"TESTDAT1.TXT", "TESTDAT2.TXT", "TESTDAT3.TXT"}));
        for (const char *file : {"TESTDAT1.TXT", "TESTDAT2.TXT", "TESTDAT3.TXT"})
            EXPECT_EQ(read_file(out.file(file)), read_file(corpus + "/originals/" + file)) << file;
    }
}

TEST(CorpusArchives, SmallArchivesPipeTheSameBytes) {
    const std::string corpus = corpus_dir();
    if (corpus.empty()) GTEST_SKIP() << "no corpus";
    // S.BIN, R.BIN and I.BIN hold the same 2048 bytes, made by three methods.
    const std::string shrunk = run_corvix({"-p", corpus + "/small-shrink.zip"}).out;
    // Fixes the size first, since three empty outputs would also be equal.
    EXPECT_EQ(shrunk.size(), 2048u);
    EXPECT_EQ(run_corvix({"-p", corpus + "/small-reduce4.zip"}).out, shrunk);
    EXPECT_EQ(run_corvix({"-p", corpus + "/small-implode.zip"}).out, shrunk);
}

namespace {

// Sets an environment variable for one scope, and puts back what was there.
class ScopedVariable {
public:
    ScopedVariable(const char *name, const char *value) : name_(name) {
        // The old value is copied because setenv may invalidate the pointer from getenv. had_
        // tells a variable set to an empty string from one not set at all.
        if (const char *old = std::getenv(name)) old_ = old, had_ = true;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedVariable() {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // Not copied, so the name must outlive the object; the callers pass string literals.
    const char *name_;
    std::string old_;
    bool had_ = false;
};

}  // namespace

// Without the archives a test skips, except on CI, where it fails.
TEST(CorpusArchives, MissingCorpusFailsOnlyOnCi) {
    TempDir dir;
    // The path is never created. Its temporary string may end with this statement, as setenv
    // copies the value.
    ScopedVariable where("CORVIX_CORPUS_DIR", dir.file("absent").c_str());
    {
        ScopedVariable ci("CI", nullptr);
        EXPECT_EQ(corpus_dir(), "");
    }
    {
        // "false" has to count as not being on CI, so a variable that is merely set is not enough.
        ScopedVariable ci("CI", "false");
        EXPECT_EQ(corpus_dir(), "");
    }
    {
        ScopedVariable ci("CI", "true");
        // Passes only if exactly one nonfatal failure with this text is raised inside. The inner
        // comparison must hold as well, or it would add a second failure.
        EXPECT_NONFATAL_FAILURE(EXPECT_EQ(corpus_dir(), ""), "archives are missing");
    }
    ScopedVariable ci("CI", "true");
    // Covers the absent path set above with a directory that exists, which is returned even on CI.
    // Destructors run in reverse order, so the original value comes back last.
    ScopedVariable present("CORVIX_CORPUS_DIR", dir.path().c_str());
    EXPECT_EQ(corpus_dir(), dir.path());
}
