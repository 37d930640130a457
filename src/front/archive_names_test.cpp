// The archive names a word stands for: wildcard expansion over a real
// directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "front/front.h"
#include "harness.h"
#include "os2/os2.h"

namespace corvix {
namespace {

using corvix_test::TempDir;
using corvix_test::write_file;

// The case tables of the C locale: only A-Z have case.
CaseTables c_locale_tables() {
    uint8_t upper[256];
    for (int c = 0; c < 256; ++c) upper[c] = static_cast<uint8_t>(c >= 'a' && c <= 'z' ? c - 32 : c);
    CaseTables tables;
    build_case_tables(tables, upper);
    return tables;
}

// Every name of one expansion, in the order returned, up to the none that
// ends it (bounded, so a runaway expansion fails instead of hanging).
std::vector<std::string> expand(const std::string &argument) {
    const CaseTables tables = c_locale_tables();
    ArchiveNames expansion(argument.c_str(), tables);
    std::vector<std::string> names;
    for (int i = 0; i < 100; ++i) {
        const char *name = expansion.next();
        if (name == nullptr) return names;
        names.emplace_back(name);
    }
    ADD_FAILURE() << "expansion of " << argument << " did not end";
    return names;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

class ArchiveNamesOfAWord : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *name : {"one.zip", "Two.ZIP", "three.zip", "notes.txt", "x1.zip"})
            write_file(dir.file(name), "x");
    }
    TempDir dir;
};

TEST_F(ArchiveNamesOfAWord, DirectoryPartIsKeptAsGivenAndCaseIsIgnored) {
    const std::string prefix = dir.path() + "/";
    EXPECT_EQ(sorted(expand(prefix + "*.zip")),
              (std::vector<std::string>{prefix + "Two.ZIP", prefix + "one.zip", prefix + "three.zip",
                                        prefix + "x1.zip"}));
    // A doubled slash in the directory part comes back untouched.
    const std::string doubled = dir.path() + "//";
    EXPECT_EQ(expand(doubled + "t?o.zip"), (std::vector<std::string>{doubled + "Two.ZIP"}));
}

TEST_F(ArchiveNamesOfAWord, PatternWithoutDirectoryPartSearchesTheCurrentDirectory) {
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    std::vector<std::string> names = expand("[ot]*.zip");
    std::vector<std::string> dotted = expand("*");  // "." and ".." are entries too
    ASSERT_EQ(chdir(saved), 0);
    EXPECT_EQ(sorted(names), (std::vector<std::string>{"Two.ZIP", "one.zip", "three.zip"}));
    EXPECT_EQ(sorted(dotted), (std::vector<std::string>{".", "..", "Two.ZIP", "notes.txt", "one.zip",
                                                        "three.zip", "x1.zip"}));
}

TEST_F(ArchiveNamesOfAWord, NothingMatchingGivesTheArgumentOnce) {
    const std::string pattern = dir.path() + "/*.arj";
    EXPECT_EQ(expand(pattern), (std::vector<std::string>{pattern}));
    const std::string missing_dir = dir.path() + "/nodir/a*.zip";
    EXPECT_EQ(expand(missing_dir), (std::vector<std::string>{missing_dir}));
    const std::string file_as_dir = dir.path() + "/notes.txt/a*.zip";
    EXPECT_EQ(expand(file_as_dir), (std::vector<std::string>{file_as_dir}));
}

TEST_F(ArchiveNamesOfAWord, PlainNameIsReturnedAsIsWithoutReadingADirectory) {
    const std::string upper = dir.path() + "/ONE.ZIP";  // exists only as one.zip
    EXPECT_EQ(expand(upper), (std::vector<std::string>{upper}));
    const std::string missing = dir.path() + "/nosuch.zip";
    EXPECT_EQ(expand(missing), (std::vector<std::string>{missing}));
    const std::string escaped = dir.path() + "/one\\*.zip";  // an escaped star is no wildcard
    EXPECT_EQ(expand(escaped), (std::vector<std::string>{escaped}));
}

TEST_F(ArchiveNamesOfAWord, BackslashDoesNotSeparateTheDirectoryPart) {
    ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
    write_file(dir.file("sub/abc.zip"), "x");
    write_file(dir.file("subany.zip"), "x");  // "\\a" is an escaped 'a' in the pattern
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    std::vector<std::string> names = expand("sub\\a*.zip");
    ASSERT_EQ(chdir(saved), 0);
    EXPECT_EQ(names, (std::vector<std::string>{"subany.zip"}));
}

// Linux has no drive letters: a ':' in the word separates nothing.
TEST_F(ArchiveNamesOfAWord, ColonIsAnOrdinaryCharacter) {
    write_file(dir.file("c:x.zip"), "x");
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    std::vector<std::string> names = expand("c:*.zip");
    ASSERT_EQ(chdir(saved), 0);
    EXPECT_EQ(names, (std::vector<std::string>{"c:x.zip"}));
}

// The ".zip" retry appends to the last name returned, after the expansion
// has returned none; the buffer keeps the name and has room for it.
TEST_F(ArchiveNamesOfAWord, LastNameStaysInItsBufferWithRoomForZip) {
    const std::string argument = dir.path() + "/x?";
    const CaseTables tables = c_locale_tables();
    ArchiveNames names(argument.c_str(), tables);
    char *name = names.next();
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string(name), argument);
    EXPECT_EQ(names.next(), nullptr);
    std::strcat(name, ".zip");
    EXPECT_EQ(std::string(name), argument + ".zip");
}

// An expansion that has ended stays ended: it does not start over.
TEST_F(ArchiveNamesOfAWord, NoneIsFinal) {
    const CaseTables tables = c_locale_tables();
    for (const std::string &word : {dir.path() + "/one*", dir.path() + "/*.arj", dir.path() + "/one.zip"}) {
        ArchiveNames names(word.c_str(), tables);
        ASSERT_NE(names.next(), nullptr) << word;
        EXPECT_EQ(names.next(), nullptr) << word;
        EXPECT_EQ(names.next(), nullptr) << word;
    }
}

TEST_F(ArchiveNamesOfAWord, ANewExpansionStartsAfterNone) {
    const std::string first = dir.path() + "/one*";
    const std::string second = dir.path() + "/three*";
    EXPECT_EQ(expand(first), (std::vector<std::string>{first.substr(0, first.size() - 1) + ".zip"}));
    EXPECT_EQ(expand(second), (std::vector<std::string>{dir.path() + "/three.zip"}));
}

// Each word's expansion is an object of its own: two may run interleaved
// without disturbing each other.
TEST_F(ArchiveNamesOfAWord, InterleavedExpansionsAreIndependent) {
    const std::string first = dir.path() + "/*.zip";
    const std::string second = dir.path() + "/three*";
    const CaseTables tables = c_locale_tables();
    ArchiveNames a(first.c_str(), tables);
    ArchiveNames b(second.c_str(), tables);
    std::vector<std::string> from_a, from_b;
    const char *name = a.next();
    ASSERT_NE(name, nullptr);
    from_a.emplace_back(name);
    while ((name = b.next()) != nullptr && from_b.size() < 100) from_b.emplace_back(name);
    while ((name = a.next()) != nullptr && from_a.size() < 100) from_a.emplace_back(name);
    EXPECT_EQ(from_b, (std::vector<std::string>{dir.path() + "/three.zip"}));
    const std::string prefix = dir.path() + "/";
    EXPECT_EQ(sorted(from_a), (std::vector<std::string>{prefix + "Two.ZIP", prefix + "one.zip",
                                                        prefix + "three.zip", prefix + "x1.zip"}));
}

}  // namespace
}  // namespace corvix
